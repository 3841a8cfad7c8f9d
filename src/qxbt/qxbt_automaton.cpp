/*
 * Compiles a lexicon of keywords into an Aho-Corasick matcher and runs texts through it. Entries
 * are collected first; qxlb_init_automaton then sizes the rows and has create_match_machine lay
 * out the goto rows, link the states breadth first and pack the result into `moves`. A search
 * steps through `moves`, follows the output sets, and reads priorities, constraints and names from
 * the lexicon. A keyword's number in the matcher is its index in the lexicon, so a search needs
 * the same lexicon the matcher was compiled from.
 */
#include "qxbt/qxbt_automaton.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qxbt/qxbt_queue.h"
#include "qxlb_mt_log.h"

namespace {

// The rows to start with, and to grow by, when the total keyword length is 0.
constexpr uint32_t kEmptyLexiconStates = 256;
constexpr int32_t kNone = -1;

bool printable(unsigned char c) { return c >= 32 && c <= 126; }

// Holds for printable characters only: 32 gives column 0 and 126 gives 94, the last one.
int column(unsigned char c) { return c - 32; }

// The length limit fits the entry's buffer with its terminator, and the character range keeps
// column() inside a row. An empty keyword passes and ends at the root.
bool usableKeyword(const char* keyword) {
  const size_t n = std::strlen(keyword);
  if (n > static_cast<size_t>(QXLB_KEYWORD_MAX)) return false;
  for (size_t i = 0; i < n; ++i)
    if (!printable(static_cast<unsigned char>(keyword[i]))) return false;
  return true;
}

bool growLexicon(QXLBLexicon* rule) {
  const uint32_t room = rule->capacity + QXLB_LEXICON_STEP;
  auto* grown = static_cast<QXLBKeywordLexicon*>(std::realloc(rule->dictionary, room * sizeof(QXLBKeywordLexicon)));
  // A failed realloc leaves the old block in place, so the lexicon keeps its entries and capacity.
  if (!grown) return false;
  std::memset(grown + rule->capacity, 0, QXLB_LEXICON_STEP * sizeof(QXLBKeywordLexicon));
  rule->dictionary = grown;
  rule->capacity = room;
  return true;
}

// Adds `rows` rows to the machine: goto entries none, failure links and output sets empty.
void addRows(qxlbTrie* t, uint64_t rows) {
  // A state is an index into each of these arrays, so they have to grow together.
  const size_t n = t->childrens.size() + rows;
  std::array<int32_t, QXLB_TRIE_COLUMNS> empty;
  empty.fill(kNone);
  t->childrens.resize(n, empty);
  t->f_func.resize(n, kNone);
  t->out_func.resize(n, kNone);
  t->out_link.resize(n, kNone);
  t->out_own.resize(n, kNone);
  t->total_states = static_cast<uint32_t>(n);
}

// Keyword `k` ends in `state`: it joins the state's own keywords, later ones last.
void addOutput(qxlbTrie* t, int32_t state, int32_t k) {
  // Walks to the end of the chain: keywords 2 and 5 ending in one state give out_own 2,
  // same_next[2] 5 and same_next[5] -1.
  int32_t* slot = &t->out_own[state];
  while (*slot != kNone) slot = &t->same_next[*slot];
  *slot = k;
}

// The goto rows of the keywords; false when the rows cannot grow.
bool addKeywords(qxlbTrie* t, const QXLBLexicon* rule, uint32_t* nextState) {
  const uint64_t step = rule->all_keyword_len ? rule->all_keyword_len : kEmptyLexiconStates;
  for (uint32_t k = 0; k < rule->keyword_count; ++k) {
    const QXLBKeywordLexicon& e = rule->dictionary[k];
    int32_t state = 0;
    for (uint32_t i = 0; i < e.elements_len; ++i) {
      // The root takes a row too, so the first rows can be one short. For the lone keyword "ab"
      // two rows hold the root and "a", and the state for "ab" makes the table grow to four.
      if (*nextState == t->total_states) {
        if (t->total_states + step > static_cast<uint64_t>(INT32_MAX)) return false;
        addRows(t, step);
      }
      // Taken after any growth, since adding rows can move the table and leave an earlier
      // reference dangling.
      int32_t& entry = t->childrens[state][column(static_cast<unsigned char>(e.keyword[i]))];
      if (entry == kNone) entry = static_cast<int32_t>((*nextState)++);
      state = entry;
    }
    addOutput(t, state, static_cast<int32_t>(k));
  }
  return true;
}

// Failure links and output sets, breadth first from the root. The states of
// depth 1 fail to the root without taking its outputs. A character without a
// transition from a state then gets the one its failure link has, so a
// search takes one step per character.
bool linkStates(qxlbTrie* t, uint32_t keywords) {
  QXLBQueue* queue = init_queue(keywords);
  if (!queue) return false;
  auto& root = t->childrens[0];
  // With the root's gaps leading back to itself, a walk along failure links ends at the root at
  // the latest.
  for (int32_t& entry : root)
    if (entry == kNone) entry = 0;
  t->out_func[0] = t->out_own[0] != kNone ? 0 : kNone;
  bool ok = true;
  for (int c = 0; c < QXLB_TRIE_COLUMNS && ok; ++c) {
    const int32_t s = root[c];
    // This is the root's loop to itself, not a child; queuing it would process the root as its own
    // descendant.
    if (s == 0) continue;
    t->f_func[s] = 0;
    t->out_func[s] = t->out_own[s] != kNone ? s : kNone;
    ok = queue->push(queue, s) == 0;
  }
  while (ok && queue->size > 0) {
    const int32_t r = queue->pop(queue);
    for (int c = 0; c < QXLB_TRIE_COLUMNS && ok; ++c) {
      const int32_t s = t->childrens[r][c];
      if (s == kNone) {
        // The failure state is less deep, so breadth-first order has already completed its row.
        // The copied target is not queued here, as it is reached through its own parent.
        t->childrens[r][c] = t->childrens[t->f_func[r]][c];
        continue;
      }
      int32_t f = t->f_func[r];
      while (t->childrens[f][c] == kNone) f = t->f_func[f];
      const int32_t link = t->childrens[f][c];
      t->f_func[s] = link;
      // `link` is less deep than `s`, so its output set is settled. With "she" and "he", the state
      // of "she" links to that of "he", and a search reaching it sees both keywords.
      t->out_link[s] = t->out_func[link];
      t->out_func[s] = t->out_own[s] != kNone ? s : t->out_link[s];
      ok = queue->push(queue, s) == 0;
    }
  }
  free_queue(queue);
  return ok;
}

// The search's rows of the linked machine; false when their offsets would not fit.
bool buildMoves(qxlbTrie* t, uint32_t used) {
  // Row offsets are stored as int32_t, so the highest state times the stride must stay in range.
  if (used > static_cast<uint32_t>(INT32_MAX / QXLB_TRIE_STRIDE)) return false;
  t->moves.assign(static_cast<size_t>(used) * QXLB_TRIE_STRIDE, 0);
  for (uint32_t s = 0; s < used; ++s)
    for (int c = 0; c < QXLB_TRIE_COLUMNS; ++c) {
      const int32_t next = t->childrens[s][c];
      // The stride is even, which leaves bit 0 free for the mark: state 3 with a non-empty output
      // set is stored as 3 * 96 | 1 = 289.
      t->moves[static_cast<size_t>(s) * QXLB_TRIE_STRIDE + c] =
          next * QXLB_TRIE_STRIDE | (t->out_func[next] != kNone ? 1 : 0);
    }
  return true;
}

}  // namespace

QXLBLexicon::~QXLBLexicon() { std::free(dictionary); }

void qxlb_build_lexicon(QXLBLexicon* rule) {
  if (!rule) return;
  std::free(rule->dictionary);
  rule->dictionary = static_cast<QXLBKeywordLexicon*>(std::calloc(QXLB_LEXICON_STEP, sizeof(QXLBKeywordLexicon)));
  rule->capacity = rule->dictionary ? QXLB_LEXICON_STEP : 0;
  rule->keyword_count = 0;
}

int dealloc_lexicon(QXLBLexicon* rule) {
  if (!rule) return -1;
  std::free(rule->dictionary);
  rule->dictionary = nullptr;
  rule->capacity = 0;
  rule->keyword_count = 0;
  return 0;
}

int add_to_lexicon(QXLBLexicon* rule, const char* keyword, uint32_t priority, const char* bt_name,
                   int8_t match_constraint) {
  if (!rule || !keyword) return -1;
  if (!usableKeyword(keyword)) {
    QX_BT_LOG(0, "Error", "Keyword longer than %d characters or with characters outside 32 to 126 not added",
              QXLB_KEYWORD_MAX);
    return -1;
  }
  if (!rule->dictionary) qxlb_build_lexicon(rule);
  if (!rule->dictionary) return -1;
  if (rule->keyword_count == rule->capacity && !growLexicon(rule)) return -1;
  QXLBKeywordLexicon& e = rule->dictionary[rule->keyword_count];
  e.elements_len = static_cast<uint32_t>(std::strlen(keyword));
  e.priority = priority;
  e.match_constraint = match_constraint;
  std::memcpy(e.keyword, keyword, e.elements_len + 1);
  std::snprintf(e.bt_name, sizeof e.bt_name, "%s", bt_name ? bt_name : "");
  QX_BT_LOG(1, "Info", "Keyword '%s' added to the lexicon", e.keyword);
  QX_BT_LOG(2, "Info", "Lexicon entry %u filled", rule->keyword_count);
  ++rule->keyword_count;
  // Each character adds at most one state, so this sum bounds the states besides the root and
  // sizes the first rows.
  rule->all_keyword_len += e.elements_len;
  return 0;
}

int qxlb_init_automaton(qxlbTrie* trie_node, const QXLBLexicon* rule) {
  if (!trie_node) return -1;
  *trie_node = qxlbTrie{};
  const uint64_t states = rule && rule->all_keyword_len ? rule->all_keyword_len : kEmptyLexiconStates;
  try {
    // States are kept as int32_t, with -1 for none, so more rows could not be numbered.
    if (states > static_cast<uint64_t>(INT32_MAX)) throw std::bad_alloc();
    addRows(trie_node, states);
    trie_node->same_next.assign(rule ? rule->keyword_count : 0, kNone);
  } catch (const std::bad_alloc&) {
    QX_LOG("BT_MON", "Error", "Unable to allocate trie_node->childrens, hence returning");
    *trie_node = qxlbTrie{};
    return -1;
  }
  create_match_machine(trie_node, rule);
  return 0;
}

int create_match_machine(qxlbTrie* trie_node, const QXLBLexicon* rule) {
  if (!trie_node || !rule || trie_node->total_states == 0) return -1;
  uint32_t nextState = 1;
  try {
    if (trie_node->same_next.size() < rule->keyword_count) trie_node->same_next.resize(rule->keyword_count, kNone);
    if (!addKeywords(trie_node, rule, &nextState)) throw std::bad_alloc();
    QX_BT_LOG(1, "Info", "Maximum states in automaton = %u", nextState);
    if (!linkStates(trie_node, rule->keyword_count) || !buildMoves(trie_node, nextState)) throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    QX_LOG("BT_MON", "Error", "Unable to allocate memory to children to trie, freeing earlier allocated spaces");
    *trie_node = qxlbTrie{};
    return -1;
  }
  // Set last: while it is 0 the search returns null, so a machine whose build failed matches
  // nothing.
  trie_node->used_states = nextState;
  return static_cast<int>(nextState);
}

// Needs a linked machine: before linking, the root itself can lack a transition and the walk would
// have no end state.
int32_t find_next_state(const qxlbTrie* trie_node, int32_t currentState, unsigned char nextInput) {
  if (!printable(nextInput)) return 0;
  const int c = column(nextInput);
  while (trie_node->childrens[currentState][c] == kNone) currentState = trie_node->f_func[currentState];
  return trie_node->childrens[currentState][c];
}

// In "/shop/cart" (10 characters) the keyword "cart" starts at 6, so it counts for ENDS (4 + 6 =
// 10) and INSIDE, but not for STARTS or WHOLE. INSIDE asks only that something precedes the
// occurrence.
uint8_t check_for_match_constraint(const QXLBLexicon* rule, uint32_t dictionary_idx, long long start_index,
                                   long long in_str_len) {
  const QXLBKeywordLexicon& e = rule->dictionary[dictionary_idx];
  switch (e.match_constraint) {
    case QXLB_MATCH_STARTS: return start_index == 0;
    case QXLB_MATCH_ENDS: return static_cast<long long>(e.elements_len) + start_index == in_str_len;
    case QXLB_MATCH_INSIDE: return start_index >= 1;
    case QXLB_MATCH_WHOLE: return static_cast<long long>(e.elements_len) == in_str_len;
    default: return 0;
  }
}

// The result points into the lexicon's entry, so it is good only until the lexicon grows or is
// released.
const char* search_match_machine(const char* input, const qxlbTrie* trie_node, const QXLBLexicon* rule) {
  if (!input || !trie_node || !rule || trie_node->used_states == 0 || trie_node->moves.empty() || !rule->dictionary)
    return nullptr;
  const long long length = static_cast<long long>(std::strlen(input));
  int32_t best = kNone;
  uint32_t bestPriority = 0;
  const int32_t* moves = trie_node->moves.data();
  // The root's row offset is 0, which leaves just the mark.
  const int32_t root = trie_node->out_func[0] != kNone ? 1 : 0;
  int32_t at = root;  // the current state's row offset and output mark
  for (long long p = 0; p < length; ++p) {
    const auto c = static_cast<unsigned char>(input[p]);
    // Clearing bit 0 gives the row offset: from 289 the character 'A' (column 33) reads moves[288
    // + 33].
    at = printable(c) ? moves[(at & ~1) + column(c)] : root;
    if (!(at & 1)) continue;
    const int32_t state = at / QXLB_TRIE_STRIDE;
    // The counting keyword of highest priority ending here, the later added at equal priority.
    int32_t here = kNone;
    // The outer loop goes through the states whose keywords end at this character, the inner one
    // through the keywords of one such state.
    for (int32_t t = trie_node->out_func[state]; t != kNone; t = trie_node->out_link[t]) {
      for (int32_t k = trie_node->out_own[t]; k != kNone; k = trie_node->same_next[k]) {
        if (static_cast<uint32_t>(k) >= rule->keyword_count) continue;
        const QXLBKeywordLexicon& e = rule->dictionary[k];
        // `p` is the position of the last character: "bc" in "abc" ends at 2 and starts at 2 - 2 +
        // 1 = 1.
        if (!check_for_match_constraint(rule, static_cast<uint32_t>(k), p - e.elements_len + 1, length)) continue;
        const uint32_t hp = here == kNone ? 0 : rule->dictionary[here].priority;
        if (here == kNone || e.priority > hp || (e.priority == hp && k > here)) here = k;
      }
    }
    // Accepting an equal priority lets the later ending win, and starting from 0 lets a keyword of
    // priority 0 count.
    if (here != kNone && rule->dictionary[here].priority >= bestPriority) {
      best = here;
      bestPriority = rule->dictionary[here].priority;
    }
  }
  return best == kNone ? nullptr : rule->dictionary[best].bt_name;
}

// A null machine returns early and leaves the lexicon unreleased.
int dealloc_match_machine(qxlbTrie* trie_node, QXLBLexicon* rule) {
  if (!trie_node) return -1;
  *trie_node = qxlbTrie{};
  if (rule) dealloc_lexicon(rule);
  return 0;
}
