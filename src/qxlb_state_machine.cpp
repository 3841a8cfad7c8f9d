#include "qxlb_state_machine.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kDeltaStates = 128;
constexpr int kHeaderKeySize = 1024;  // key "<id>:<pattern>", at most 1,023 characters

// Read access to one table during a lookup.
struct Table {
  const qxlbStateMachine* sm;
  int at(int column, int state) const { return sm->state_machine[column][state]; }
  int next(unsigned char c, int state) const { return at(c, state); }
  int method(int s) const { return at(QX_SM_METHOD_COLUMN, s); }
  int prefix(int s) const { return at(QX_SM_PREFIX_COLUMN, s); }
  int exact(int s) const { return at(QX_SM_EXACT_COLUMN, s); }
  bool wildcard(int s) const { return at(QX_SM_WILDCARD_COLUMN, s) != 0; }
};

void releaseColumns(qxlbStateMachine* sm) {
  for (int32_t*& column : sm->state_machine) {
    std::free(column);
    column = nullptr;
  }
  sm->max_state = 0;
  sm->state_count = 0;
}

int setUp(qxlbStateMachine* sm, int size) {
  if (!sm) return -1;
  std::memset(sm, 0, sizeof *sm);
  const int states = size > 0 ? size : QX_SM_DEFAULT_STATES;
  for (int32_t*& column : sm->state_machine) {
    column = static_cast<int32_t*>(std::calloc(static_cast<size_t>(states), sizeof(int32_t)));
    if (!column) {
      releaseColumns(sm);
      return -1;
    }
  }
  sm->max_state = states;
  sm->state_count = 1;
  sm->delta_state = kDeltaStates;
  return 0;
}

// Enlarges every column; on failure the columns grown so far keep their old
// entries and max_state stays, so the table is still usable.
int grow(qxlbStateMachine* sm, long long total_len) {
  long long wanted = static_cast<long long>(sm->max_state) + sm->delta_state;
  if (total_len > sm->delta_state) wanted += total_len;
  if (wanted > (1LL << 30)) return -1;
  const int states = static_cast<int>(wanted);
  for (int32_t*& column : sm->state_machine) {
    auto* grown = static_cast<int32_t*>(std::realloc(column, static_cast<size_t>(states) * sizeof(int32_t)));
    if (!grown) return -1;
    std::memset(grown + sm->max_state, 0, static_cast<size_t>(states - sm->max_state) * sizeof(int32_t));
    column = grown;
  }
  sm->max_state = states;
  return 0;
}

// The state reached from `s` by `c`, created when missing.
int follow(qxlbStateMachine* sm, unsigned char c, int s) {
  int32_t& to = sm->state_machine[c][s];
  if (to == 0) to = sm->state_count++;
  return to;
}

void markEnd(qxlbStateMachine* sm, int s, int id, int match_type) {
  sm->state_machine[match_type == 0 ? QX_SM_EXACT_COLUMN : QX_SM_PREFIX_COLUMN][s] = id;
}

// Walks `text` from `s` without wildcards; -1 at a character that is not printable.
int walk(qxlbStateMachine* sm, const char* text, int len, int s) {
  for (int i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_printable(c)) return -1;
    s = follow(sm, c, s);
  }
  return s;
}

bool usable(const qxlbStateMachine* sm) { return sm && sm->max_state > 0; }

// ---- Lookup ----

struct Lookup {
  Table t;
  const char* method;
  int method_len;
  int lastTxID = -1;
  int type = 0;  // 1 after the first mismatch: exact ids no longer count at method and parameter ends

  int endId(int s) const {
    if (t.exact(s) && type == 0) return t.exact(s);
    if (t.prefix(s)) return t.prefix(s);
    return 0;
  }

  int matchMethod(int s) const {
    if (!method || method_len <= 0) return lastTxID;
    for (int i = 0; i < method_len; ++i) {
      const auto c = static_cast<unsigned char>(method[i]);
      if (!is_printable(c)) return -1;
      s = t.next(c, s);
      if (s == 0) return lastTxID;
    }
    const int id = endId(s);
    return id ? id : lastTxID;
  }

  // The id a parameter pattern ending at `s` gives, or 0 to go on.
  int paramEnd(int s) {
    if (t.method(s)) {
      lastTxID = matchMethod(s);
      if (lastTxID != -1) return lastTxID;
    }
    return endId(s);
  }

  int matchSingleParameter(const char* params, int param_len, int urlMatchState) {
    int next_state = urlMatchState;
    int endOfParamNameState = 0;
    for (int k = 0; k < param_len; ++k) {
      const auto c = static_cast<unsigned char>(params[k]);
      if (!is_printable(c)) return -1;
      const int v = t.next(c, next_state);
      if (v != 0) {
        // A parameter pattern starts only at the beginning of the query string or after "&".
        if (k != 0 && params[k - 1] != '&' && next_state == urlMatchState) continue;
        const bool last = k == param_len - 1;
        if (!last && params[k + 1] == '=') endOfParamNameState = v;
        if (last || params[k + 1] == '&') {
          if (int id = paramEnd(v)) return id;
        }
        next_state = v;
        continue;
      }
      if (endOfParamNameState) {
        if (int id = paramEnd(endOfParamNameState)) return id;
      }
      next_state = urlMatchState;
    }
    return lastTxID;
  }

  int methodFallback(int r, int v) const { return r == -1 && t.method(v) ? matchMethod(v) : r; }

  int urlOnlyFallback(int r, int s) const {
    if (r != -1) return r;
    const int id = endId(s);
    return id ? id : -1;
  }
};

}  // namespace

int qxlb_state_machine_init(qxlbStateMachine* sm, int size) { return setUp(sm, size); }
int qxlb_state_machine_init_for_header(qxlbStateMachineforHeader* sm, int size) { return setUp(sm, size); }

int qxlb_state_machine_free(qxlbStateMachine* sm) {
  if (!sm) return -1;
  releaseColumns(sm);
  return 0;
}
int qxlb_state_machine_free_for_header(qxlbStateMachineforHeader* sm) { return qxlb_state_machine_free(sm); }

int qxlb_state_machine_add(qxlbStateMachine* sm, const char* entry, int len, const char* httpMethod, int method_len,
                           int id, int match_type, int patternMode) {
  if (!usable(sm) || !entry || len <= 0 || id == 0) return -1;
  if (!httpMethod || method_len < 0) method_len = 0;
  const long long total = static_cast<long long>(len) + method_len;
  if (sm->state_count + total >= sm->max_state && grow(sm, total) != 0) return -1;
  const bool urlEnds = patternMode == 0 || patternMode == 1;
  int s = 0;
  for (int i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(entry[i]);
    if (!is_printable(c)) return -1;
    if (c == '*') {
      if (i == len - 1) {
        if (urlEnds) {
          sm->state_machine[QX_SM_EXACT_COLUMN][s] = id;
          if (match_type == 1) sm->state_machine[QX_SM_PREFIX_COLUMN][s] = id;
        }
        break;
      }
      sm->state_machine[QX_SM_WILDCARD_COLUMN][s] = 1;
      c = static_cast<unsigned char>(entry[++i]);  // a second "*" right after is an ordinary character
      if (!is_printable(c)) return -1;
    }
    s = follow(sm, c, s);
    if (i == len - 1 && urlEnds) markEnd(sm, s, id, match_type);
  }
  if (urlEnds) return 0;
  sm->state_machine[QX_SM_METHOD_COLUMN][s] = 1;
  if (method_len == 0) return 0;
  s = walk(sm, httpMethod, method_len, s);
  if (s < 0) return -1;
  markEnd(sm, s, id, match_type);
  return 0;
}

int qxlb_state_machine_add_for_header(qxlbStateMachineforHeader* sm, const char* buffer, int len, int id,
                                      int match_type) {
  if (!usable(sm) || !buffer || len <= 0 || id == 0) return -1;
  char key[kHeaderKeySize];
  auto [end, ec] = std::to_chars(key, key + sizeof key, id);
  if (ec != std::errc()) return -1;
  *end++ = QX_SM_HEADER_KEY_SEPARATOR;
  const int room = static_cast<int>(key + sizeof key - 1 - end);
  const int n = len < room ? len : room;
  std::memcpy(end, buffer, static_cast<size_t>(n));
  const int key_len = static_cast<int>(end - key) + n;
  if (key_len + sm->state_count + 1 > sm->max_state && grow(sm, key_len) != 0) return -1;
  const int s = walk(sm, key, key_len, 0);
  if (s < 0) return -1;
  markEnd(sm, s, id, match_type);
  return 0;
}

int qxlb_state_machine_get(const qxlbStateMachine* sm, const char* entry, int len, const char* parameters,
                           int param_len, const char* httpMethod, int method_len) {
  if (!usable(sm) || !entry || len <= 0) return 1;
  if (!parameters || param_len <= 0) parameters = nullptr;
  Lookup m{Table{sm}, httpMethod, httpMethod ? method_len : 0};
  const Table& t = m.t;
  int next_state = 0;
  int skipIDx = 0;
  int matchedAfterSkip = 0;
  for (int i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(entry[i]);
    if (!is_printable(c)) return -1;
    const int v = t.next(c, next_state);
    const bool last = i == len - 1;
    if (v != 0 && last) {
      if (t.wildcard(v) && parameters)
        return m.urlOnlyFallback(m.methodFallback(m.matchSingleParameter(parameters, param_len, v), v), v);
      if (t.method(v)) return m.urlOnlyFallback(m.matchMethod(v), v);
      if (t.exact(v)) return t.exact(v);
      if (t.prefix(v)) return t.prefix(v);
      return m.lastTxID;
    }
    if (v != 0) {
      if (t.prefix(v)) m.lastTxID = t.prefix(v);
      if (skipIDx) ++matchedAfterSkip;
      next_state = v;
      if (t.wildcard(v)) skipIDx = v;
      continue;
    }
    m.type = 1;
    if (!t.wildcard(next_state) && skipIDx == 0)
      return t.method(next_state) ? m.urlOnlyFallback(m.matchMethod(next_state), next_state) : m.lastTxID;
    if (t.wildcard(next_state)) skipIDx = next_state;
    if (skipIDx != next_state) i -= matchedAfterSkip;
    matchedAfterSkip = 0;
    next_state = skipIDx;
    if (i == len - 1)
      return parameters ? m.urlOnlyFallback(m.matchSingleParameter(parameters, param_len, next_state), next_state)
                        : m.lastTxID;
  }
  return m.lastTxID;
}

int qxlb_state_machine_get_for_header(const qxlbStateMachineforHeader* sm, const char* header, int len, int id) {
  if (!usable(sm)) return id;
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits - 1, id);
  *end++ = QX_SM_HEADER_KEY_SEPARATOR;
  const Table t{sm};
  int s = 0;
  for (const char* d = digits; d < end; ++d) {
    s = t.next(static_cast<unsigned char>(*d), s);
    if (s == 0) return id;  // no header pattern for this BT
  }
  if (!header || len <= 0) return -1;
  for (int i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(header[i]);
    if (!is_printable(c)) return -1;
    s = t.next(c, s);
    if (s == 0) return -1;
  }
  if (t.exact(s)) return t.exact(s);
  if (t.prefix(s)) return t.prefix(s);
  return -1;
}
