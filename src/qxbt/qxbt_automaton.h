// The keyword match automaton of the custom naming rules: a lexicon of
// keywords, each with the BT name it gives, a priority and a constraint on
// where it must lie in the text, compiled into a multi-keyword matcher (goto
// rows over the printable characters 32 to 126, failure links, output sets).
// One pass over a URL finds the counting occurrence of highest priority.
//
// Both are built on the control thread and only read afterwards: a rule-file
// read builds a new pair and publishes it with the rule store.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

constexpr int QXLB_KEYWORD_MAX = 255;   // characters of a keyword
constexpr int QXLB_KW_BT_NAME_MAX = 127;  // characters of a keyword's BT name
constexpr int QXLB_TRIE_COLUMNS = 95;   // character codes 32 to 126
constexpr uint32_t QXLB_LEXICON_STEP = 20;
constexpr int QXLB_TRIE_STRIDE = 96;     // entries per row of the search's copy: the columns, padded

// Where an occurrence must lie to count (operation codes of the URI criteria).
enum QXLBMatchConstraint : int8_t {
  QXLB_MATCH_NEVER = 0, QXLB_MATCH_STARTS = 1, QXLB_MATCH_ENDS = 2, QXLB_MATCH_INSIDE = 3, QXLB_MATCH_WHOLE = 4
};

struct QXLBKeywordLexicon {
  char keyword[QXLB_KEYWORD_MAX + 1];
  char bt_name[QXLB_KW_BT_NAME_MAX + 1];
  int8_t match_constraint;
  uint32_t priority;  // higher wins
  uint32_t elements_len;
};

// The keywords in the order they were added; an entry's position is its index.
struct QXLBLexicon {
  QXLBKeywordLexicon* dictionary = nullptr;  // owned
  uint32_t keyword_count = 0;
  uint32_t capacity = 0;            // entries there is room for; grows by 20
  uint64_t all_keyword_len = 0;     // total length of the keywords added
  QXLBLexicon() = default;
  ~QXLBLexicon();
  QXLBLexicon(const QXLBLexicon&) = delete;
  QXLBLexicon& operator=(const QXLBLexicon&) = delete;
};

// The matcher. The output set of a state is exact: the keywords ending there
// (`out_own`, then `same_next`) and those of the states reached through
// `out_link`; `out_func` is where the walk of a state's set starts, -1 when
// the set is empty. No two keywords share an entry, however many there are.
struct qxlbTrie {
  uint32_t total_states = 0;  // rows there is room for
  std::vector<std::array<int32_t, QXLB_TRIE_COLUMNS>> childrens;  // next state per character, -1 none
  std::vector<int32_t> f_func;     // failure link per state
  std::vector<int32_t> out_func;   // first state of the output walk, -1 empty set
  std::vector<int32_t> out_link;   // next state of the walk, -1 end
  std::vector<int32_t> out_own;    // first keyword ending at the state, -1 none
  std::vector<int32_t> same_next;  // per keyword: next keyword ending at the same state, -1 none
  uint32_t used_states = 0;        // 0 until the machine is built
  // The search's copy of the goto rows, QXLB_TRIE_STRIDE entries per used state: the next state's
  // row offset, bit 0 set when its output set is not empty. A step is then one load.
  std::vector<int32_t> moves;
};

// Appends a keyword (at most 255 characters, each of code 32 to 126) with its
// priority, BT name (cut to 127 characters) and constraint. 0, or -1 for a
// null or unusable keyword or when the lexicon cannot grow.
int add_to_lexicon(QXLBLexicon* rule, const char* keyword, uint32_t priority, const char* bt_name,
                   int8_t match_constraint);
// Creates the lexicon with room for 20 entries and no keyword.
void qxlb_build_lexicon(QXLBLexicon* rule);
// Releases the entries. 0, or -1 for a null lexicon.
int dealloc_lexicon(QXLBLexicon* rule);

// Sets up the matcher for the lexicon and compiles it. 0, or -1 for a null
// machine or when memory is short.
int qxlb_init_automaton(qxlbTrie* trie_node, const QXLBLexicon* rule);
// The states used, or -1 for a null lexicon or when the rows cannot grow.
int create_match_machine(qxlbTrie* trie_node, const QXLBLexicon* rule);
// The state after `currentState` for a character of code 32 to 126.
int32_t find_next_state(const qxlbTrie* trie_node, int32_t currentState, unsigned char nextInput);
// 1 when an occurrence of keyword `dictionary_idx` at `start_index` of a text
// of `in_str_len` characters counts, else 0.
uint8_t check_for_match_constraint(const QXLBLexicon* rule, uint32_t dictionary_idx, long long start_index,
                                   long long in_str_len);
// The BT name of the counting occurrence of highest priority in `input` (at
// equal priority the one ending later, then the keyword added later), or
// null. Characters outside 32 to 126 start the search again at the root.
// Allocates nothing.
const char* search_match_machine(const char* input, const qxlbTrie* trie_node, const QXLBLexicon* rule);
// Releases the matcher's rows and the lexicon. 0, or -1 for a null machine.
int dealloc_match_machine(qxlbTrie* trie_node, QXLBLexicon* rule);
