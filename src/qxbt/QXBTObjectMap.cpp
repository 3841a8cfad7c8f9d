#include "qxbt/QXBTObjectMap.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kFirstCapacity = 64;

BTObjectMapTable* newTable(uint32_t capacity) {
  auto* t = new (std::nothrow) BTObjectMapTable{capacity - 1, 0, nullptr, nullptr};
  if (!t) return nullptr;
  t->slots = new (std::nothrow) BTObjectMapSlot[capacity]();
  if (!t->slots) {
    delete t;
    return nullptr;
  }
  return t;
}

// The slot that holds `name` (*found set), or the empty slot where it would go.
BTObjectMapSlot* probe(const BTObjectMapTable* t, const char* name, uint64_t h, bool* found) {
  for (uint32_t i = static_cast<uint32_t>(h) & t->mask;; i = (i + 1) & t->mask) {
    BTObjectMapSlot* s = &t->slots[i];
    const char* k = s->key.load(std::memory_order_acquire);
    if (!k) {
      *found = false;
      return s;
    }
    if (s->hash == h && std::strcmp(k, name) == 0) {
      *found = true;
      return s;
    }
  }
}

// A table of twice the capacity holding every entry of `t`; published by the caller.
BTObjectMapTable* grownCopy(const BTObjectMapTable* t) {
  BTObjectMapTable* bigger = newTable((t->mask + 1) * 2);
  if (!bigger) return nullptr;
  for (uint32_t i = 0; i <= t->mask; ++i) {
    const BTObjectMapSlot& from = t->slots[i];
    const char* k = from.key.load(std::memory_order_relaxed);
    if (!k) continue;
    bool present = false;
    BTObjectMapSlot* to = probe(bigger, k, from.hash, &present);
    to->hash = from.hash;
    to->value.store(from.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to->key.store(k, std::memory_order_relaxed);
  }
  bigger->used = t->used;
  bigger->replaced = const_cast<BTObjectMapTable*>(t);
  return bigger;
}

}  // namespace

uint64_t bt_name_hash(const char* name) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h ^= *p;
    h *= 1099511628211ull;
  }
  return h;
}

BTObject* bt_obj_map_find(const BTObjectMap* map, const char* name) {
  if (!map || !name) return nullptr;
  const BTObjectMapTable* t = map->hash.load(std::memory_order_seq_cst);
  if (!t) return nullptr;
  bool found = false;
  const BTObjectMapSlot* s = probe(t, name, bt_name_hash(name), &found);
  return found ? s->value.load(std::memory_order_acquire) : nullptr;
}

int bt_obj_map_put(BTObjectMap* map, const char* name, BTObject* obj) {
  if (!map || !name) return -1;
  BTObjectMapTable* t = map->hash.load(std::memory_order_relaxed);
  if (!t) {
    t = newTable(kFirstCapacity);
    if (!t) return -1;
    map->hash.store(t, std::memory_order_seq_cst);
  }
  const uint64_t h = bt_name_hash(name);
  bool found = false;
  BTObjectMapSlot* s = probe(t, name, h, &found);
  if (found) {
    s->value.store(obj, std::memory_order_release);
    return 0;
  }
  char* key = strdup(name);
  if (!key) return -1;
  if ((t->used + 1) * 2 > t->mask + 1) {
    BTObjectMapTable* bigger = grownCopy(t);
    if (!bigger) {
      std::free(key);
      return -1;
    }
    map->hash.store(bigger, std::memory_order_seq_cst);
    t = bigger;
    s = probe(t, name, h, &found);
  }
  s->hash = h;
  s->value.store(obj, std::memory_order_relaxed);
  s->key.store(key, std::memory_order_release);
  ++t->used;
  return 0;
}

void bt_obj_map_for_each(const BTObjectMap* map, void (*fn)(const char* name, BTObject* obj, void* ctx),
                         void* ctx) {
  const BTObjectMapTable* t = map ? map->hash.load(std::memory_order_acquire) : nullptr;
  if (!t || !fn) return;
  for (uint32_t i = 0; i <= t->mask; ++i) {
    const char* k = t->slots[i].key.load(std::memory_order_acquire);
    if (k) fn(k, t->slots[i].value.load(std::memory_order_acquire), ctx);
  }
}

BTObjectMapTable* bt_obj_map_detach(BTObjectMap* map) {
  return map ? map->hash.exchange(nullptr, std::memory_order_seq_cst) : nullptr;
}

void bt_obj_map_release(void* tables) {
  auto* t = static_cast<BTObjectMapTable*>(tables);
  if (!t) return;
  // The newest table holds every key; the older ones share them.
  for (uint32_t i = 0; i <= t->mask; ++i) std::free(const_cast<char*>(t->slots[i].key.load(std::memory_order_relaxed)));
  while (t) {
    BTObjectMapTable* older = t->replaced;
    delete[] t->slots;
    delete t;
    t = older;
  }
}
