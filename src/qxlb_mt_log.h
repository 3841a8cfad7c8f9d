// Trace log: one call writes a line into a pair of alternating files under
// the agent's logs directory (or, in agent-log mode 2, into the instance's
// agent-log buffer for a local proxy).
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdio>
#include <shared_mutex>

#include "QXSys.h"
#include "qxcore.h"

// Bounds of the trace file size (keyword BCITraceMaxSize). A file is rotated
// once it reaches the size, and two files are kept: below the least the log
// would rotate every few lines and keep next to nothing, above the most the
// collector could fill the host's disk.
constexpr long long QX_TRACE_MIN_SIZE = 1LL << 20;
constexpr long long QX_TRACE_MAX_SIZE = 1LL << 30;

constexpr int QXLB_TRACE_LINE_MAX = 10240;  // a line holds at most 10,239 bytes

struct MTTraceLogKey {
  std::atomic<int> cur_index;
  char log_file[2][1024];
  char print_header;
  std::atomic<long long> log_file_size;  // bytes written into the current file since it was opened
  std::atomic<FILE*> fp[2];
  apr_thread_mutex_t* lock;  // nested; guards the switch and the opening of files
  // Writers hold it shared while they use a stream; a switch holds it exclusively,
  // so no stream is closed under a writer.
  std::shared_mutex streams_in_use;
  // A file that cannot be opened is reported once on standard error, until a file opens again.
  std::atomic<bool> open_failure_reported;
};

extern MTTraceLogKey* trace_log_key;

MTTraceLogKey* qxlb_init_mt_trace_log_ex(const char* base_dir, const char* log_file, int log_level,
                                         int max_log_file_size);
void qxlb_close_mt_trace_log(MTTraceLogKey* key);
// Points a key in use at new files: writers on other threads go on writing, into the new files.
void qxlb_retarget_mt_trace_log(MTTraceLogKey* key, const char* base_dir, const char* log_file);
void qxlb_mt_trace_log(MTTraceLogKey* key, const char* thread_name, long long thread_id, const char* module,
                       const char* severity, const char* src_file, int line, const char* function,
                       const char* format, ...) __attribute__((format(printf, 9, 10)));
FILE* qxlb_open_mt_trace_log(MTTraceLogKey* key, long long* log_file_size);
void qx_open_log_file(MTTraceLogKey* key, long long* log_file_size, char takeLock);
void roll_over_file(MTTraceLogKey* key, long long* log_file_size);

char* get_cur_date_time_r(char* cur_date_time, int len);
char* get_cur_date_time();

// Whether the calling thread is inside a write of the trace log (a signal handler that
// interrupted it must not write: the write holds the log's locks and its line buffer).
bool qxlb_mt_trace_log_writing_here();

// Kernel thread id of the calling thread: one system call at a thread's first call (and again in
// a fork's child), none after.
long long qxlb_gettid();

// The level of a module's trace setting in the current instance; 0 before start-up.
#define QX_SYS_LEVEL(member) (qxCurrentSys() ? qxCurrentSys()->member.load(std::memory_order_relaxed) : 0)

// Write a line for `module` at any level.
#define QX_LOG(module, severity, ...)                                                                      \
  do {                                                                                                     \
    if (trace_log_key)                                                                                     \
      qxlb_mt_trace_log(trace_log_key, nullptr, 0, module, severity, __FILE_NAME__, __LINE__, __func__,    \
                        __VA_ARGS__);                                                                      \
  } while (0)

// Write a line when the module's level setting is above `above`.
#define QX_LOG_ABOVE(member, above, module, severity, ...)                                                 \
  do {                                                                                                     \
    if (trace_log_key && QX_SYS_LEVEL(member) > (above))                                                   \
      qxlb_mt_trace_log(trace_log_key, nullptr, 0, module, severity, __FILE_NAME__, __LINE__, __func__,    \
                        __VA_ARGS__);                                                                      \
  } while (0)

#define QX_CTRL_LOG(above, severity, ...) QX_LOG_ABOVE(controlTraceLevel, above, "CONTROL_THREAD", severity, __VA_ARGS__)
#define QX_FP_LOG(above, severity, ...) QX_LOG_ABOVE(fpTraceLevel, above, "FLOWPATH", severity, __VA_ARGS__)
#define QX_BT_LOG(above, severity, ...) QX_LOG_ABOVE(btMonitorTraceLevel, above, "BT_MON", severity, __VA_ARGS__)
#define QX_IP_LOG(above, severity, ...) QX_LOG_ABOVE(backendMonTraceLevel, above, "IP_MON", severity, __VA_ARGS__)
#define QX_MM_LOG(above, severity, ...) QX_LOG_ABOVE(methodMonTraceLevel, above, "METHOD_MON", severity, __VA_ARGS__)
#define QX_TM_LOG(above, severity, ...) QX_LOG_ABOVE(threadMonTraceLevel, above, "THREAD_MON", severity, __VA_ARGS__)
#define QX_EX_LOG(above, severity, ...) QX_LOG_ABOVE(exceptionTraceLevel, above, "EXCP_MON", severity, __VA_ARGS__)

// ---- MEMORY lines ----
// Allocating code reports its allocations while a host has set qx_mem_trace_level above 0: module
// "MEMORY", no severity. `what` names the allocation's purpose; `index` is -1 for a single allocation.
#define QX_MEM_LOG(...)                                                                                     \
  do {                                                                                                     \
    if (qx_mem_trace_level > 0) QX_LOG("MEMORY", nullptr, __VA_ARGS__);                                    \
  } while (0)
#define QX_MEM_MALLOCED(what, ptr, size, index)                                                            \
  QX_MEM_LOG("QXLB_MALLOC'ed (%s) done. ptr = $%p$, size = %d for index %d", what,                         \
             static_cast<const void*>(ptr), qxMemTraceSize(size), index)
#define QX_MEM_MEMSET(what, ptr, size, index)                                                              \
  QX_MEM_LOG("QXLB_MEMSET'ed (%s) done. ptr = $%p$, size = %d for index %d", what,                         \
             static_cast<const void*>(ptr), qxMemTraceSize(size), index)
#define QX_MEM_REALLOCED(what, ptr, size, index)                                                           \
  QX_MEM_LOG("QXLB_REALLOC'ed (%s) done. ptr = $%p$, size = %d for index %d", what,                        \
             static_cast<const void*>(ptr), qxMemTraceSize(size), index)
#define QX_MEM_FREED(what, ptr, index)                                                                     \
  QX_MEM_LOG("QXLB_FREE'ed (%s) done. Freeing ptr = $%p$ for index %d", what, static_cast<const void*>(ptr), index)
#define QX_MEM_OUT_OF_MEMORY(what, size, index)                                                            \
  QX_MEM_LOG("Out of Memory (size = %d): %s for index %d\n", qxMemTraceSize(size), what, index)
#define QX_MEM_OUT_OF_MEMORY_UNSIZED(what, index) QX_MEM_LOG("Out of Memory: %s for index %d\n", what, index)

// A size for a MEMORY line's "%d": sizes past INT_MAX read INT_MAX.
constexpr int qxMemTraceSize(long long size) { return size > 2147483647LL ? 2147483647 : static_cast<int>(size); }

QXSys_t* qxCurrentSys();
