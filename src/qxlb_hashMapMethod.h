// Locked wrappers around APR hash maps. A map stores the caller's key and
// value pointers themselves: whoever inserts an entry keeps both alive until
// the entry is removed or the map is cleared, and frees them.
//
// Writers of one key family (text, 4-byte int, 2-byte port, and the text
// family changed through modify_hashmap_for_mscorlib) are serialised by one
// process-wide re-entrant lock per family. Lookups take no lock: a map read
// while another thread writes it needs its owner's lock around both.
#pragma once

#include <apr_hash.h>
#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <ctime>

#include "qxcore.h"

// Holds an APR mutex for the lifetime of the guard; a null mutex is ignored.
struct QXMutexGuard {
  apr_thread_mutex_t* m;
  explicit QXMutexGuard(apr_thread_mutex_t* mutex) : m(mutex) {
    if (m) apr_thread_mutex_lock(m);
  }
  ~QXMutexGuard() {
    if (m) apr_thread_mutex_unlock(m);
  }
  QXMutexGuard(const QXMutexGuard&) = delete;
  QXMutexGuard& operator=(const QXMutexGuard&) = delete;
};

// Creates the nested mutex `*m` in `pool` unless it exists.
inline void qxEnsureNestedMutex(apr_thread_mutex_t** m, apr_pool_t* pool) {
  if (!*m && pool) apr_thread_mutex_create(m, APR_THREAD_MUTEX_NESTED, pool);
}

// Process-wide pool of the base library (a child of APR's global pool, alive
// until exit); only its children are handed out, so it is never allocated
// from concurrently.
apr_pool_t* qxlb_base_pool();

// A new empty map in a pool of its own, a child of `mp`, so that writers of
// maps of different families never allocate from one pool at once. Null on
// failure.
apr_hash_t* create_hashmap(apr_pool_t* mp);

// Set the entry of `key` to `value`, or remove it when `value` is null; a
// null map or key is ignored.
void modify_hashmap(const void* key, const void* value, apr_hash_t* ht);  // text key
void modify_int_hashmap(const int* key, time_t* value, apr_hash_t* ht);
void modify_uint16_hashmap(const apr_port_t* key, const void* value, apr_hash_t* ht);
// modify_hashmap_for_mscorlib is exported: declared in qxcore.h.

// The value stored under the key, or null (also for a null map). No lock.
void* search_hashmap(const void* s1, apr_hash_t* ht);
time_t* search_int_hashmap(const int* s1, apr_hash_t* ht);
void* search_uint16_hashmap(const apr_port_t* s1, apr_hash_t* ht);

// Removes every entry (the map stays usable); keys and values are not freed.
void iterate_hashtable_and_free_hashmap(apr_hash_t* ht);
