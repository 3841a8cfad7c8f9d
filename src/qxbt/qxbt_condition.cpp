#include "qxbt/qxbt_condition.h"

#include "qxbt/qxbt_rule_parser.h"
#include "qxlb_utiles.h"

namespace {

bool numberHolds(int op, long long v, long long c) {
  switch (op) {
    case QX_OP_EQ: return v == c;
    case QX_OP_NE: return v != c;
    case QX_OP_LT: return v < c;
    case QX_OP_GT: return v > c;
    case QX_OP_LE: return v <= c;
    case QX_OP_GE: return v >= c;
    default: return false;
  }
}

bool textHolds(int op, std::string_view v, std::string_view c) {
  switch (op) {
    case QX_OP_EQUALS: return v == c;
    case QX_OP_NOT_EQUALS: return v != c;
    case QX_OP_CONTAINS: return v.find(c) != std::string_view::npos;
    case QX_OP_STARTS_WITH: return v.starts_with(c);
    case QX_OP_ENDS_WITH: return v.ends_with(c);
    default: return false;
  }
}

bool flagHolds(int op, int v, bool positiveOnly) {
  if (op == QX_OP_TRUE) return positiveOnly ? v > 0 : v != 0;
  if (op == QX_OP_FALSE) return v == 0;
  return false;
}

int firstCharacter(std::string_view s) { return s.empty() ? -1 : static_cast<unsigned char>(s[0]); }

}  // namespace

namespace {

// The test with both numbers already read (they matter to the number and flag kinds only).
bool holds(QXBTValueKind kind, bool invocation, int op, std::string_view v, int vNumber, std::string_view c,
           int cNumber) {
  if (invocation && op == QX_OP_INVOCATION) return true;
  switch (kind) {
    case QXBTValueKind::Number: return numberHolds(op, vNumber, cNumber);
    case QXBTValueKind::Text: return textHolds(op, v, c);
    case QXBTValueKind::Flag: return flagHolds(op, vNumber, false);
    case QXBTValueKind::PositiveFlag: return flagHolds(op, vNumber, true);
    case QXBTValueKind::Character:
      return (op == QX_OP_EQ || op == QX_OP_NE) && (firstCharacter(v) == firstCharacter(c)) == (op == QX_OP_EQ);
    case QXBTValueKind::Value: return op == QX_OP_VALUE;
    case QXBTValueKind::None: return false;
  }
  return false;
}

}  // namespace

bool qxbt_condition_holds(QXBTValueKind kind, bool invocation, int op, std::string_view v, std::string_view c) {
  return holds(kind, invocation, op, v, qxbt_saturated_int(v), c, qxbt_saturated_int(c));
}

bool qxbt_data_condition_holds(QXBTValueKind kind, bool invocation, const QXBTDataCondition& c,
                               const QXBTReportedValue& v) {
  return holds(kind, invocation, c.operationCode, v.text, v.number, c.value, c.number);
}

namespace {

// The first condition, empty ones aside, that INVOCATION (where allowed) or `test` passes.
template <class Test>
size_t firstPassing(const std::vector<QXBTDataCondition>& conditions, bool invocation, Test test) {
  for (size_t i = 0; i < conditions.size(); ++i) {
    const QXBTDataCondition& c = conditions[i];
    if (!c.empty && ((invocation && c.operationCode == QX_OP_INVOCATION) || test(c))) return i;
  }
  return conditions.size();
}

}  // namespace

size_t qxbt_first_holding_condition(QXBTValueKind kind, bool invocation, const std::vector<QXBTDataCondition>& conditions,
                                    std::string_view value) {
  // The kind is chosen once; the reported value is read as a number once, where the kind needs it.
  if (kind == QXBTValueKind::Number) {
    const int v = qxbt_saturated_int(value);
    return firstPassing(conditions, invocation,
                        [v](const QXBTDataCondition& c) { return numberHolds(c.operationCode, v, c.number); });
  }
  if (kind == QXBTValueKind::Text)
    return firstPassing(conditions, invocation,
                        [value](const QXBTDataCondition& c) { return textHolds(c.operationCode, value, c.value); });
  const QXBTReportedValue v(value);
  return firstPassing(conditions, invocation, [&](const QXBTDataCondition& c) {
    return holds(kind, false, c.operationCode, v.text, v.number, c.value, c.number);
  });
}

namespace {
constexpr int kConditionCuts = 10;
constexpr int kPartCuts = 5;
}  // namespace

bool qxbt_parse_conditions(char* list, QXBTSpacedPiece spaced, std::vector<QXBTDataCondition>* out) {
  if (!list || !out) return false;
  char* pieces[kConditionCuts + 2];
  const int n = tokenize(list, pieces, "%3B", kConditionCuts);
  for (int i = 0; i + 1 < n; ++i) {
    if (pieces[i][0] == ' ') {
      if (spaced == QXBTSpacedPiece::KeepEmpty) out->push_back(QXBTDataCondition{"", -1, "", true, 0});
      continue;
    }
    char* parts[kPartCuts + 2];
    if (tokenize(pieces[i], parts, "%3A", kPartCuts) < 3) return false;
    out->push_back(QXBTDataCondition{parts[0], setOperationCode(parts[1]), parts[2], false, qxbt_saturated_int(parts[0])});
  }
  return true;
}
