// A thread's copies of the ids a shared text map gave, so that a known text is
// answered without the map's lock. The copies follow one map and one of its
// generations (the map moves its generation on when its ids change meaning):
// they are dropped when either changes, and when they reach their bound in
// texts or in bytes. The last text answered is checked first, since a thread
// often meets the same texts again in turn.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

constexpr size_t QX_TEXT_ID_COPIES_MAX_TEXTS = 4096;
constexpr size_t QX_TEXT_ID_COPIES_MAX_BYTES = 64 * 1024;
// Longer texts are not kept as the last one.
constexpr size_t QX_TEXT_ID_COPIES_LAST_MAX = 256;

struct QXTextIdCopies {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const void* map = nullptr;
  unsigned long long generation = 0;
  size_t bytes = 0;  // of the texts in `known`
  std::unordered_map<std::string, int, Hash, std::equal_to<>> known;
  std::string last;
  bool hasLast = false;
  int lastId = 0;
};

// A generation no map of the process had: a map made where an old one was is never taken for it.
unsigned long long qxTextIdCopiesNewGeneration();
// Makes `c` the copies of `map` at `generation`, dropping what it held of another.
void qxTextIdCopiesFollow(QXTextIdCopies& c, const void* map, unsigned long long generation);
// True with the id when `text` is copied.
bool qxTextIdCopiesFind(QXTextIdCopies& c, std::string_view text, int* id);
// Copies the id of `text`, dropping the other copies first when they are at their bound.
void qxTextIdCopiesKeep(QXTextIdCopies& c, std::string_view text, int id);
