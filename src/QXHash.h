// Ten integer-keyed maps behind one lock, for the language agent to park a
// pointer under a number and take it back (hashMapPutIntKey_c and
// hashMapGetAndRemoveIntKey_c, exported: declared in qxcore.h). Map types are
// 0-9; any other type is refused. A map keeps its own copy of each key; the
// values are the caller's.
#pragma once

#include "qxcore.h"

constexpr int QX_HASH_ARRAY_SIZE = 10;

// Sets the entry of the 4-byte key at `key` in map `hashMapType` to `value`
// (making the map on first use), or removes it when `value` is null. Under
// arrayHashMapLock.
void updateHashArrayMap(const void* key, int* value, int hashMapType);

// Under arrayHashMapLock: the value stored under `key` in map `hashMapType`,
// which is then replaced by `value` (removed when `value` is null). Null,
// with an error line, when the map or the key does not exist.
int* searchAndUpdateArrayHashMap(int hashMapType, int key, int* value);
