#include "qxlb_mt_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "qxlb_hashMapMethod.h"

// Memory trace switch of the trace log (the host may set it).
extern "C" {
QX_EXPORT int qx_mem_trace_level = 0;
}

MTTraceLogKey* trace_log_key = nullptr;
const QXTraceSettings_t* (*qxlb_trace_settings_of_thread)() = nullptr;
void (*qxlb_trace_line_of_thread)(QXTraceLine_t* line) = nullptr;
void (*qxlb_trace_names_of_thread)(QXTraceLine_t* line) = nullptr;

namespace {

constexpr const char* kHeader =
    "#TimeStamp|TestRun|Thread Name|Thread ID|Module Name|Src file name|Line number|Function|Severity|Message";
// Trace files are readable by the agent's group, never by everybody.
constexpr mode_t kTraceFileMode = 0640;

apr_pool_t* traceLogPool() {
  static apr_pool_t* pool = [] {
    apr_initialize();
    apr_pool_t* p = nullptr;
    apr_pool_create(&p, nullptr);
    return p;
  }();
  return pool;
}

// Opens for appending without following a link planted in place of the file.
FILE* openForAppend(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kTraceFileMode);
  if (fd < 0) return nullptr;
  FILE* fp = ::fdopen(fd, "a");
  if (!fp) ::close(fd);
  return fp;
}

const char* orNull(const char* s) { return s ? s : "(null)"; }

QXTraceLine_t lineOfThread() {
  QXTraceLine_t line;
  if (qxlb_trace_line_of_thread) qxlb_trace_line_of_thread(&line);
  return line;
}

QXTraceLine_t namedLineOfThread(QXTraceLine_t line) {
  if (qxlb_trace_names_of_thread) qxlb_trace_names_of_thread(&line);
  return line;
}

const QXTraceSettings_t* settingsOfThread() {
  return qxlb_trace_settings_of_thread ? qxlb_trace_settings_of_thread() : nullptr;
}

// Formats the plain line prefix; returns its length or a negative value.
int formatPlainPrefix(char* buf, size_t size, int testRun, const char* thread_name, long long tid,
                      const char* module, const char* src_file, int line, const char* function,
                      const char* severity) {
  char when[100];
  get_cur_date_time_r(when, sizeof when);
  if (testRun)
    return std::snprintf(buf, size, "\n%s|TR%d|%s|%lld|%s|%s|%d|%s|%s|", when, testRun, orNull(thread_name), tid,
                         orNull(module), orNull(src_file), line, orNull(function), orNull(severity));
  return std::snprintf(buf, size, "\n%s|******|%s|%lld|%s|%s|%d|%s|%s|", when, orNull(thread_name), tid,
                       orNull(module), orNull(src_file), line, orNull(function), orNull(severity));
}

int formatAgentLogPrefix(char* buf, size_t size, const QXTraceLine_t& of, const char* thread_name, long long tid,
                         const char* src_file, int line, const char* function, const char* severity) {
  char when[100];
  get_cur_date_time_r(when, sizeof when);
  if (of.testRun)
    return std::snprintf(buf, size, "%s\n%s|TR%d|%s|%lld|AGENT-LOG<%s_%s_%s>|%s|%d|%s|%s|", of.agentLogBuffer, when,
                         of.testRun, orNull(thread_name), tid, orNull(of.tierName), orNull(of.appServerName),
                         orNull(of.appName), orNull(src_file), line, orNull(function), orNull(severity));
  return std::snprintf(buf, size, "%s\n%s|******|%s|%lld|AGENT-LOG<%s_%s_%s>|%s|%d|%s|%s|", of.agentLogBuffer, when,
                       orNull(thread_name), tid, orNull(of.tierName), orNull(of.appServerName), orNull(of.appName),
                       orNull(src_file), line, orNull(function), orNull(severity));
}

// Appends the message after the prefix, cut so that the whole line holds at most 10,239 bytes.
size_t appendMessage(char* buf, size_t prefix_len, const char* format, va_list ap) {
  int n = std::vsnprintf(buf + prefix_len, QXLB_TRACE_LINE_MAX - prefix_len, format, ap);
  if (n < 0) return prefix_len;
  return std::min(prefix_len + static_cast<size_t>(n), static_cast<size_t>(QXLB_TRACE_LINE_MAX - 1));
}

void writeToFile(MTTraceLogKey* key, const char* text, size_t len) {
  long long size = 0;
  if (!qxlb_open_mt_trace_log(key, &size)) return;
  std::shared_lock<std::shared_mutex> inUse(key->streams_in_use);
  FILE* fp = key->fp[key->cur_index].load();
  if (!fp) {
    qx_open_log_file(key, &size, 1);
    fp = key->fp[key->cur_index].load();
  }
  if (!fp) return;
  size_t written = std::fwrite(text, 1, len, fp);
  key->log_file_size.fetch_add(static_cast<long long>(written));
  std::fflush(fp);
}

char* lineBuffer() {
  thread_local char buf[QXLB_TRACE_LINE_MAX];
  return buf;
}

thread_local int tlWritingLines = 0;  // writers of this thread under way (a signal handler's write nests)

struct WritingLine {
  WritingLine() { ++tlWritingLines; }
  ~WritingLine() { --tlWritingLines; }
  WritingLine(const WritingLine&) = delete;
  WritingLine& operator=(const WritingLine&) = delete;
};

// The shared part of every writer: format the plain or agent-log line and deliver it.
void writeLine(MTTraceLogKey* key, const QXTraceLine_t& of, bool agentLogMode, const char* thread_name, long long tid,
               const char* module, const char* severity, const char* src_file, int line, const char* function,
               const char* format, va_list ap) {
  WritingLine writing;
  char* buf = lineBuffer();
  if (agentLogMode && of.hasInstance && of.agentLogBuffer) {
    QXMutexGuard guard(of.agentLogLock);
    int prefix = formatAgentLogPrefix(buf, QXLB_TRACE_LINE_MAX, namedLineOfThread(of), thread_name, tid, src_file,
                                      line, function, severity);
    if (prefix < 0 || prefix >= QXLB_TRACE_LINE_MAX) return;
    size_t len = appendMessage(buf, static_cast<size_t>(prefix), format, ap);
    std::memcpy(of.agentLogBuffer, buf, len);
    of.agentLogBuffer[len] = 0;
    return;
  }
  int prefix = formatPlainPrefix(buf, QXLB_TRACE_LINE_MAX, of.testRun, thread_name, tid, module, src_file, line,
                                 function, severity);
  if (prefix < 0 || prefix >= QXLB_TRACE_LINE_MAX) return;
  size_t len = appendMessage(buf, static_cast<size_t>(prefix), format, ap);
  writeToFile(key, buf, len);
}

}  // namespace

bool qxlb_mt_trace_log_writing_here() { return tlWritingLines != 0; }

namespace {

// The calling thread's kernel id, asked of the kernel at the thread's first call; 0 until then. The
// one thread of a fork's child has an id of its own, so the child forgets the parent's.
thread_local constinit long long tlThreadId = 0;

void forgetThreadIdInChild() { tlThreadId = 0; }

[[maybe_unused]] const int gThreadIdForkHook = pthread_atfork(nullptr, nullptr, forgetThreadIdInChild);

}  // namespace

long long qxlb_gettid() {
  long long tid = tlThreadId;
  if (tid == 0) tlThreadId = tid = static_cast<long long>(::syscall(SYS_gettid));
  return tid;
}

char* get_cur_date_time_r(char* cur_date_time, int len) {
  time_t now = std::time(nullptr);
  struct tm tm{};
  if (!localtime_r(&now, &tm)) {
    std::snprintf(cur_date_time, static_cast<size_t>(len), "Error");
    return cur_date_time;
  }
  std::snprintf(cur_date_time, static_cast<size_t>(len), "%02d/%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return cur_date_time;
}

char* get_cur_date_time() {
  static char buf[100];
  return get_cur_date_time_r(buf, sizeof buf);
}

namespace {

void nameFiles(MTTraceLogKey* key, const char* base_dir, const char* log_file) {
  std::snprintf(key->log_file[0], sizeof key->log_file[0], "%s/%s_0", base_dir ? base_dir : "", log_file);
  std::snprintf(key->log_file[1], sizeof key->log_file[1], "%s/%s_1", base_dir ? base_dir : "", log_file);
  key->cur_index = 0;
  key->print_header = 1;
  key->log_file_size = 0;
}

}  // namespace

MTTraceLogKey* qxlb_init_mt_trace_log_ex(const char* base_dir, const char* log_file, int log_level,
                                         int max_log_file_size) {
  if (!log_file) return nullptr;
  auto* key = new (std::nothrow) MTTraceLogKey{};
  if (!key) return nullptr;
  nameFiles(key, base_dir, log_file);
  // The log's own pool, which serves one allocation at a time: instances' logs may start on several threads.
  static std::mutex poolLock;
  std::lock_guard<std::mutex> hold(poolLock);
  apr_thread_mutex_create(&key->lock, APR_THREAD_MUTEX_NESTED, traceLogPool());
  return key;
}

void qxlb_close_mt_trace_log(MTTraceLogKey* key) {
  if (!key) return;
  for (auto& fp : key->fp) {
    if (FILE* f = fp.exchange(nullptr)) std::fclose(f);
  }
  if (key->lock) apr_thread_mutex_destroy(key->lock);
  delete key;
}

void qxlb_retarget_mt_trace_log(MTTraceLogKey* key, const char* base_dir, const char* log_file) {
  if (!key || !log_file) return;
  std::unique_lock<std::shared_mutex> exclusive(key->streams_in_use);
  QXMutexGuard guard(key->lock);
  for (auto& fp : key->fp) {
    if (FILE* f = fp.exchange(nullptr)) std::fclose(f);
  }
  nameFiles(key, base_dir, log_file);
}

void qx_open_log_file(MTTraceLogKey* key, long long* log_file_size, char takeLock) {
  QXMutexGuard guard(takeLock ? key->lock : nullptr);
  if (key->fp[key->cur_index].load()) return;
  key->log_file_size = 0;
  FILE* fp = openForAppend(key->log_file[key->cur_index]);
  if (!fp) {
    const int err = errno;
    if (!key->open_failure_reported.exchange(true))
      std::fprintf(stderr, "qxcore: cannot open the trace log %s: %s; trace lines are dropped until it opens\n",
                   key->log_file[key->cur_index], std::strerror(err));
    return;
  }
  key->open_failure_reported = false;
  if (key->print_header == 1) {
    const QXTraceLine_t of = namedLineOfThread(lineOfThread());
    const char* build = of.build ? of.build : "";
    int n = std::fprintf(fp, "%s\n%s", kHeader, build);
    if (n > 0) key->log_file_size += n;
    std::fflush(fp);
    key->print_header = 0;
  }
  key->fp[key->cur_index] = fp;
  if (log_file_size) *log_file_size = key->log_file_size;
}

void roll_over_file(MTTraceLogKey* key, long long* log_file_size) {
  int other = 1 - key->cur_index;
  if (FILE* f = key->fp[other].exchange(nullptr)) std::fclose(f);
  // unlink removes a planted link itself, never what it points at.
  ::unlink(key->log_file[other]);
  key->print_header = 1;
  key->cur_index = other;
  qx_open_log_file(key, log_file_size, 0);
}

FILE* qxlb_open_mt_trace_log(MTTraceLogKey* key, long long* log_file_size) {
  const QXTraceSettings_t* settings = settingsOfThread();
  long long maxSize = settings ? settings->traceMaxSize.load(std::memory_order_relaxed) : 104857600;
  if (key->log_file_size.load() >= maxSize) {
    std::unique_lock<std::shared_mutex> exclusive(key->streams_in_use);
    QXMutexGuard guard(key->lock);
    if (key->log_file_size.load() >= maxSize) roll_over_file(key, log_file_size);
  }
  if (!key->fp[key->cur_index].load()) qx_open_log_file(key, log_file_size, 1);
  if (log_file_size) *log_file_size = key->log_file_size;
  return key->fp[key->cur_index].load();
}

void qxlb_mt_trace_log(MTTraceLogKey* key, const char* thread_name, long long thread_id, const char* module,
                       const char* severity, const char* src_file, int line, const char* function,
                       const char* format, ...) {
  if (!key || !format) return;
  const QXTraceLine_t of = lineOfThread();
  int mode = of.hasInstance ? of.mode : 1;
  bool proxyProcess = of.proxyProcess;
  if (!proxyProcess && mode == 0) return;
  long long tid = qxlb_gettid();
  if (tid == 0) tid = thread_id;
  va_list ap;
  va_start(ap, format);
  writeLine(key, of, !proxyProcess && mode == 2, thread_name, tid, module, severity, src_file, line, function, format, ap);
  va_end(ap);
}

namespace {

// The level settings of the exported writers, one row per writer.
enum class WinLevel { Agent, HS, AD, PC, EX, AutoInstr, DD, Memory };

bool winLevelAllows(WinLevel which, int level, const QXTraceLine_t& of) {
  if (which == WinLevel::Memory) return qx_mem_trace_level > 0;
  const QXTraceSettings_t* settings = settingsOfThread();
  if (!of.hasInstance || !settings) return false;
  const QXTraceSettings_t& s = *settings;
  switch (which) {
    case WinLevel::Agent: return level <= s.agentTraceLevel;
    case WinLevel::HS: return level <= s.agentHSTraceLevel;
    case WinLevel::AD: return level <= s.agentADTraceLevel;
    case WinLevel::PC: return level <= s.agentPCTraceLevel;
    case WinLevel::EX: return level <= s.agentEXTraceLevel;
    case WinLevel::AutoInstr: return level <= of.autoInstrTraceLevel;
    case WinLevel::DD: return level <= of.ddTraceLevel;
    case WinLevel::Memory: break;
  }
  return false;
}

void writeWin(WinLevel which, int level, const char* thread_name, long long thread_id, const char* module,
              const char* severity, const char* src_file, int line, const char* function, const char* format,
              va_list ap) {
  if (!trace_log_key || !format) return;
  const QXTraceLine_t of = lineOfThread();
  if (!winLevelAllows(which, level, of)) return;
  writeLine(trace_log_key, of, false, thread_name, thread_id, module, severity, src_file, line, function, format, ap);
}

}  // namespace

#define QX_DEFINE_WIN_WRITER(name, which)                                                                          \
  extern "C" QX_EXPORT void name(int level, const char* thread_name, long long thread_id, const char* module,     \
                                 const char* severity, const char* src_file, int line, const char* function,      \
                                 const char* format, ...) {                                                       \
    va_list ap;                                                                                                    \
    va_start(ap, format);                                                                                          \
    writeWin(which, level, thread_name, thread_id, module, severity, src_file, line, function, format, ap);       \
    va_end(ap);                                                                                                    \
  }

QX_DEFINE_WIN_WRITER(qxlb_mt_trace_log_win, WinLevel::Agent)
QX_DEFINE_WIN_WRITER(qxlb_mt_trace_log_win_hs, WinLevel::HS)
QX_DEFINE_WIN_WRITER(qxlb_mt_trace_log_win_ad, WinLevel::AD)
QX_DEFINE_WIN_WRITER(qxlb_mt_trace_log_win_pc, WinLevel::PC)
QX_DEFINE_WIN_WRITER(qxlb_mt_trace_log_win_ex, WinLevel::EX)
QX_DEFINE_WIN_WRITER(qxlb_mt_trace_log_win_ai, WinLevel::AutoInstr)
QX_DEFINE_WIN_WRITER(qxlb_mt_trace_log_win_dd, WinLevel::DD)
QX_DEFINE_WIN_WRITER(qxlb_mt_trace_log_mem, WinLevel::Memory)

extern "C" QX_EXPORT int getTraceLevel(void) { return QX_SYS_LEVEL(agentTraceLevel); }
