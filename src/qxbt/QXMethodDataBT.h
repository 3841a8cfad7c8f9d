// Method-data BT rules: the host reports a method's argument or return value
// (BtMethodInvoked) and the rules of that method, from rule-file lines of
// kind 8, switch the transaction's BT by their first condition that holds,
// as the override policy (BTRuleOverridePolicy) allows.
//
//   8|<method>|<argument flag>|<argument index>|<type>|<cond>%3B<cond>%3B...|<rule id>|<parent id>
//
// each condition <value>%3A<OPERATION>%3A<BT name>; type 0 number, 1 text,
// 2 boolean, 3 character. The table of one rule-file read is published with
// the read's rule store; a start command empties it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qxbt/qxbt_condition.h"
#include "qxbt/qxbt_rule_tags.h"

struct BTObject;
struct QXPerThreadData_t;

constexpr int QX_BT_OVERRIDDEN_FLAG = 1;  // bit of the transaction's bitFlags: a data rule switched its BT

using methodDataValueConditions = QXBTDataCondition;

struct methodDataBtRule_t {
  std::string FQM;
  int isMethodArgumentEnabled = 0;
  int argumentIDx = 0;
  int argumentType = 0;
  int type = 0;
  std::vector<methodDataValueConditions> conditions;
  int conditionCount = 0;
  int selfRuleId = 0;
  int parentRuleId = 0;
  // The tag definitions of the line (null for "-"): each BT the rule switches to gets them.
  std::shared_ptr<QXBTRuleTags> tags;
  // Per condition, its BT once the registry has it: a later switch needs no lookup by name. Filled by
  // the host threads that switch; the table (and so these) lives no longer than its rule store.
  std::unique_ptr<std::atomic<BTObject*>[]> registered;
};

struct QXTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One slot of the table's lookup index: open addressing over a power-of-two array.
struct QXMethodDataSlot {
  size_t hash = 0;
  const methodDataBtRule_t* rule = nullptr;  // null: empty
};

// methodBasedBtHash: the rules by method name, with an index that a host call searches without the
// map's division by its bucket count.
struct QXMethodDataRuleTable {
  std::unordered_map<std::string, methodDataBtRule_t, QXTextHash, std::equal_to<>> rules;
  std::vector<QXMethodDataSlot> index;  // its size a power of two, at most half full
};

// The rule of method `FQM`, or null.
const methodDataBtRule_t* findMethodDataRule(const QXMethodDataRuleTable& table, std::string_view FQM);

// Parses one kind-8 line (split in place) into `*table`, creating the table
// first when there is none. A rule for a method already in it replaces it.
void parseMethodDataBtRule(QXMethodDataRuleTable** table, char* lineBuf);
void releaseMethodDataRuleTable(void* table);

// Empties the published method-data table (start command, end of the data
// thread); what readers may still hold is released once they are done.
void free_methodbasedBTHash();

// Override chaining on the transaction's BT with the firing rule's parent id.
void checkForBtOverride(QXPerThreadData_t* qxTD, int currPID);
// Switches the transaction's BT to `btName` when the override policy allows.
void checkPolicyToUpdateBtObject(QXPerThreadData_t* qxTD, const char* btName);

// The table's rules into the trace log.
void iterate_method_base_bt_hash();
