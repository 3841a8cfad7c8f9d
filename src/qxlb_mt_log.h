// Trace log: one call writes a line into a pair of alternating files under
// the agent's logs directory (or, in agent-log mode 2, into the instance's
// agent-log buffer for a local proxy).
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdio>
#include <shared_mutex>

#include "qxcore.h"

// Bounds of the trace file size (keyword BCITraceMaxSize). A file is rotated
// once it reaches the size, and two files are kept: below the least the log
// would rotate every few lines and keep next to nothing, above the most the
// collector could fill the host's disk.
constexpr long long QX_TRACE_MIN_SIZE = 1LL << 20;
constexpr long long QX_TRACE_MAX_SIZE = 1LL << 30;

constexpr int QXLB_TRACE_LINE_MAX = 10240;  // a line holds at most 10,239 bytes

// The trace settings of one instance: the level of each module (set by the collector while host
// threads read them) and the size at which a trace file rotates. The instance's system settings
// embed them.
struct QXTraceSettings_t {
  std::atomic<int> fpTraceLevel;
  std::atomic<int> btMonitorTraceLevel;
  std::atomic<int> backendMonTraceLevel;
  std::atomic<int> methodMonTraceLevel;
  std::atomic<int> threadMonTraceLevel;
  std::atomic<int> exceptionTraceLevel;
  std::atomic<int> controlTraceLevel;
  std::atomic<int> agentTraceLevel;
  std::atomic<int> agentHSTraceLevel;
  std::atomic<int> agentADTraceLevel;
  std::atomic<int> agentPCTraceLevel;
  std::atomic<int> agentEXTraceLevel;
  std::atomic<long long> traceMaxSize;
};

// What a line of the calling thread's instance carries besides its levels.
struct QXTraceLine_t {
  bool hasInstance = false;
  bool proxyProcess = false;  // the proxy server's own process: every line goes to the trace file
  int mode = 1;               // agent-log mode: 0 no lines, 2 gathered in agentLogBuffer, else the trace file
  int testRun = 0;            // 0: no test run
  char* agentLogBuffer = nullptr;
  apr_thread_mutex_t* agentLogLock = nullptr;
  const char* tierName = nullptr;  // the names an agent-log line carries (filled only for one)
  const char* appServerName = nullptr;
  const char* appName = nullptr;
  const char* build = nullptr;  // written under the header of a new file
  int autoInstrTraceLevel = 0;
  int ddTraceLevel = 0;
};

// The instance layer hands the trace log its settings through these hooks, registered when the
// library loads: the calling thread's instance's levels (null before start-up), and the rest of a
// line of that instance. Unset, the log writes as before start-up.
extern const QXTraceSettings_t* (*qxlb_trace_settings_of_thread)();
extern void (*qxlb_trace_line_of_thread)(QXTraceLine_t* line);
// The names and build of the line's instance, read only where a line or file header shows them.
extern void (*qxlb_trace_names_of_thread)(QXTraceLine_t* line);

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
inline int qxlb_trace_level_of_thread(std::atomic<int> QXTraceSettings_t::*member) {
  const QXTraceSettings_t* settings = qxlb_trace_settings_of_thread ? qxlb_trace_settings_of_thread() : nullptr;
  return settings ? (settings->*member).load(std::memory_order_relaxed) : 0;
}
#define QX_SYS_LEVEL(member) (qxlb_trace_level_of_thread(&QXTraceSettings_t::member))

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

