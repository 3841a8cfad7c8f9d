#include "qxbt/QXHeaderDataBT.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include "bt/QXBTManager.h"
#include "flowpath/QXPerThreadData.h"
#include "bt/QXBTMonitor.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_rule_parser.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr int kRuleFields = 6;
constexpr int kConditionSubFields = 6;
enum { kHeaderField = 1, kTagsBTField = 2, kTypeField = 4, kConditionsField = 5, kTagsField = 6 };

enum Operation {
  kEquals = 0, kContains, kStartsWith, kEndsWith, kEq, kNe, kLt, kGt, kLe, kGe, kTrue, kFalse,
  kException, kNotEquals, kCapture, kExtractSubpart, kInvocation, kValue, kOccurs
};

// What a rule kind keeps of a condition's BT name and operand.
struct Grammar {
  size_t minTextLength;  // shorter sub-fields are not stored
  int fields;            // fields read; a seventh gives the tags
};
constexpr Grammar kRequestGrammar{2, kRuleFields};
constexpr Grammar kResponseGrammar{0, kRuleFields + 1};

// Decimal as the standard conversion reads it, saturating at the int range.
long long readInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (v <= INT_MAX) v = v * 10 + (text[i] - '0');
  if (v > INT_MAX) v = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  return negative ? -v : v;
}

// A condition's sub-field into a member, under the grammar's length rule.
void keep(std::string& member, bool& has, char** sub, int n, int index, const Grammar& g) {
  if (index >= n || std::strlen(sub[index]) < g.minTextLength) return;
  member = sub[index];
  has = true;
}

QXHeaderCondition parseCondition(char* text, const Grammar& g) {
  QXHeaderCondition c{};
  c.operationCode = -1;
  if (text[0] == ' ') return c;  // a condition starting with a space never matches
  char* sub[kConditionSubFields + 2];
  const int n = tokenize(text, sub, ":", kConditionSubFields);
  c.operationCode = setOperationCode(sub[0]);
  if (c.operationCode == kValue) return c;
  keep(c.btName, c.hasBtName, sub, n, 1, g);
  if (c.operationCode != kOccurs) keep(c.headerValue, c.hasHeaderValue, sub, n, 2, g);
  return c;
}

// The tags field of a response rule, for the BT id of its third field.
void takeTags(char** fields, std::vector<QXBTTagList>* tags) {
  const long long id = readInteger(fields[kTagsBTField]);
  if (id < 0 || id >= QX_BT_AGG_ARRAY_KEYWORD_MAX) {
    QX_BT_LOG(0, "Error", "Tags of a response-header rule for BT id %lld refused", id);
    return;
  }
  QXBTTagList own{id == 0 ? 1 : static_cast<int>(id), fields[kTagsField]};
  if (tags)
    tags->push_back(std::move(own));
  else
    qxReplaceBTTagLists({own});
}

void parseRule(QXHeaderRuleList* list, char* line, const Grammar& g, std::vector<QXBTTagList>* tags = nullptr) {
  if (!list || !line) return;
  char* fields[kRuleFields + 1];
  const int n = qxlb_get_tokens_with_multi_delimiter(line, fields, "|", g.fields);
  if (n < kRuleFields) {
    QX_BT_LOG(0, "Error", "Header BT rule with fewer than %d fields ignored", kRuleFields);
    return;
  }
  if (n > kTagsField && qxbt_keeps_bt_tags()) takeTags(fields, tags);
  QXHeaderRule rule{};
  rule.header = fields[kHeaderField];
  rule.type = static_cast<int>(readInteger(fields[kTypeField]));
  // Every condition ends with ";": the text after the last one is not a condition.
  char* conditions[QX_HEADER_RULE_MAX_CONDITIONS + 2];
  const int pieces = tokenize(fields[kConditionsField], conditions, ";", QX_HEADER_RULE_MAX_CONDITIONS);
  const int count = std::min(pieces - 1, QX_HEADER_RULE_MAX_CONDITIONS);
  for (int i = 0; i < count; ++i) rule.conditions[i] = parseCondition(conditions[i], g);
  rule.conditionCount = count > 0 ? count : 0;
  QX_BT_LOG(1, "Info", "Header BT rule stored for header '%s' with %d conditions", rule.header.c_str(),
            rule.conditionCount);
  list->push_back(std::move(rule));
}

// Which rule type an operation needs: -1 any of them, -2 never matches.
int typeOf(int op) {
  if (op >= kEquals && op <= kEndsWith) return 1;
  if (op == kNotEquals) return 1;
  if (op >= kEq && op <= kGe) return 0;
  if (op == kTrue || op == kFalse) return 2;
  if (op == kValue || op == kOccurs) return -1;
  return -2;
}

bool holds(const QXHeaderCondition& c, int ruleType, std::string_view value) {
  const int wanted = typeOf(c.operationCode);
  // A rule of a type outside 0 to 2 never matches, with whichever operation.
  if (ruleType < 0 || ruleType > 2) return false;
  if (wanted == -2 || (wanted >= 0 && wanted != ruleType)) return false;
  if (c.operationCode == kValue) return true;
  if (!c.hasBtName) return false;
  if (c.operationCode == kOccurs) return true;
  const long long number = readInteger(value);
  if (c.operationCode == kTrue) return number > 0;
  if (c.operationCode == kFalse) return number == 0;
  if (!c.hasHeaderValue) return false;
  const std::string_view operand = c.headerValue;
  const long long other = readInteger(operand);
  switch (c.operationCode) {
    case kEquals: return value == operand;
    case kNotEquals: return value != operand;
    case kContains: return value.find(operand) != std::string_view::npos;
    case kStartsWith: return value.starts_with(operand);
    case kEndsWith: return value.ends_with(operand);
    case kEq: return number == other;
    case kNe: return number != other;
    case kLt: return number < other;
    case kGt: return number > other;
    case kLe: return number <= other;
    case kGe: return number >= other;
    default: return false;
  }
}

// Applies the first condition of `rule` that holds for `value`; true on a match.
bool applyRule(const QXHeaderRule& rule, std::string_view value, QXPerThreadData_t* state) {
  for (int i = 0; i < rule.conditionCount; ++i) {
    const QXHeaderCondition& c = rule.conditions[i];
    if (!holds(c, rule.type, value)) continue;
    const std::string_view name = c.operationCode == kValue ? value : std::string_view(c.btName);
    if (name.empty()) return false;
    char copy[QX_BT_NAME_SIZE];
    const size_t n = std::min(name.size(), sizeof copy - 1);
    std::memcpy(copy, name.data(), n);
    copy[n] = '\0';
    BTObject* obj = updateBTObject(copy);
    if (!obj) return false;
    state->tlBTObj = obj;
    return true;
  }
  return false;
}

}  // namespace

void parseReqHeaderDataBtRule(QXHeaderRuleList* list, char* buffer) { parseRule(list, buffer, kRequestGrammar); }
void parseRespHeaderDataBtRule(QXHeaderRuleList* list, char* read_buf, std::vector<QXBTTagList>* tags) {
  parseRule(list, read_buf, kResponseGrammar, tags);
}

int applyHeaderRules(const QXHeaderRuleList& rules, const char* pairs, QXPerThreadData_t* state) {
  if (!state || !pairs || rules.empty()) return 0;
  int matches = 0;
  std::string_view rest(pairs);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = pair.substr(eq + 1);
    for (const QXHeaderRule& rule : rules)
      if (!rule.header.empty() && rule.header == name && applyRule(rule, value, state)) ++matches;
  }
  return matches;
}
