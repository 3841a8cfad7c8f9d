#include "qxbt/qxbt_custom_rule.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "QXKeywordValues.h"
#include "qxbt/qxbt_rule_parser.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr int kMaxLineFields = 16;
constexpr int kMaxParts = 10;
constexpr int kMaxGroups = 10;
constexpr int kCriteriaSize = 1024;
constexpr const char* kOthers = "others";
constexpr const char* kExistence = "checkForExistance";

enum Field { kMode = 1, kRuleName, kBtName, kEnabledField = 5, kPriority, kCriteria };
enum Mode { kMethodMode = 1, kUriMode, kParameterMode };

void logNoCriteria(const char* field) {
  QX_BT_LOG(3, "Error", "Match criteria not found returning in field[7] = %s", field);
}

bool printableText(const char* text) {
  for (const char* c = text; *c; ++c)
    if (static_cast<unsigned char>(*c) < 32 || static_cast<unsigned char>(*c) > 126) return false;
  return true;
}

// The text between the last '[' and the last ']' of `field`, into `out`;
// false when either is missing or the ']' comes first.
bool criteriaText(const char* field, char* out, size_t size) {
  const char* open = std::strrchr(field, '[');
  const char* close = std::strrchr(field, ']');
  if (!open || !close || close < open) return false;
  std::snprintf(out, size, "%.*s", static_cast<int>(close - open - 1), open + 1);
  return true;
}

// A criteria part trimmed and split at its first '=' into key and value;
// false for a part without '=', with an empty key or value, or with a key
// that does not fit its room.
bool keyAndValue(char* part, char* key, const char** value) {
  qxlb_remove_whitespaces(part, nullptr, 3, 2);
  const char* eq = std::strchr(part, '=');
  if (!eq || eq - part >= QX_CUSTOM_RULE_KEY_ROOM) return false;
  *value = split_key_value(part, key, QX_CUSTOM_RULE_KEY_ROOM);
  return *value && key[0] && (*value)[0];
}

bool keyIs(const char* key, const char* name) { return strncasecmp(key, name, 6) == 0; }

int splitParts(char* text, char** parts) { return qxlb_get_tokens_with_multi_delimiter(text, parts, "&", kMaxParts); }

// Criteria whose shape is unusable: no brackets, a key too long for its
// room, a parameter group without the part its position names. Such a line
// is refused before it changes the rule.
bool keysFit(char* text) {
  char* parts[kMaxParts];
  const int n = splitParts(text, parts);
  for (int i = 0; i < n; ++i) {
    const char* eq = std::strchr(parts[i], '=');
    if (eq && eq - parts[i] >= QX_CUSTOM_RULE_KEY_ROOM) return false;
  }
  return true;
}

bool soundParameterGroups(const char* field) {
  char copy[kCriteriaSize];
  std::snprintf(copy, sizeof copy, "%s", field);
  char* groups[kMaxGroups];
  const int n = qxlb_get_tokens_with_multi_delimiter(copy, groups, ",", kMaxGroups);
  for (int g = 0; g < n; ++g) {
    char text[kCriteriaSize];
    if (!criteriaText(groups[g], text, sizeof text)) return false;
    char* parts[kMaxParts];
    char check[kCriteriaSize];
    std::snprintf(check, sizeof check, "%s", text);
    if (splitParts(text, parts) <= g || !keysFit(check)) return false;
  }
  return n > 0;
}

bool soundCriteria(int mode, const char* field) {
  if (!printableText(field)) return false;
  if (mode == kUriMode) {
    char text[kCriteriaSize];
    return criteriaText(field, text, sizeof text) && keysFit(text);
  }
  if (mode == kParameterMode) return soundParameterGroups(field);
  return true;
}

int addMethodKeyword(QXBTCustomRule* rule, const char* method) {
  std::snprintf(rule->HTTPMethod, sizeof rule->HTTPMethod, "%s", method);
  add_to_lexicon(&rule->lexicon, rule->HTTPMethod, rule->priority, rule->setRuleName, QXLB_MATCH_NEVER);
  rule->matchHttpMethod = getHTTPMethodValue(method);
  if (rule->matchHttpMethod != 255) return 0;
  logNoCriteria(method);
  return -1;
}

int addUriKeyword(QXBTCustomRule* rule, const char* criteria) {
  ++rule->match_only_uri_count;
  if (updateUriMatchCriteria(rule, criteria) != 0) {
    logNoCriteria(criteria);
    return -1;
  }
  add_to_lexicon(&rule->lexicon, rule->MatchUriValue, rule->priority, rule->setRuleName,
                 static_cast<int8_t>(rule->UriOperationType));
  return 0;
}

int addParameterKeywords(QXBTCustomRule* rule, const char* criteria) {
  std::unique_ptr<URIParamObject>& slot = rule->matchingURIParamObj[rule->match_only_param_count];
  slot = updateParameterListForMatchCriteria(criteria);
  if (const URIParamObject* p = slot.get()) {
    const auto op = static_cast<int8_t>(p->parameterOperation);
    add_to_lexicon(&rule->lexicon, p->parameterName, rule->priority, rule->setRuleName,
                   p->checkExistence ? QXLB_MATCH_NEVER : op);
    add_to_lexicon(&rule->lexicon, p->parameterValue, rule->priority, rule->setRuleName, op);
  }
  ++rule->match_only_param_count;
  return 0;
}

}  // namespace

int parse_custom_rule(QXBTCustomRule* rule, char* data) {
  if (!rule || !data) return -1;
  char* f[kMaxLineFields];
  const int n = qxlb_get_tokens_with_multi_delimiter(data, f, "|", kMaxLineFields);
  if (n != QX_CUSTOM_RULE_FIELDS) {
    QX_LOG("CONTROL_THREAD", "Error", "Number of fields in BTRule File for custom rule is != 9, Hence applying Default rule");
    return -1;
  }
  if (std::strcmp(f[kCriteria], "-") == 0) {
    logNoCriteria(f[kCriteria]);
    return -1;
  }
  long long mode = 0;
  long long priority = 0;
  if (!qxbt_read_rule_number(f[kMode], INT_MIN, INT_MAX, &mode) ||
      !qxbt_read_rule_number(f[kPriority], 0, UINT32_MAX, &priority)) {
    QX_BT_LOG(0, "Error", "Custom rule with a mode or priority out of range rejected: mode '%s', priority '%s'",
              f[kMode], f[kPriority]);
    return -1;
  }
  if (!soundCriteria(static_cast<int>(mode), f[kCriteria])) {
    logNoCriteria(f[kCriteria]);
    return -1;
  }
  if (mode == kParameterMode && rule->match_only_param_count >= QX_CUSTOM_RULE_MAX_PARAMS) {
    QX_BT_LOG(0, "Error", "Parameter criterion beyond the %dth refused: %s", QX_CUSTOM_RULE_MAX_PARAMS, f[kCriteria]);
    return -1;
  }
  rule->rule_mode = static_cast<int>(mode);
  std::snprintf(rule->rule_name, sizeof rule->rule_name, "%s", f[kRuleName]);
  std::snprintf(rule->setRuleName, sizeof rule->setRuleName, "%s", f[kBtName]);
  rule->priority = static_cast<uint32_t>(priority);
  int result = 0;
  switch (rule->rule_mode) {
    case kMethodMode: result = addMethodKeyword(rule, f[kCriteria]); break;
    case kUriMode: result = addUriKeyword(rule, f[kCriteria]); break;
    case kParameterMode: result = addParameterKeywords(rule, f[kCriteria]); break;
    default:
      QX_BT_LOG(3, "Error", "Invalid rule mode given in field 1 = %d", rule->rule_mode);
      result = -1;
  }
  rule->setEnabled = std::strcmp(f[kEnabledField], "1") == 0 ? 1 : 0;
  return result;
}

uint8_t updateUriMatchCriteria(QXBTCustomRule* qx_custom_rule, const char* matchString) {
  if (!matchString) {
    QX_LOG("BT_MON", "Error", "Input string found NULL");
    return 255;
  }
  if (!qx_custom_rule) return 255;
  char text[kCriteriaSize];
  if (!criteriaText(matchString, text, sizeof text)) return 255;
  char* parts[kMaxParts];
  const int n = splitParts(text, parts);
  for (int i = 0; i < n; ++i) {
    char key[QX_CUSTOM_RULE_KEY_ROOM];
    const char* value = nullptr;
    if (!keyAndValue(parts[i], key, &value)) return 255;
    if (keyIs(key, "input1")) {
      qx_custom_rule->UriOperationType = getOperationType(value);
    } else if (keyIs(key, "input2")) {
      std::snprintf(qx_custom_rule->MatchUriValue, sizeof qx_custom_rule->MatchUriValue, "%s", value);
    } else if (keyIs(key, "input3")) {
      qx_custom_rule->activateReversCondition = std::strcmp(value, "ActivateReverseCondition") == 0 ? 1 : 0;
    } else {
      return 255;
    }
  }
  return 0;
}

std::unique_ptr<URIParamObject> updateParameterListForMatchCriteria(const char* parameterList) {
  if (!parameterList) {
    QX_LOG("BT_MON", "Error", "Input string found NULL");
    return nullptr;
  }
  std::unique_ptr<URIParamObject> p(new (std::nothrow) URIParamObject{});
  if (!p) return nullptr;
  char copy[kCriteriaSize];
  std::snprintf(copy, sizeof copy, "%s", parameterList);
  char* groups[kMaxGroups];
  const int n = qxlb_get_tokens_with_multi_delimiter(copy, groups, ",", kMaxGroups);
  bool existence = false;
  for (int g = 0; g < n; ++g) {
    char text[kCriteriaSize];
    char* parts[kMaxParts];
    if (!criteriaText(groups[g], text, sizeof text) || splitParts(text, parts) <= g) return nullptr;
    char key[QX_CUSTOM_RULE_KEY_ROOM];
    const char* value = nullptr;
    if (!keyAndValue(parts[g], key, &value)) return nullptr;
    if (keyIs(key, "input1")) existence = strncasecmp(value, kExistence, std::strlen(kExistence)) == 0;
    else if (keyIs(key, "input2")) std::snprintf(p->parameterName, sizeof p->parameterName, "%s", value);
    if (existence) {
      p->checkExistence = 1;
      p->parameterValue[0] = '\0';
      p->parameterOperation = 0;
      break;
    }
    if (keyIs(key, "input3")) p->parameterOperation = getOperationType(value);
    else if (keyIs(key, "input4")) std::snprintf(p->parameterValue, sizeof p->parameterValue, "%s", value);
  }
  return p;
}

char* qxbt_execute_custom_rule(const QXBTCustomRule* rule, const qxlbTrie* machine, const char* uri,
                               const char* parameter, const char* httpMethod, char* btName, int size) {
  if (!uri && !parameter && !httpMethod) {
    QX_LOG("BT_MON", "Error", "All argument passed is NULL");
    return nullptr;
  }
  if (!btName || size <= 0) return btName;
  const char* found = uri && rule && machine ? search_match_machine(uri, machine, &rule->lexicon) : nullptr;
  qxbt_copy_text(btName, static_cast<size_t>(size), found ? found : kOthers);
  return btName;
}
