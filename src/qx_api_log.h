// The API log: a small text log of the API calls, separate from the agent trace log.
#pragma once

#include <atomic>
#include <cstddef>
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
