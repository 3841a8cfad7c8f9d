// A small open-addressing table keyed by a non-negative int (a dense counter
// index), for the BT counters of a monitor data model and the tag aggregates
// of a report. It holds only the keys put into it, so its size follows what
// its owner used, never the number of keys in existence. Zero-filled memory is
// an empty table; its slots are heap memory of its own.
#pragma once

#include <cstdint>
#include <cstdlib>

template <class V>
struct QXIndexTable {
  struct Slot {
    int key;  // -1: free
    V value;
  };
  Slot* slots;
  int capacity;  // a power of two, or 0 before the first key
  int count;
};

namespace qxindex_detail {

inline unsigned slotOf(int key, int capacity) {
  return (static_cast<uint32_t>(key) * 2654435761u) & static_cast<uint32_t>(capacity - 1);
}

template <class V>
typename QXIndexTable<V>::Slot* newSlots(int capacity) {
  using Slot = typename QXIndexTable<V>::Slot;
  auto* slots = static_cast<Slot*>(std::malloc(sizeof(Slot) * static_cast<size_t>(capacity)));
  if (!slots) return nullptr;
  for (int i = 0; i < capacity; ++i) slots[i] = Slot{-1, V{}};
  return slots;
}

template <class V>
void place(typename QXIndexTable<V>::Slot* slots, int capacity, int key, V value) {
  for (unsigned at = slotOf(key, capacity);; at = (at + 1) & static_cast<unsigned>(capacity - 1))
    if (slots[at].key < 0) {
      slots[at] = {key, value};
      return;
    }
}

// Room for one more key at a load of at most one half; false when memory is short.
template <class V>
bool reserveOneMore(QXIndexTable<V>& t) {
  if (2 * (t.count + 1) <= t.capacity) return true;
  if (t.capacity > (1 << 29)) return false;
  const int capacity = t.capacity > 0 ? 2 * t.capacity : 8;
  auto* slots = newSlots<V>(capacity);
  if (!slots) return false;
  for (int i = 0; i < t.capacity; ++i)
    if (t.slots[i].key >= 0) place<V>(slots, capacity, t.slots[i].key, t.slots[i].value);
  std::free(t.slots);
  t.slots = slots;
  t.capacity = capacity;
  return true;
}

}  // namespace qxindex_detail

// The value filed under `key`, or null.
template <class V>
V* qxIndexFind(QXIndexTable<V>& t, int key) {
  if (key < 0 || t.capacity == 0) return nullptr;
  for (unsigned at = qxindex_detail::slotOf(key, t.capacity);; at = (at + 1) & static_cast<unsigned>(t.capacity - 1)) {
    if (t.slots[at].key == key) return &t.slots[at].value;
    if (t.slots[at].key < 0) return nullptr;
  }
}

// The value filed under `key`, filed with `initial` when absent; null when memory is short or the key
// is negative. The address stays valid until the next insertion.
template <class V>
V* qxIndexFindOrAdd(QXIndexTable<V>& t, int key, V initial, bool* added = nullptr) {
  if (added) *added = false;
  if (key < 0) return nullptr;
  if (V* found = qxIndexFind(t, key)) return found;
  if (!qxindex_detail::reserveOneMore(t)) return nullptr;
  qxindex_detail::place<V>(t.slots, t.capacity, key, initial);
  ++t.count;
  if (added) *added = true;
  return qxIndexFind(t, key);
}

// Calls fn(key, value&) for every key, in slot order.
template <class V, class Fn>
void qxIndexForEach(QXIndexTable<V>& t, Fn fn) {
  for (int i = 0; i < t.capacity; ++i)
    if (t.slots[i].key >= 0) fn(t.slots[i].key, t.slots[i].value);
}

namespace qxindex_detail {

// Frees slot `hole` and moves later keys of its probe run back, so that no search stops short.
template <class V>
void eraseAt(QXIndexTable<V>& t, unsigned hole) {
  const unsigned mask = static_cast<unsigned>(t.capacity - 1);
  for (unsigned next = hole;;) {
    t.slots[hole].key = -1;
    for (;;) {
      next = (next + 1) & mask;
      if (t.slots[next].key < 0) return;
      const unsigned home = slotOf(t.slots[next].key, t.capacity);
      // The key at `next` may fill the hole unless its home lies cyclically in (hole, next].
      const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (!stays) break;
    }
    t.slots[hole] = t.slots[next];
    hole = next;
  }
}

}  // namespace qxindex_detail

// Keeps the keys for which keep(key, const value&) is true; the others leave the table. `keep` may be
// asked more than once about a key that stays.
template <class V, class Keep>
void qxIndexRetain(QXIndexTable<V>& t, Keep keep) {
  for (int i = 0; i < t.capacity;) {
    if (t.slots[i].key < 0 || keep(t.slots[i].key, static_cast<const V&>(t.slots[i].value))) {
      ++i;
      continue;
    }
    // A later key may move into slot i: it is looked at again.
    qxindex_detail::eraseAt(t, static_cast<unsigned>(i));
    --t.count;
  }
}

// Empties the table, keeping its slots for the next keys.
template <class V>
void qxIndexClear(QXIndexTable<V>& t) {
  for (int i = 0; i < t.capacity; ++i) t.slots[i].key = -1;
  t.count = 0;
}

// Releases the slots; the table is empty and holds no memory afterwards.
template <class V>
void qxIndexRelease(QXIndexTable<V>& t) {
  std::free(t.slots);
  t.slots = nullptr;
  t.capacity = 0;
  t.count = 0;
}
