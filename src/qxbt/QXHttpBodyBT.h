// HTTP-body BT rules: the host asks for the body paths the rules watch
// (retrivedXpathList), reports the value it found at a path with the path's
// position (setHttpBodyBasedBT), and the rule there switches the transaction's
// BT by its first condition that holds; a BT a body rule switched to captures
// bodies, which the host hands over (dumpHttpBody) as record 30.
//
//   11|<body type>|<path>|<type>|<cond>%3B<cond>%3B...|<capture>|<capture size>
//
// each condition <value>%3A<OPERATION>%3A<BT name>; type 0 number, 1 text,
// 2 boolean, 4 the value names the BT (<BT name>_<value>). The rules of one
// rule-file read are published with the read's rule store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qxbt/qxbt_condition.h"
#include "qxbt/qxbt_rule_tags.h"

using httpBodyValueConditions = QXBTDataCondition;

constexpr int QX_HTTP_BODY_RECORD_MAX = 2047;  // characters of record 30, newline included

struct httpBodyBtRule_t {
  std::string type;
  std::string xPath;
  int opcode_type = 0;
  std::vector<httpBodyValueConditions> conditions;
  int conditionCount = 0;
  int xPathCountVar = 0;
  int enableBodyCapture = 0;
  int maxBodySize = 0;
  // The tag definitions of the line (null for "-"): each BT the rule switches to gets them.
  std::shared_ptr<QXBTRuleTags> tags;
};

// httpBodyBtRule: the rules in line order; a rule's position is the index the host reports.
struct QXHttpBodyRuleTable {
  std::vector<httpBodyBtRule_t> rules;
};

// Parses one kind-11 line (split in place) and appends its rule to `*table`,
// creating the table first; a rule's capture size defaults to `maxHttpBodySize`.
void parseHttpBodyBtName(QXHttpBodyRuleTable** table, char* lineBuf, int maxHttpBodySize);
void releaseHttpBodyRuleTable(void* table);
