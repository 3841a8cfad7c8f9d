// The map from BT name to BTObject used by the BT registry: looked up without
// a lock on every traced request, written only under the registry's lock.
//
// Open addressing over a power-of-two table that is never more than half
// full. An entry, once published, keeps its key for the life of the table;
// its object pointer may be replaced. Growing builds a larger table and
// publishes it; the smaller one stays readable (chained behind the new one)
// until the whole map is detached and released after its readers have left.
#pragma once

#include <atomic>
#include <cstdint>

#include "bt/QXBTRegistryRecord.h"

struct BTObject;

struct BTObjectMapSlot {
  std::atomic<const char*> key;  // heap copy owned by the map; published last
  uint64_t hash;
  std::atomic<BTObject*> value;
};

struct BTObjectMapTable {
  uint32_t mask;  // capacity - 1
  uint32_t used;
  BTObjectMapTable* replaced;  // the smaller table this one grew from
  BTObjectMapSlot* slots;
};

// 64-bit FNV-1a of a BT name.
uint64_t bt_name_hash(const char* name);

// The object stored under `name`, or null. No lock; the caller is inside a
// read section or holds the map owner's lock.
BTObject* bt_obj_map_find(const BTObjectMap* map, const char* name);

// Stores `obj` under a heap copy of `name`, or replaces the object of a
// present name (keeping its key). Caller holds the map owner's lock.
// 0, or -1 when memory is short (the map is unchanged).
int bt_obj_map_put(BTObjectMap* map, const char* name, BTObject* obj);

// Calls fn for every entry. Caller holds the map owner's lock.
void bt_obj_map_for_each(const BTObjectMap* map, void (*fn)(const char* name, BTObject* obj, void* ctx), void* ctx);

// Empties the map and returns its tables for a later bt_obj_map_release
// (through qxbt_retire while readers may still use them). Caller holds the
// map owner's lock.
BTObjectMapTable* bt_obj_map_detach(BTObjectMap* map);

// Releases detached tables and their keys (not the objects). Takes a
// BTObjectMapTable* so that it can serve as a retire callback.
void bt_obj_map_release(void* tables);
