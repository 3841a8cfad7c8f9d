#include "qxlb_hashMapMethod.h"

#include <apr_general.h>

#include <mutex>

namespace {

std::once_flag baseOnce;
apr_pool_t* basePool = nullptr;

// One re-entrant writer lock per key family, created together exactly once.
std::once_flag locksOnce;
apr_pool_t* lockPool = nullptr;
apr_thread_mutex_t* modify_hashmap_lock = nullptr;
apr_thread_mutex_t* modify_int_hashmap_lock = nullptr;
apr_thread_mutex_t* modify_u16_hashmap_lock = nullptr;
apr_thread_mutex_t* modify_mscore_hashmap_lock = nullptr;

void createFamilyLocks() {
  if (apr_pool_create(&lockPool, qxlb_base_pool()) != APR_SUCCESS) return;
  apr_thread_mutex_create(&modify_hashmap_lock, APR_THREAD_MUTEX_NESTED, lockPool);
  apr_thread_mutex_create(&modify_int_hashmap_lock, APR_THREAD_MUTEX_NESTED, lockPool);
  apr_thread_mutex_create(&modify_u16_hashmap_lock, APR_THREAD_MUTEX_NESTED, lockPool);
  apr_thread_mutex_create(&modify_mscore_hashmap_lock, APR_THREAD_MUTEX_NESTED, lockPool);
}

apr_thread_mutex_t* familyLock(apr_thread_mutex_t** lock) {
  std::call_once(locksOnce, createFamilyLocks);
  return *lock;
}

void setEntry(apr_thread_mutex_t* lock, apr_hash_t* ht, const void* key, apr_ssize_t klen, const void* value) {
  if (!ht || !key) return;
  QXMutexGuard guard(lock);
  apr_hash_set(ht, key, klen, value);
}

void* getEntry(apr_hash_t* ht, const void* key, apr_ssize_t klen) {
  if (!ht || !key) return nullptr;
  return apr_hash_get(ht, key, klen);
}

}  // namespace

apr_pool_t* qxlb_base_pool() {
  std::call_once(baseOnce, [] {
    apr_initialize();
    apr_pool_create(&basePool, nullptr);
  });
  return basePool;
}

apr_hash_t* create_hashmap(apr_pool_t* mp) {
  apr_pool_t* mapPool = nullptr;
  if (apr_pool_create(&mapPool, mp ? mp : qxlb_base_pool()) != APR_SUCCESS) return nullptr;
  return apr_hash_make(mapPool);
}

void modify_hashmap(const void* key, const void* value, apr_hash_t* ht) {
  setEntry(familyLock(&modify_hashmap_lock), ht, key, APR_HASH_KEY_STRING, value);
}

void modify_int_hashmap(const int* key, time_t* value, apr_hash_t* ht) {
  setEntry(familyLock(&modify_int_hashmap_lock), ht, key, sizeof(int), value);
}

void modify_uint16_hashmap(const apr_port_t* key, const void* value, apr_hash_t* ht) {
  setEntry(familyLock(&modify_u16_hashmap_lock), ht, key, sizeof(apr_port_t), value);
}

extern "C" QX_EXPORT void modify_hashmap_for_mscorlib(const void* key, const void* value, apr_hash_t* ht) {
  setEntry(familyLock(&modify_mscore_hashmap_lock), ht, key, APR_HASH_KEY_STRING, value);
}

void* search_hashmap(const void* s1, apr_hash_t* ht) { return getEntry(ht, s1, APR_HASH_KEY_STRING); }

time_t* search_int_hashmap(const int* s1, apr_hash_t* ht) {
  return static_cast<time_t*>(getEntry(ht, s1, sizeof(int)));
}

void* search_uint16_hashmap(const apr_port_t* s1, apr_hash_t* ht) { return getEntry(ht, s1, sizeof(apr_port_t)); }

void iterate_hashtable_and_free_hashmap(apr_hash_t* ht) {
  if (ht) apr_hash_clear(ht);
}
