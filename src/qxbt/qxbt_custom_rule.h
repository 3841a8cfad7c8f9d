// Custom naming rules: rule-file lines of kind 2 put keywords (an HTTP
// method, a URI or a query parameter's name and value), each with a BT name
// and a priority, into the lexicon of the read's custom rule; the keyword
// automaton compiled from it names a request by its URL.
//
//   2|<mode>|<rule name>|<BT name>|-|<enabled>|<priority>|<criteria>|-
//
// Mode 1: the criteria are an HTTP method. Mode 2: URI criteria
// [input1=<operation>&&input2=<uri>&&input3=ActivateReverseCondition].
// Mode 3: parameter groups [..],[..],.. whose g-th group gives its g-th part
// (input1=checkForExistance, input2=<name>, input3=<operation>, input4=<value>).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "qxbt/qxbt_automaton.h"

constexpr int QX_CUSTOM_RULE_FIELDS = 9;
constexpr int QX_CUSTOM_RULE_MAX_PARAMS = 256;
constexpr int QX_CUSTOM_RULE_KEY_ROOM = 64;  // characters of a criteria key, terminator included

struct URIParamObject {
  char parameterName[256];
  uint8_t checkExistence;  // 1: the criterion only asks that the parameter exists
  char parameterValue[256];
  uint8_t parameterOperation;  // code of getOperationType
};

// The custom rule of one rule-file read. All kind-2 lines of the read share
// it; the last line that passed the criteria test sets its mode, names and
// priority. Mode 0 (no such line) leaves naming to the global rule.
struct QXBTCustomRule {
  uint8_t chkExistence = 0;
  uint8_t activateReversCondition = 0;
  uint8_t setEnabled = 0;
  uint8_t UriOperationType = 0;
  uint8_t matchHttpMethod = 0;
  char HTTPMethod[64] = {};
  char rule_name[128] = {};
  char setRuleName[256] = {};
  char MatchUriValue[256] = {};
  int rule_mode = 0;
  int match_only_uri_count = 0;
  uint32_t match_only_param_count = 0;
  uint32_t priority = 0;
  QXLBLexicon lexicon;  // the keywords of the read
  std::array<std::unique_ptr<URIParamObject>, QX_CUSTOM_RULE_MAX_PARAMS> matchingURIParamObj;
};

// Parses one kind-2 line (split in place) into `rule`. 0 when accepted, -1 when rejected.
int parse_custom_rule(QXBTCustomRule* rule, char* data);
// Fills the URI operation, value and reverse flag of `qx_custom_rule` from
// mode-2 criteria. 0, or 255 on failure.
uint8_t updateUriMatchCriteria(QXBTCustomRule* qx_custom_rule, const char* matchString);
// One query-parameter criterion from mode-3 criteria, or null.
std::unique_ptr<URIParamObject> updateParameterListForMatchCriteria(const char* parameterList);

// Writes the BT name of `uri` by the rule's keywords into `btName` (at most
// size - 1 characters): the winning keyword's BT name, or "others". Null,
// with `btName` untouched, when uri, parameter and httpMethod are all null.
char* qxbt_execute_custom_rule(const QXBTCustomRule* rule, const qxlbTrie* machine, const char* uri,
                               const char* parameter, const char* httpMethod, char* btName, int size);
