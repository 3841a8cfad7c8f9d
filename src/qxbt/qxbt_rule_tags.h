// Tag definitions that the data BT rules (method data, HTTP body) carry in
// their last field. Those rules name their BTs by name, and a BT's id exists
// only once a rule has switched a transaction to it: a rule keeps its tag
// list as read, and each BT it switches to gets the list the first time,
// once per BT and rule-file read. The list then is that BT's definitions,
// published whole like those of the pattern lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct QXBTRuleTags {
  std::string list;                                  // as the line gives it, split only in copies
  std::unique_ptr<std::atomic<uint64_t>[]> givenTo;  // a bit per BT id that has the list
};

// The tags of a rule line's last field; null for "-", an empty field, or an agent that keeps no BT
// tags (one that sends through a local proxy).
std::shared_ptr<QXBTRuleTags> qxbt_rule_tags_of(const char* field);

// True when BT `btId` has nothing to get from `tags`: no list, an id that takes none, or it has the list.
bool qxbt_rule_tags_given(const QXBTRuleTags* tags, int btId);

// Gives the rule's list to BT `btId` unless it already has it from this rule. Not for "Others" (1),
// which a rule reaches when the BT ids are used up. Not from inside a read section.
void qxbt_give_rule_tags(QXBTRuleTags* tags, int btId);
