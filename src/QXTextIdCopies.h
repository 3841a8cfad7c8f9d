// A thread's copies of what a shared text map gave (ids), so that a known text
// is answered without the map's lock. The copies follow one map and one of its
// generations (the map moves its generation on when its ids change meaning):
// they are dropped when either changes, and when they reach their bound in
// texts or in bytes. Each kind of copies has its own bounds: how many texts,
// how many bytes of them, how long a text may be to be copied at all, and
// whether the last text answered is checked first (for a thread that often
// meets the same texts again in turn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qxlb_same_bytes.h"

constexpr size_t QX_TEXT_ID_COPIES_MAX_TEXTS = 4096;
constexpr size_t QX_TEXT_ID_COPIES_MAX_BYTES = 64 * 1024;
// Longer texts are not kept as the last one.
constexpr size_t QX_TEXT_ID_COPIES_LAST_MAX = 256;

template <class Value, size_t MaxTexts, size_t MaxBytes, size_t MaxTextLength, bool LastFirst>
struct QXTextCopies {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const void* map = nullptr;
  unsigned long long generation = 0;
  size_t bytes = 0;  // of the texts in `known`
  std::unordered_map<std::string, Value, Hash, std::equal_to<>> known;
  std::string last;
  bool hasLast = false;
  Value lastValue{};
};

// The copies of the exception id maps: every text, bounded by count and bytes, the last one first.
using QXTextIdCopies =
    QXTextCopies<int, QX_TEXT_ID_COPIES_MAX_TEXTS, QX_TEXT_ID_COPIES_MAX_BYTES, SIZE_MAX, true>;

// A generation no map of the process had: a map made where an old one was is never taken for it.
unsigned long long qxTextIdCopiesNewGeneration();

namespace qx_text_copies_detail {

template <class C>
void drop(C& c) {
  c.known.clear();
  c.bytes = 0;
  c.hasLast = false;
}

template <class C, class Value>
void rememberLast(C& c, std::string_view text, const Value& value) {
  if (text.size() > QX_TEXT_ID_COPIES_LAST_MAX) return;
  try {
    c.last.assign(text);
  } catch (...) {
    c.hasLast = false;
    return;
  }
  c.lastValue = value;
  c.hasLast = true;
}

template <class C>
[[gnu::noinline]] void follow(C& c, const void* map, unsigned long long generation) {
  drop(c);
  c.map = map;
  c.generation = generation;
}

template <bool RememberLast, class C, class Value>
[[gnu::noinline]] bool findKnown(C& c, std::string_view text, Value* value) {
  auto hit = c.known.find(text);
  if (hit == c.known.end()) return false;
  *value = hit->second;
  if constexpr (RememberLast) rememberLast(c, text, *value);
  return true;
}

}  // namespace qx_text_copies_detail

// Makes `c` the copies of `map` at `generation`, dropping what it held of another.
template <class V, size_t T, size_t B, size_t L, bool F>
inline void qxTextIdCopiesFollow(QXTextCopies<V, T, B, L, F>& c, const void* map, unsigned long long generation) {
  if (c.map != map || c.generation != generation) qx_text_copies_detail::follow(c, map, generation);
}

// True with the value when `text` is copied. The last text is checked in line, the others in the map.
template <class V, size_t T, size_t B, size_t L, bool F>
inline bool qxTextIdCopiesFind(QXTextCopies<V, T, B, L, F>& c, std::string_view text, V* value) {
  if constexpr (F) {
    if (c.hasLast && c.last.size() == text.size() && qxSameBytes(c.last.data(), text.data(), text.size())) {
      *value = c.lastValue;
      return true;
    }
  }
  return qx_text_copies_detail::findKnown<F>(c, text, value);
}

// Copies the value of `text`, dropping the other copies first when they are at their bound.
template <class V, size_t T, size_t B, size_t L, bool F>
void qxTextIdCopiesKeep(QXTextCopies<V, T, B, L, F>& c, std::string_view text, const V& value) {
  if (text.size() > L) return;
  if (c.known.size() >= T || c.bytes + text.size() > B) qx_text_copies_detail::drop(c);
  try {
    c.known.emplace(text, value);
  } catch (...) {
    return;
  }
  c.bytes += text.size();
  if constexpr (F) qx_text_copies_detail::rememberLast(c, text, value);
}
