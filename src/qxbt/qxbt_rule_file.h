// The BT rule file and the BT threshold file, delivered by the collector as
// file keywords, and the rule store a rule-file read builds.
//
// A rule-file read builds a whole new store (pattern tables, the BTs they
// name by id, the header rules) apart from the one in use and publishes it
// at the end; naming sees the old store or the new one, never a mix. The old
// store is released once no naming step can still be reading it.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "bt/QXBTTags.h"
#include "qxbt/QXHeaderDataBT.h"
#include "qxbt/qxbt_automaton.h"
#include "qxbt/qxbt_custom_rule.h"
#include "qxbt/QXHttpBodyBT.h"
#include "qxbt/QXMethodDataBT.h"
#include "qxbt/qxbt_rule_parser.h"
#include "qxlb_state_machine.h"

struct BTObject;
struct QXProxyInstance_t;

struct QXBTRuleStore {
  int bt_rule;                           // 7 pattern rules, 1 global rule, 0 neither (global naming)
  qxlbStateMachine stateMachine;         // URL patterns
  qxlbStateMachineforHeader stateMachineHeader;  // not in use when no pattern carries a header
  std::vector<BTObject*> by_id;          // pattern BTs and "Others" (1), by id
  QXHeaderRuleList request_rules;   // kind 10
  QXHeaderRuleList response_rules;  // kind 9
  QXBTCustomRule custom_rule;       // kind 2; its mode is 0 when the file has none
  qxlbTrie qx_trie_node;            // the custom rule's keywords, compiled
  std::atomic<QXMethodDataRuleTable*> method_rules{nullptr};  // kind 8; emptied at a start
  QXHttpBodyRuleTable* body_rules = nullptr;                  // kind 11; null when the file has none
  // The global rule naming with this store: the file's kind-1 line, else the rule in force before the
  // read. Null when there was none.
  std::unique_ptr<QXBTGlobalRule> global_rule;
};

// Reads the rule file's text (null or empty: a file without rules) on the
// control thread and publishes the store it builds. Returns 0.
int qxbt_read_rule_file(const char* filedata);
// Reads the threshold file's text. 0, or -1 for a null or empty text.
int qxbt_read_threshold_file(const char* filedata);

// Record 7 of every BT of the published pattern store, for a new data connection: a start
// reads its rule file before the run's data connection can carry the records.
void qxbt_announce_rule_store();
// The instance's published store, or null. Only inside a read section.
const QXBTRuleStore* qxbt_current_rule_store(const QXProxyInstance_t* app);
// Drops the instance's store (start command): global naming until the next read.
void qxbt_reset_rule_store(QXProxyInstance_t* app);
// The global rule that names with `store` (the published store of `app`, or null), or null.
// Only inside a read section.
const QXBTGlobalRule* qxbt_global_rule_of(const QXProxyInstance_t* app, const QXBTRuleStore* store);
// The same for the published store of the current instance.
const QXBTGlobalRule* currentGlobalRule();

// Line parsers of the reader, exposed for tests.
// A reader gathers the lines' tag fields into `tags` and applies them together; without it each
// line's tags are applied at once.
int parse_pattern_rule(QXBTRuleStore* store, char* line, bool* init_state_machine,
                       std::vector<QXBTTagList>* tags = nullptr);
int parse_skip_character(const char* line);
int parse_max_state(const char* line);
int parse_exclusion_rule(const char* data);

// The id after the header patterns of the BT `BT_id` found by the URL
// patterns, for the request's header list (see the store's header table).
int getBTHeader(const qxlbStateMachineforHeader* state_machine, const char* header, int len, int BT_id);
