// Application-log capture: the upload settings, the formatting of a host log
// line into one JSON element, and the instance's log buffer pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct QXPerThreadData_t;
struct QXProxyInstance_t;

constexpr int QX_KL_HOST_SIZE = 64;
constexpr int QX_KL_TEXT_SIZE = 1024;
// Working buffers of one formatted line: the escaped line, the suffix, the element.
constexpr int QX_KL_ESCAPED_SIZE = 11264;
constexpr int QX_KL_SUFFIX_SIZE = 2048;
constexpr int QX_KL_ELEMENT_SIZE = 16384;
// Bounds of the pool settings: a pool is allocated whole at its set-up.
constexpr int QX_KL_MAX_CHUNKS = 1000;
constexpr int QX_KL_MIN_CHUNK_SIZE = 2;
constexpr int QX_KL_MAX_CHUNK_SIZE = 16 * 1024 * 1024;
constexpr long long QX_KL_MAX_FLUSH_INTERVAL_MS = 86'400'000;

// Process-wide application-log settings. The switch and the port are read by
// the host threads and the log thread while the control thread writes them:
// they are accessed through qxKLTransferOn() and qxKLPort(). The log thread
// reads the texts only through qxKLTarget(), the pool shape and the time-out
// through their accessors.
struct QXKLAppLogStructure_t {
  int enableQXKLDataTransfer;
  char QXKLhost[QX_KL_HOST_SIZE];
  int QXKLport;
  char QXKLurl[QX_KL_TEXT_SIZE];
  int QXKLmaxBuffersforLog;
  int QXKLlogBufferSize;          // bytes
  std::atomic<long long> QXKLFlushInterval;  // ms, 1 to a day: the keyword row refuses other values
  char QXKLLogPath[QX_KL_TEXT_SIZE];
  long long QXKLTimeoutInterval;  // microseconds
};

extern QXKLAppLogStructure_t qxAppLogStruct;

bool qxKLTransferOn();
int qxKLPort();

// What the log thread sends to, published whole: the control thread writes the settings record's
// texts, then publishes a new copy of them; a copy once published never changes.
struct QXKLTarget {
  std::string host;
  int port = 0;
  std::string url;
  std::string logPath;
  bool sameServer(const QXKLTarget& other) const { return host == other.host && port == other.port; }
};
// The copy of the settings as last published.
std::shared_ptr<const QXKLTarget> qxKLTarget();
// The flush interval in ms (the keyword refuses 0 or below; a record written otherwise counts as the default).
long long qxKLFlushIntervalMs();
// The chunk count and size of a log pool set up now, and the network time-out in microseconds; the
// control thread may be changing them.
void qxKLPoolShape(int& count, int& size);
long long qxKLTimeoutUs();

void initKeywordForQXFDataTransfer();

// Keyword parsers of the application-log settings.
void setenableQXKLDataTransfer(const char* value, const char* keyword, int kwIdx);
void setbciQXKLDataBufferSetting(const char* value, const char* keyword, int kwIdx);
void setQXKLLogPath(const char* value, const char* keyword, int kwIdx);

// JSON string escaping of `in` into `out` (room `size`, terminated). Stops
// before an escape or a UTF-8 sequence that would not fit: the text is cut
// at a character boundary. Returns the length written.
size_t qxJsonEscape(std::string_view in, char* out, size_t size);

// UTC time stamp "YYYY-MM-DDTHH:MM:SSZ" (or "Error") in a buffer of the calling thread.
const char* get_cur_date_time_forLDThread();
// The same with its length.
const char* qxLogStamp(size_t& length);

// Formats one host log line and appends it to the log pool. 0 stored (or
// ignored while the transfer is off), else the append's negative result.
int dumpLogMessage(QXPerThreadData_t* tlsData, const char* logmsg);
// The same for the instance `app` (the caller's current one).
int dumpLogMessage(QXProxyInstance_t* app, QXPerThreadData_t* tlsData, const char* logmsg);
// Appends a byte run to the log pool: 0, -1, -2, -3 or -99 (dropped, counted).
int dumpDataforLog(const char* data, int len);
// The same for an element given as consecutive pieces.
int qxAppendLogElement(const std::string_view* parts, size_t count);

// ---- The log pool (the log thread's side) ----

// Sets the pool up once per instance: 0 ready, 1 when a chunk cannot be had.
int buff_log_init();
// The current chunk goes to the read list when it holds at least one byte.
void movePartialToLogReadList();
// The chunk being sent, or null when the read list is empty.
struct nioSettings_t* qxLogChunkBeingSent();
// The chunk being sent has gone: its counters are cleared and it goes back to the write list.
void moveToLogWriteList();
