// The exported API and its log (a small text log of the API calls, separate
// from the agent trace log).
#pragma once

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "qxcore.h"

enum QXSdkLogLevel { QX_SDK_DEBUG = 1, QX_SDK_INFO = 2, QX_SDK_WARNING = 3, QX_SDK_CRITICAL = 4, QX_SDK_ERROR = 5 };

typedef int (*qxSdkLogWriter)(int level, const char* function, int line, const char* format, ...);

struct QXSDK_LOG {
  char file_name[2][1025];
  long long cur_file_size;  // bytes of the file written now: its header and every line
  long long max_file_size;  // at this size the lines go on in the other file, started afresh
  qxSdkLogWriter log;
  FILE* file_fp;
  std::mutex sdk_lock;
  int cur_index;  // the file written now: 0 or 1
};
typedef QXSDK_LOG qxSDKLog;

extern apr_pool_t* sdk_pool;
extern apr_thread_mutex_t* bt_lock;
extern apr_hash_t* g_bt_hash;
// Published once complete: host threads may log while qx_init2 runs.
extern std::atomic<qxSDKLog*> qx_sdk_log;
extern int g_qx_sdk_log_init;

qxSDKLog* qx_sdk_log_init(const char* dir);
void qx_sdk_create_file_name(const char* dir);
int qx_sdk_trace_log(int level, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void qx_sdk_log_time(char* buf, size_t size);

// The host may set the exported level itself; the library reads and writes it atomically.
inline int qxSdkLogLevel() { return std::atomic_ref<int>(sdk_log_level).load(std::memory_order_relaxed); }

// Write an API log line, in the name of `function`, when `level` passes the threshold.
#define QX_SDK_LOG_AS(level, function, ...)                                                    \
  do {                                                                                         \
    qxSDKLog* qxSdkLog_ = qx_sdk_log.load(std::memory_order_acquire);                          \
    if (qxSdkLog_ && qxSdkLog_->log && qxSdkLogLevel() <= (level))                             \
      qxSdkLog_->log((level), (function), __LINE__, __VA_ARGS__);                              \
  } while (0)

// Write an API log line when `level` passes the threshold.
#define QX_SDK_LOG(level, ...) QX_SDK_LOG_AS(level, __func__, __VA_ARGS__)

// Test seam: how long qx_init2 blocks its caller (30,000 ms for hosts).
extern std::atomic<int> qxInitWaitMs;

// Monitor status callbacks of the host (null until registered), told the new switch value.
using qxMonitorStatusFunc = void (*)(int);
extern std::atomic<qxMonitorStatusFunc> GC_status_func;
extern std::atomic<qxMonitorStatusFunc> Goroutine_status_func;
// Test-status callback of the host (null until registered): 1 when a run starts, 0 when it stops.
extern std::atomic<qxMonitorStatusFunc> test_status_func;
// The host's other callbacks (null until registered).
extern std::atomic<callback_func> agent_callback_func;
extern std::atomic<thread_dump_func> thread_dump_callback_func;
extern std::atomic<mtx_lock_func> mtx_lock_callback_func;
extern std::atomic<heap_dump_func> heap_dump_callback_func;

void transfer_data_callback(const char* keywordName, int keywordValue, const char* keywordValueString,
                            const char* fileData);
