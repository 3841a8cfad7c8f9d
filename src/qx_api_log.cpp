#include "qx_api_log.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "qxlb_utiles.h"

extern "C" {
QX_EXPORT int sdk_log_level = QX_SDK_ERROR;
}

std::atomic<qxSDKLog*> qx_sdk_log{nullptr};
int g_qx_sdk_log_init = 0;

namespace {

constexpr const char* kSdkHeader = "#Date      TimeStamp|PID   |level|function_name:line|format\n";
constexpr const char* kLevelWord[] = {nullptr, "DEBUG", "INFO", "WARNING", "CRITICAL", "ERROR"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool equalsIgnoreCase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

void readSdkLogLevel() {
  const char* value = std::getenv("TRV_APP_AGENT_LOGGINGLEVEL");
  if (!value) return;
  struct Row {
    const char* word;
    int level;
  };
  static constexpr Row kLevels[] = {{"CRITICAL", 4}, {"WARNING", 3}, {"INFO", 2}, {"DEBUG", 1}};
  for (const Row& row : kLevels)
    if (equalsIgnoreCase(value, row.word))
      std::atomic_ref<int>(sdk_log_level).store(row.level, std::memory_order_relaxed);
}

// The API log is created fresh; a planted link is not followed.
FILE* createLogFile(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  FILE* fp = ::fdopen(fd, "w");
  if (!fp) ::close(fd);
  return fp;
}

}  // namespace

void qx_sdk_log_time(char* buf, size_t size) {
  time_t now = std::time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  // Month names in English whatever the host's locale.
  std::snprintf(buf, size, "%d-%s-%02d %02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year % 100,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// The header that opens each file of the log; the caller holds the log's lock.
void startLogFile(qxSDKLog* log, FILE* fp) {
  log->file_fp = fp;
  std::fputs(kSdkHeader, fp);
  log->cur_file_size = static_cast<long long>(std::strlen(kSdkHeader));
  std::fflush(fp);
}

// The file in use has reached its size: the lines go on in the other one, emptied first, so the
// log never holds more than two files. The caller holds the log's lock.
void switchLogFile(qxSDKLog* log) {
  const int next = 1 - log->cur_index;
  FILE* fp = createLogFile(log->file_name[next]);
  if (!fp) return;  // the lines stay in the full file until the other can be opened
  std::fclose(log->file_fp);
  log->cur_index = next;
  startLogFile(log, fp);
}

}  // namespace

int qx_sdk_trace_log(int level, const char* function, int line, const char* format, ...) {
  qxSDKLog* log = qx_sdk_log.load(std::memory_order_acquire);
  if (!log) return -1;
  std::lock_guard<std::mutex> guard(log->sdk_lock);
  if (!log->file_fp) {
    std::fprintf(stderr, "ERROR |%s: %d |qx_sdk_log->file_fp is (null) \n", __func__, __LINE__);
    return -1;
  }
  if (log->max_file_size > 0 && log->cur_file_size >= log->max_file_size) switchLogFile(log);
  long long written = 0;
  if (level >= 1 && level <= 5) {
    char when[41];
    qx_sdk_log_time(when, sizeof when);
    int n = std::fprintf(log->file_fp, "%s |%d |%s |%s : %d |", when, qxlb_get_pid(), kLevelWord[level],
                         function ? function : "", line);
    if (n > 0) written += n;
  }
  va_list ap;
  va_start(ap, format);
  int n = std::vfprintf(log->file_fp, format, ap);
  va_end(ap);
  if (n > 0) written += n;
  if (std::fputc('\n', log->file_fp) != EOF) ++written;
  log->cur_file_size += written;
  return 0;
}

namespace {

void openSdkLogFile(qxSDKLog* log, const char* dir) {
  const char* when = qxlb_get_cur_date_time();
  int pid = qxlb_get_pid();
  char names[2][sizeof log->file_name[0]];
  std::snprintf(names[0], sizeof names[0], "%s/logs/qx_sdk_%s_%d.log_0", dir, when, pid);
  std::snprintf(names[1], sizeof names[1], "%s/logs/qx_sdk_%s_%d.log_1", dir, when, pid);
  {
    char logs[1100];
    std::snprintf(logs, sizeof logs, "%s/logs/", dir);
    mkdir_ex(logs);
  }
  FILE* fp = createLogFile(names[0]);
  if (!fp) {
    std::fprintf(stderr, "ERROR |%s: %d |Unable to open file: %s\n", __func__, __LINE__, names[0]);
    return;
  }
  {
    // Host threads may be writing lines: the names and the stream change together.
    std::lock_guard<std::mutex> guard(log->sdk_lock);
    std::memcpy(log->file_name, names, sizeof names);
    if (log->file_fp) std::fclose(log->file_fp);
    log->cur_index = 0;
    startLogFile(log, fp);
  }
  readSdkLogLevel();
}

}  // namespace

void qx_sdk_create_file_name(const char* dir) {
  if (qxSDKLog* log = qx_sdk_log.load(std::memory_order_acquire)) openSdkLogFile(log, dir);
}

qxSDKLog* qx_sdk_log_init(const char* dir) {
  qxSDKLog* log = qx_sdk_log.load(std::memory_order_acquire);
  if (log) {
    openSdkLogFile(log, dir);
  } else {
    log = new (std::nothrow) qxSDKLog{};
    if (!log) {
      std::fprintf(stderr, "ERROR |%s: %d |Memory allocation of qxSDKLog failed\n", __func__, __LINE__);
      g_qx_sdk_log_init = 0;
      return nullptr;
    }
    log->max_file_size = 10485760;
    log->log = qx_sdk_trace_log;
    openSdkLogFile(log, dir);
    // Complete before host threads can reach it.
    qx_sdk_log.store(log, std::memory_order_release);
  }
  if (!log->file_fp) std::fprintf(stderr, "ERROR |%s: %d |Method Exit\n", __func__, __LINE__);
  return log;
}
