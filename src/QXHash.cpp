#include "QXHash.h"

#include <apr_hash.h>

#include <cstring>
#include <mutex>

#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

namespace {

// What a map of the array stores: the map's own copy of the key, whose
// address is the entry's key, and the caller's value. Entries live in the
// array's pool; removed ones wait on a free list for the next put.
struct ParkedValue {
  int key;
  int* value;
  ParkedValue* nextFree;
};

apr_hash_t* hashArray[QX_HASH_ARRAY_SIZE] = {};
apr_thread_mutex_t* arrayHashMapLock = nullptr;
// Only touched under arrayHashMapLock (and by its one-time creation).
apr_pool_t* arrayPool = nullptr;
std::once_flag arrayOnce;
ParkedValue* freeParked = nullptr;

apr_thread_mutex_t* arrayLock() {
  std::call_once(arrayOnce, [] {
    if (apr_pool_create(&arrayPool, qxlb_base_pool()) != APR_SUCCESS) return;
    apr_thread_mutex_create(&arrayHashMapLock, APR_THREAD_MUTEX_NESTED, arrayPool);
  });
  return arrayHashMapLock;
}

bool validMapType(int hashMapType) { return hashMapType >= 0 && hashMapType < QX_HASH_ARRAY_SIZE; }

ParkedValue* findParked(apr_hash_t* map, int key) {
  return static_cast<ParkedValue*>(apr_hash_get(map, &key, sizeof key));
}

ParkedValue* newParked(int key, int* value) {
  ParkedValue* parked = freeParked;
  if (parked)
    freeParked = parked->nextFree;
  else
    parked = static_cast<ParkedValue*>(apr_palloc(arrayPool, sizeof(ParkedValue)));
  if (parked) *parked = ParkedValue{key, value, nullptr};
  return parked;
}

// Replaces the value of a parked entry, or removes the entry when `value` is null.
void replaceParked(apr_hash_t* map, ParkedValue* parked, int* value) {
  if (value) {
    parked->value = value;
    return;
  }
  apr_hash_set(map, &parked->key, sizeof parked->key, nullptr);
  parked->nextFree = freeParked;
  freeParked = parked;
}

}  // namespace

void updateHashArrayMap(const void* key, int* value, int hashMapType) {
  if (!key || !validMapType(hashMapType)) return;
  int k = 0;
  std::memcpy(&k, key, sizeof k);
  QXMutexGuard guard(arrayLock());
  apr_hash_t*& map = hashArray[hashMapType];
  if (!map) {
    if (!value || !arrayPool) return;
    map = apr_hash_make(arrayPool);
  }
  if (ParkedValue* parked = findParked(map, k)) {
    replaceParked(map, parked, value);
    return;
  }
  if (!value) return;
  ParkedValue* parked = newParked(k, value);
  if (parked) apr_hash_set(map, &parked->key, sizeof parked->key, parked);
}

int* searchAndUpdateArrayHashMap(int hashMapType, int key, int* value) {
  if (!validMapType(hashMapType)) return nullptr;
  QXMutexGuard guard(arrayLock());
  apr_hash_t* map = hashArray[hashMapType];
  if (!map) {
    QX_CTRL_LOG(0, "Error", "HashMap does not exit.");
    return nullptr;
  }
  ParkedValue* parked = findParked(map, key);
  if (!parked) {
    QX_CTRL_LOG(0, "Error", "Key does not exist in hashMap");
    return nullptr;
  }
  int* old = parked->value;
  replaceParked(map, parked, value);
  return old;
}

extern "C" QX_EXPORT char hashMapPutIntKey_c(int hashMapType, int key, int* value) {
  updateHashArrayMap(&key, value, hashMapType);
  return 0;
}

extern "C" QX_EXPORT int* hashMapGetAndRemoveIntKey_c(int hashMapType, int key) {
  return searchAndUpdateArrayHashMap(hashMapType, key, nullptr);
}
