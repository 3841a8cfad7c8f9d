// The exported API.
#pragma once

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "qx_api_log.h"
#include "QXHostCallbacks.h"
#include "qxcore.h"

extern apr_pool_t* sdk_pool;
extern apr_thread_mutex_t* bt_lock;
extern apr_hash_t* g_bt_hash;

// Test seam: how long qx_init2 blocks its caller (30,000 ms for hosts).
extern std::atomic<int> qxInitWaitMs;

