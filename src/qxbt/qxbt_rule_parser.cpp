/*
 * Turns single rule lines, words and numbers into the values that the rule readers store.
 * build_global_rule fills a rule object without touching the instance, so the rule-file reader can
 * put it into its own store, while parse_global_rule builds the same object and installs it in the
 * instance. The header rule is kept in the instance too and read back by getBTHeaderName. The
 * number readers share one digit scanner and differ in what they do out of range: some refuse, one
 * saturates.
 */
#include "qxbt/qxbt_rule_parser.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "QXInstance.h"
#include "bt/QXBTTags.h"
#include "qxbt/qxbt_read_section.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr int kGlobalRuleMaxFields = 10;
// Nine fields cover the positions up to the part's argument at 7 and leave a last one for the
// tags.
constexpr int kGlobalRuleMinFields = 9;

// Fields of a kind-1 line.
enum { kMode = 1, kOrder = 4, kSegments = 5, kPart = 6, kPartArgument = 7 };

// Text without leading digits gives 0, and values outside the int range are clamped to its ends.
int readDecimal(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

int splitRuleLine(char* line, char** fields) {
  return qxlb_get_tokens_with_multi_delimiter(line, fields, "|", kGlobalRuleMaxFields);
}

// Searches for the words anywhere in the field; if both occur, FromFirst wins.
int orderOf(const char* text) {
  if (std::strstr(text, "FromFirst")) return 1;
  if (std::strstr(text, "FromLast")) return 2;
  return 0;
}

// Prepares both forms in which a parameter can appear in a query string, so that naming need not
// build them per request. For "id" these are "id=" with length 3, at the start, and "&id=" with
// length 4, further on.
void setParameter(QXBTGlobalRule* rule, const char* name) {
  std::snprintf(rule->parameter, sizeof rule->parameter, "%.256s", name);
  rule->parameter_at_start_len =
      std::snprintf(rule->parameter_at_start, sizeof rule->parameter_at_start, "%s=", rule->parameter);
  rule->parameter_at_end_len =
      std::snprintf(rule->parameter_at_end, sizeof rule->parameter_at_end, "&%s=", rule->parameter);
}

// The numbers are separated by the escaped comma "%2C": "2%2C5" gives the list 2, 5 with length 2.
// "-" stands for segments 1 and 2. The list is copied first because splitting needs writable text.
void setSegmentNumbers(QXBTGlobalRule* rule, const char* list) {
  char text[QX_BT_RULE_LINE_SIZE];
  std::snprintf(text, sizeof text, "%s", std::strcmp(list, "-") == 0 ? "1%2C2" : list);
  // tokenize gives at most max + 2 pieces; only the first 32 are used.
  char* pieces[QX_BT_MAX_URI_SEG_NUMBERS + 2];
  int n = tokenize(text, pieces, "%2C", QX_BT_MAX_URI_SEG_NUMBERS);
  if (n > QX_BT_MAX_URI_SEG_NUMBERS) n = QX_BT_MAX_URI_SEG_NUMBERS;
  for (int i = 0; i < n; ++i) rule->uri_seg_no_list[i] = readDecimal(pieces[i]);
  rule->uri_seg_no_list_length = n;
}

// The words must match exactly, including case. "-" and unknown words add nothing.
void setAddedPart(QXBTGlobalRule* rule, const char* part, const char* argument) {
  if (std::strcmp(part, "Request-Method") == 0) {
    rule->seg_type = QX_BT_SEG_METHOD;
  } else if (std::strcmp(part, "Request-Parameter-Value") == 0) {
    rule->seg_type = QX_BT_SEG_PARAMETER;
    setParameter(rule, argument);
  } else if (std::strcmp(part, "Request-Header") == 0) {
    rule->seg_type = QX_BT_SEG_HEADER;
    // The name is stored with its '=', so "Host" becomes "Host=".
    std::snprintf(rule->header, sizeof rule->header, "%.255s=", argument);
  } else if (std::strcmp(part, "Request-URI-Segments-Numbers") == 0) {
    rule->seg_type = QX_BT_SEG_NUMBERS;
    setSegmentNumbers(rule, argument);
  } else {
    rule->seg_type = QX_BT_SEG_NONE;
  }
}

// The last field of the global rule: its tag list, or "-".
void applyGlobalTags(const QXProxyInstance_t* app, std::string tags) {
  if (qxWorksThroughProxy(app)) return;
  // The parameter is taken by value to have a writable copy here; the caller's text stays
  // unchanged.
  qxReplaceGlobalTags(tags.data());
}

// Restores the type for qxbt_retire, which works on void*.
void releaseGlobalRule(void* rule) { delete static_cast<QXBTGlobalRule*>(rule); }

}  // namespace

// The caller owns the result; null means null input or no memory. `data` is split in place and
// must have room for QX_BT_RULE_LINE_SIZE bytes, because the default rule is written into it when
// the line has too few fields.
QXBTGlobalRule* build_global_rule(char* data, std::string* tags) {
  if (!data) return nullptr;
  char* fields[kGlobalRuleMaxFields];
  int n = splitRuleLine(data, fields);
  auto* rule = new (std::nothrow) QXBTGlobalRule{};
  if (!rule) return nullptr;
  if (n < kGlobalRuleMinFields) {
    QX_LOG("CONTROL_THREAD", "Error",
           "Number of fields in BTRule File for Global rule is less than 8, Hence applying Default rule");
    std::snprintf(data, QX_BT_RULE_LINE_SIZE, "%s", QX_BT_DEFAULT_GLOBAL_RULE);
    // The old field pointers refer to overwritten text, so the line must be split again.
    n = splitRuleLine(data, fields);
  }
  rule->rule_mode = readDecimal(fields[kMode]);
  rule->include_uri_in_name_order = orderOf(fields[kOrder]);
  if (std::strcmp(fields[kSegments], "-") != 0) rule->include_uri_in_name_segment = readDecimal(fields[kSegments]);
  const char* part = fields[kPart];
  // An added part changes the mode: 1 becomes 3 and every other mode becomes 4. Without one the
  // mode stays as read.
  if (part[0] && std::strcmp(part, "-") != 0) rule->rule_mode = rule->rule_mode == 1 ? 3 : 4;
  setAddedPart(rule, part, fields[kPartArgument]);
  // Copied because the fields point into `data`. The tags are the last field, at position 8 or 9
  // depending on the count.
  if (tags) *tags = fields[n - 1];
  return rule;
}

void apply_global_rule_tags(const std::string& tags) {
  const QXProxyInstance_t* app = qxCurrentInstance();
  if (app) applyGlobalTags(app, tags);
}

// Sets the instance's own rule, which names only while no rule store is published. Returns 0 even
// when nothing could be built; the old rule then stays.
int parse_global_rule(char* data) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  std::string tags;
  QXBTGlobalRule* rule = build_global_rule(data, &tags);
  if (!rule) return 0;
  apply_global_rule_tags(tags);
  const QXBTGlobalRule* old = app->global_rule.exchange(rule, std::memory_order_seq_cst);
  // A naming step may still hold the old rule, so it is retired and not deleted.
  qxbt_retire(const_cast<QXBTGlobalRule*>(old), releaseGlobalRule);
  qxbt_release_retired();
  return 0;
}

const QXBTGlobalRule* instanceGlobalRule(const QXProxyInstance_t* app) {
  return app ? app->global_rule.load(std::memory_order_seq_cst) : nullptr;
}

// Everything after the first '|' is the header name, cut at 255 characters. On -1 the rule in
// force stays.
int parse_header_rule(char* data) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const char* bar = data ? std::strchr(data, '|') : nullptr;
  if (!app || !bar) {
    QX_LOG("CONTROL_THREAD", "Error", "Header Rule in BTRule File is not valid, Hence applying Default rule");
    return -1;
  }
  auto* rule = new (std::nothrow) QXBTHeaderBasedRule{};
  if (!rule) return -1;
  std::snprintf(rule->headerName, sizeof rule->headerName, "%.255s", bar + 1);
  // The previous rule is linked from the new one and not freed, because getBTHeaderName hands out
  // pointers into it.
  rule->replaced = app->header_rule.exchange(rule, std::memory_order_acq_rel);
  QX_CTRL_LOG(0, "Info", "Header rules has been parsed and header name = %s", rule->headerName);
  return 0;
}

// The text belongs to the rule and must not be freed by the caller. An empty name counts as no
// rule.
extern "C" QX_EXPORT const char* getBTHeaderName(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const QXBTHeaderBasedRule* rule = app ? app->header_rule.load(std::memory_order_acquire) : nullptr;
  if (rule && rule->headerName[0]) {
    QX_BT_LOG(0, "Info", "Returning header rule, name = '%s'", rule->headerName);
    return rule->headerName;
  }
  QX_BT_LOG(0, "Info", "Header rule is not set, returning null");
  return nullptr;
}

// The code is the position in the table, GET 0 to DELETE 3, so the order of the entries must not
// change. Case is ignored; null or any other method gives 255.
uint8_t getHTTPMethodValue(const char* method) {
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  if (!method) {
    QX_BT_LOG(0, "Error", "Method passed is NULL");
    return 255;
  }
  for (uint8_t code = 0; code < std::size(kMethods); ++code)
    if (strcasecmp(method, kMethods[code]) == 0) return code;
  QX_BT_LOG(0, "Error", "Invalid method name is passed");
  return 255;
}

// Only the length of the table word is compared, without regard to case, so longer text that
// begins with it matches too: "equalsTo" gives 4.
uint8_t getOperationType(const char* operationType) {
  struct Word {
    const char* word;
    uint8_t code;
  };
  static constexpr Word kWords[] = {{"EQUALS", 4},        {"startswith", 1}, {"endswith", 2}, {"contains", 3},
                                    {"matchesRegExp", 5}, {"notEmpty", 6},   {"inList", 7}};
  if (!operationType) return 255;
  for (const Word& w : kWords)
    if (strncasecmp(operationType, w.word, std::strlen(w.word)) == 0) return w.code;
  return 255;
}

namespace {

// |value| of the leading digits, stopping once it exceeds `limit`; sets `negative`.
unsigned long long leadingMagnitude(std::string_view text, unsigned long long limit, bool* negative) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  *negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) *negative = text[i++] == '-';
  unsigned long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > limit) return limit + 1;
  }
  return v;
}

}  // namespace

// Both bounds are allowed values. Text after the digits is ignored, so "12abc" reads as 12, and
// text without digits reads as 0. On false `*out` is unchanged.
bool qxbt_read_rule_number(const char* text, long long lo, long long hi, long long* out) {
  if (!text || !out) return false;
  bool negative = false;
  const unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX);
  const unsigned long long m = leadingMagnitude(text, limit, &negative);
  // Past this test the magnitude fits a long long, so neither the cast nor the negation below can
  // overflow.
  if (m > limit) return false;
  const long long v = negative ? -static_cast<long long>(m) : static_cast<long long>(m);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Never fails: values out of range end at INT_MIN or INT_MAX and text without digits gives 0.
// "123|x" takes the short way and gives 123.
int qxbt_saturated_int(std::string_view text) {
  // Up to nine leading digits followed by no further digit: the usual value, which cannot overflow.
  constexpr size_t kSafeDigits = 9;
  unsigned plain = 0;
  size_t digits = 0;
  for (const size_t n = std::min(text.size(), kSafeDigits); digits < n; ++digits) {
    // Characters below '0' wrap round to large unsigned values, so the single test against 9
    // refuses both sides of the digit range.
    const unsigned d = static_cast<unsigned char>(text[digits]) - unsigned{'0'};
    if (d > 9) break;
    plain = plain * 10 + d;
  }
  // A sign, a leading blank or a tenth digit fails this test and goes to the full scan.
  if (digits > 0 && (digits == text.size() || text[digits] < '0' || text[digits] > '9')) return static_cast<int>(plain);
  bool negative = false;
  const unsigned long long m = leadingMagnitude(text, static_cast<unsigned long long>(INT_MAX) + 1, &negative);
  // The magnitude of INT_MIN does not fit an int, so it is returned directly: "-2147483648" gives
  // INT_MIN without being negated.
  if (negative) return m > static_cast<unsigned long long>(INT_MAX) ? INT_MIN : -static_cast<int>(m);
  return m > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(m);
}

// `size` must be at least 1, since size - 1 would wrap at 0. With size 4, "abcdef" becomes "abc".
// The source needs no terminator but must not overlap `out`.
void qxbt_copy_text(char* out, size_t size, std::string_view text) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Uses the same condition as applyGlobalTags, so pattern tags and global tags are kept or dropped
// alike.
bool qxbt_keeps_bt_tags() {
  const QXProxyInstance_t* app = qxCurrentInstance();
  return app && !qxWorksThroughProxy(app);
}

// Reads into a long long first, so the range test comes before the narrowing; on false `*out`
// keeps its value.
bool qxbt_read_rule_int(const char* text, int* out) {
  long long v = 0;
  if (!qxbt_read_rule_number(text, INT_MIN, INT_MAX, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}
