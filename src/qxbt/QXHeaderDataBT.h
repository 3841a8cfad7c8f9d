// Header BT rules: a request's or a response's header values rename its BT.
//
// Request-header rules (rule-file lines of kind 10) are tried at flowpath
// start before the ordinary naming; response-header rules (kind 9) when the
// host reports a response's headers. Both share one grammar:
//   <kind>|<header name>|<field 3>|<field 4>|<type>|<cond>;<cond>;...
// with each condition <OPERATION>:<bt name>:<operand>. The rules of one
// rule-file read form one list, published with the rule store. A response
// rule may give tag definitions in a seventh field, for the BT id of its
// third field (0 gives 1); a request rule reads six fields only.
#pragma once

#include <string>
#include <vector>

#include "bt/QXBTTags.h"

struct QXPerThreadData_t;

constexpr int QX_HEADER_RULE_MAX_CONDITIONS = 10;

struct QXHeaderCondition {
  std::string headerValue;  // the operand
  bool hasHeaderValue;
  int operationCode;  // -1 for a word that is not an operation
  std::string btName;
  bool hasBtName;
};

struct QXHeaderRule {
  std::string header;  // the header name, compared exactly
  int type;            // 0 integer comparisons, 1 text comparisons, 2 flags
  QXHeaderCondition conditions[QX_HEADER_RULE_MAX_CONDITIONS];
  int conditionCount;
};

using QXHeaderRuleList = std::vector<QXHeaderRule>;

// Parse one kind-10 or kind-9 line (split in place) and append its rule.
// Response rules keep one-character and empty BT names and operands; the tag
// list of a response rule goes to `tags`, applied with the read (without it,
// at once).
void parseReqHeaderDataBtRule(QXHeaderRuleList* list, char* buffer);
void parseRespHeaderDataBtRule(QXHeaderRuleList* list, char* read_buf, std::vector<QXBTTagList>* tags = nullptr);

// Applies `rules` to the escaped header text `pairs` (name=value joined by
// "&"; the text is not changed): every match hands its BT name to the
// registry and sets the state's BT, so the last match decides. A match that
// gives an empty name is no match. Returns the number of matches.
int applyHeaderRules(const QXHeaderRuleList& rules, const char* pairs, QXPerThreadData_t* state);
