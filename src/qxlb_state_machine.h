// Transition tables of the URL and header patterns of BT pattern rules.
//
// A table is a character trie stored column-wise: column c (32-127) holds,
// per state, the state reached by character c; a few more columns mark
// states where a pattern ends (exact or prefix id), where an HTTP-method
// part follows, and where a "*" wildcard follows. A "*" inside a URL pattern
// matches any run of characters, with one level of backtracking.
//
// Tables are filled on the control thread and only read by lookups; a table
// being filled must not be looked up (the rule store publishes it whole).
#pragma once

#include <cstdint>

constexpr int QX_SM_COLUMNS = 131;
constexpr int QX_SM_METHOD_COLUMN = 20;     // 1: an HTTP-method part follows the state
constexpr int QX_SM_PREFIX_COLUMN = 128;    // id of a prefix pattern ending at the state
constexpr int QX_SM_EXACT_COLUMN = 129;     // id of a pattern ending at the state
constexpr int QX_SM_WILDCARD_COLUMN = 130;  // 1: a "*" follows the state
constexpr int QX_SM_DEFAULT_STATES = 128;
constexpr int QX_SM_MAX_INITIAL_STATES = 16384;  // the largest first size a rule file may ask for
constexpr char QX_SM_HEADER_KEY_SEPARATOR = ':';  // between a BT id and its header pattern

struct qxlbStateMachine {
  int32_t* state_machine[QX_SM_COLUMNS];  // each column has max_state entries
  int state_count;                        // next free state; 1 after set-up
  int max_state;                          // 0 while the table is not in use
  int delta_state;
};
using qxlbStateMachineforHeader = qxlbStateMachine;

int qxlb_state_machine_init(qxlbStateMachine* sm, int size);
int qxlb_state_machine_init_for_header(qxlbStateMachineforHeader* sm, int size);
int qxlb_state_machine_free(qxlbStateMachine* sm);
int qxlb_state_machine_free_for_header(qxlbStateMachineforHeader* sm);

// Adds a URL pattern with its rule id (never 0; -2 for exclusions),
// match_type 0 exact or 1 prefix, and patternMode 0-3 (2 and 3 add the
// method). 0, or -1 for a null table, an empty pattern, a character that is
// not printable (the characters before it stay) or no memory.
int qxlb_state_machine_add(qxlbStateMachine* sm, const char* entry, int len, const char* httpMethod, int method_len,
                           int id, int match_type, int patternMode);
// Adds the header pattern "<name>=<value>" of BT `id`. 0 or -1 as above.
int qxlb_state_machine_add_for_header(qxlbStateMachineforHeader* sm, const char* buffer, int len, int id,
                                      int match_type);

// The rule id of the best match of a URL (with its query string and method,
// either may be null), -1 for none or a character that is not printable, 1
// for an empty URL or a table not in use. Allocates nothing.
int qxlb_state_machine_get(const qxlbStateMachine* sm, const char* entry, int len, const char* parameters,
                           int param_len, const char* httpMethod, int method_len);
// For one header pair of a request of BT `id`: the id of the header pattern
// it equals, `id` when the table holds no pattern for that BT, else -1.
int qxlb_state_machine_get_for_header(const qxlbStateMachineforHeader* sm, const char* header, int len, int id);

// Codes 32 to 127.
inline bool is_printable(unsigned char c) { return c >= 32 && c <= 127; }
