#include "QXTextIdCopies.h"

#include <atomic>

namespace {

void drop(QXTextIdCopies& c) {
  c.known.clear();
  c.bytes = 0;
  c.hasLast = false;
}

void rememberLast(QXTextIdCopies& c, std::string_view text, int id) {
  if (text.size() > QX_TEXT_ID_COPIES_LAST_MAX) return;
  try {
    c.last.assign(text);
  } catch (...) {
    c.hasLast = false;
    return;
  }
  c.lastId = id;
  c.hasLast = true;
}

}  // namespace

unsigned long long qxTextIdCopiesNewGeneration() {
  static std::atomic<unsigned long long> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void qxTextIdCopiesFollow(QXTextIdCopies& c, const void* map, unsigned long long generation) {
  if (c.map == map && c.generation == generation) return;
  drop(c);
  c.map = map;
  c.generation = generation;
}

bool qxTextIdCopiesFind(QXTextIdCopies& c, std::string_view text, int* id) {
  if (c.hasLast && c.last == text) {
    *id = c.lastId;
    return true;
  }
  auto hit = c.known.find(text);
  if (hit == c.known.end()) return false;
  *id = hit->second;
  rememberLast(c, text, *id);
  return true;
}

void qxTextIdCopiesKeep(QXTextIdCopies& c, std::string_view text, int id) {
  if (c.known.size() >= QX_TEXT_ID_COPIES_MAX_TEXTS || c.bytes + text.size() > QX_TEXT_ID_COPIES_MAX_BYTES) drop(c);
  try {
    c.known.emplace(text, id);
  } catch (...) {
    return;
  }
  c.bytes += text.size();
  rememberLast(c, text, id);
}
