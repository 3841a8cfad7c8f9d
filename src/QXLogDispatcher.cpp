#include "QXLogDispatcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <iterator>
#include <new>
#include <sys/time.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "QXChunkPool.h"
#include "QXDataDispatcher.h"
#include "Server.h"
#include "QXSys.h"
#include "Server.h"
#include "QXInstance.h"
#include "qxlb_format.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "qxcore.h"

static constexpr QXKLAppLogStructure_t appLogDefaults() { return {0, "", 0, "/", 50, 256000, 300000, "", 60000000}; }
static constexpr QXKLAppLogStructure_t kAppLogDefaults = appLogDefaults();

QXKLAppLogStructure_t qxAppLogStruct = appLogDefaults();

namespace {

std::atomic_ref<int> transferSwitch() { return std::atomic_ref<int>(qxAppLogStruct.enableQXKLDataTransfer); }
std::atomic_ref<int> portRef() { return std::atomic_ref<int>(qxAppLogStruct.QXKLport); }

void setTransfer(int on) { transferSwitch().store(on, std::memory_order_relaxed); }

// The log thread of the instance ends at its next check; a new start starts one for the new server.
void endLogConnection() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) app->server.startAppLogCon = 0;
}

void copyCut(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src); }

// Held by the writers of the record's texts (a proxy's instances set them on control threads of
// their own) and around the published copy.
std::mutex& textLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

// Never destroyed: a log thread may read it while the process ends.
std::shared_ptr<const QXKLTarget>& publishedTarget() {
  static auto& target = *new std::shared_ptr<const QXKLTarget>(std::make_shared<const QXKLTarget>());
  return target;
}

// With textLock held.
void publishTarget() {
  const QXKLAppLogStructure_t& s = qxAppLogStruct;
  publishedTarget() = std::make_shared<const QXKLTarget>(QXKLTarget{s.QXKLhost, qxKLPort(), s.QXKLurl, s.QXKLLogPath});
}

}  // namespace

std::shared_ptr<const QXKLTarget> qxKLTarget() {
  std::lock_guard<std::mutex> hold(textLock());
  return publishedTarget();
}

bool qxKLTransferOn() { return transferSwitch().load(std::memory_order_relaxed) != 0; }
int qxKLPort() { return portRef().load(std::memory_order_relaxed); }
// An interval of 0 or below would make the log thread spin: the keyword refuses it, and one
// written into the record otherwise counts as the default.
long long qxKLFlushIntervalMs() {
  long long ms = qxAppLogStruct.QXKLFlushInterval.load(std::memory_order_relaxed);
  return ms > 0 ? std::min(ms, QX_KL_MAX_FLUSH_INTERVAL_MS) : kAppLogDefaults.QXKLFlushInterval.load();
}

void qxKLPoolShape(int& count, int& size) {
  std::lock_guard<std::mutex> hold(textLock());
  count = qxAppLogStruct.QXKLmaxBuffersforLog;
  size = qxAppLogStruct.QXKLlogBufferSize;
}

long long qxKLTimeoutUs() {
  std::lock_guard<std::mutex> hold(textLock());
  return qxAppLogStruct.QXKLTimeoutInterval;
}

void initKeywordForQXFDataTransfer() {
  std::lock_guard<std::mutex> one(textLock());
  setTransfer(0);
  portRef().store(0, std::memory_order_relaxed);
  QXKLAppLogStructure_t& s = qxAppLogStruct;
  std::memcpy(s.QXKLhost, kAppLogDefaults.QXKLhost, sizeof s.QXKLhost);
  std::memcpy(s.QXKLurl, kAppLogDefaults.QXKLurl, sizeof s.QXKLurl);
  s.QXKLmaxBuffersforLog = kAppLogDefaults.QXKLmaxBuffersforLog;
  s.QXKLlogBufferSize = kAppLogDefaults.QXKLlogBufferSize;
  s.QXKLFlushInterval.store(kAppLogDefaults.QXKLFlushInterval.load());
  std::memcpy(s.QXKLLogPath, kAppLogDefaults.QXKLLogPath, sizeof s.QXKLLogPath);
  s.QXKLTimeoutInterval = kAppLogDefaults.QXKLTimeoutInterval;
  publishTarget();
}

extern "C" QX_EXPORT int setEnableQXKLDataTransferForPH(void) {
  return transferSwitch().load(std::memory_order_relaxed);
}

// "switch%20host%3Bport%3Burl"
void setenableQXKLDataTransfer(const char* value, const char* keyword, int kwIdx) {
  char buf[2048];  // room for the longest host and url, which are cut below
  if (!value || !keyword || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* f[4] = {};
  if (tokenize(buf, f, "%20", 1) < 2) {
    setTransfer(0);
    return;
  }
  char* parts[5] = {};
  if (tokenize(f[1], parts, "%3B", 2) < 3) {
    QX_CTRL_LOG(3, "Info", "keyword value has not been provided. Hence returning.");
    return;
  }
  QXKLAppLogStructure_t& s = qxAppLogStruct;
  const char* host = parts[0];
  int port = qxKeywordInt(parts[1]);
  const char* url = parts[2];
  int on = qxKeywordInt(f[0]);
  {
    std::lock_guard<std::mutex> hold(textLock());
    if (std::strncmp(s.QXKLhost, host, QX_KL_HOST_SIZE - 1) != 0 || qxKLPort() != port) endLogConnection();
    copyCut(s.QXKLhost, sizeof s.QXKLhost, host);
    portRef().store(port, std::memory_order_relaxed);
    copyCut(s.QXKLurl, sizeof s.QXKLurl, url);
    publishTarget();
  }
  setTransfer(on);
  if (on == 0) {
    QX_LOG("CONTROL_THREAD", "Error", "enableQXKLDataTransfer keyword value has been disabled. Hence returning.");
    return;
  }
  if (!*host || port == 0 || !*url) {
    QX_LOG("CONTROL_THREAD", "Error",
           "Disabling the enableQXKLDataTransfer keyword as either of 'host', 'port' and 'url' is NULL. Hence "
           "returning.");
    setTransfer(0);
    endLogConnection();
  }
  QX_LOG("CONTROL_THREAD", "Info",
         "Set value of enableQXKLDataTransfer = [%d], QXKLhost = [%s], QXKLport = [%d], QXKLurl = [%s].",
         s.enableQXKLDataTransfer, s.QXKLhost, s.QXKLport, s.QXKLurl);
}

// "count%20size"; both bounded, since the pool is allocated whole at its set-up.
void setbciQXKLDataBufferSetting(const char* value, const char* keyword, int kwIdx) {
  char buf[1024];
  if (!value || !keyword || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* f[4] = {};
  if (tokenize(buf, f, "%20", 1) < 2) {
    QX_LOG("CONTROL_THREAD", "Error", "keyword value has not been provided. Hence returning.");
    return;
  }
  long long count = qxKeywordLong(f[0]);
  long long size = qxKeywordLong(f[1]);
  if (count < 1 || count > QX_KL_MAX_CHUNKS || size < QX_KL_MIN_CHUNK_SIZE || size > QX_KL_MAX_CHUNK_SIZE) {
    qxRefuseKeywordValue(keyword, value, "chunk count or size out of bounds");
    return;
  }
  // The pool is a send-buffer pool like the others: together its chunks stay within the pool cap.
  if (count > qxPoolChunkCap(static_cast<int>(size))) {
    qxRefuseKeywordValue(keyword, value, "buffers larger than a pool may be");
    return;
  }
  {
    std::lock_guard<std::mutex> hold(textLock());
    qxAppLogStruct.QXKLmaxBuffersforLog = static_cast<int>(count);
    qxAppLogStruct.QXKLlogBufferSize = static_cast<int>(size);
  }
  QX_LOG("CONTROL_THREAD", "Info", "Set value of QXKLmaxBuffersforLog = %d and QXKLlogBufferSize = %d.",
         qxAppLogStruct.QXKLmaxBuffersforLog, qxAppLogStruct.QXKLlogBufferSize);
}

void setQXKLLogPath(const char* value, const char* keyword, int kwIdx) {
  if (!value || value[0] == '-') {
    QX_LOG("CONTROL_THREAD", "Error", "keyword_val value is %s. Hence returning", value ? value : "(null)");
    return;
  }
  {
    std::lock_guard<std::mutex> hold(textLock());
    copyCut(qxAppLogStruct.QXKLLogPath, sizeof qxAppLogStruct.QXKLLogPath, value);
    publishTarget();
  }
  QX_CTRL_LOG(0, "Info", "QXKLLogPath path set : %s.", qxAppLogStruct.QXKLLogPath);
}

// ---- Formatting ----

namespace {

// What each byte turns into in a JSON string: 0 for itself, else the letter
// after the backslash ('u' for the \u00XX form). Bytes of 0x80 and above stand
// for themselves; the escaper keeps their sequences whole when it cuts.
constexpr auto kEscapeLetter = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Writes the escape of `c` (its letter not 0) at `out`; returns its length.
size_t putEscape(unsigned char c, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char letter = kEscapeLetter[c];
  out[0] = '\\';
  out[1] = letter;
  if (letter != 'u') return 2;
  out[2] = '0';
  out[3] = '0';
  out[4] = kHex[c >> 4];
  out[5] = kHex[c & 15];
  return 6;
}

constexpr size_t kLongestEscape = 6;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the character that starts at in[i]: a lead byte with the
// continuation bytes that follow it (at most three), or one byte.
size_t characterLength(std::string_view in, size_t i) {
  const unsigned char c = static_cast<unsigned char>(in[i]);
  const size_t most = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  size_t n = 1;
  while (n < most && i + n < in.size() && isContinuation(static_cast<unsigned char>(in[i + n]))) ++n;
  return n;
}

#if defined(__SSE2__)
// The bytes of a block of sixteen that need an escape (below 0x20, the quote, the backslash).
int escapeMask(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  return _mm_movemask_epi8(_mm_or_si128(
      control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
}
#endif

// The escape of a text whose every byte could take the longest escape and
// still fit: no bound is checked. Runs without an escape are copied whole,
// sixteen bytes at a time (a block is stored before it is checked; the bytes
// past its first escape are written over). Returns the length written.
size_t escapeWithRoom(std::string_view in, char* out) {
  const char* p = in.data();
  const char* const end = p + in.size();
  char* o = out;
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    const int mask = escapeMask(v);
    if (mask == 0) {
      p += 16;
      o += 16;
      continue;
    }
    const int at = __builtin_ctz(static_cast<unsigned>(mask));
    p += at;
    o += at;
    o += putEscape(static_cast<unsigned char>(*p++), o);
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (kEscapeLetter[c] == 0)
      *o++ = static_cast<char>(c);
    else
      o += putEscape(c, o);
  }
  return static_cast<size_t>(o - out);
}

// The escape into `limit` bytes, a byte at a time: it stops before an escape
// or a character that would not fit whole.
size_t escapeCut(std::string_view in, char* out, size_t limit) {
  size_t o = 0;
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (kEscapeLetter[c] != 0) {
      char esc[kLongestEscape];
      const size_t n = putEscape(c, esc);
      if (o + n > limit) break;
      std::memcpy(out + o, esc, n);
      o += n;
      ++i;
      continue;
    }
    const size_t n = c < 0x80 ? 1 : characterLength(in, i);
    if (o + n > limit) break;
    std::memcpy(out + o, in.data() + i, n);
    o += n;
    i += n;
  }
  return o;
}

}  // namespace

size_t qxJsonEscape(std::string_view in, char* out, size_t size) {
  if (!out || size == 0) return 0;
  const size_t limit = size - 1;
  size_t o = 0;
  size_t i = 0;
  // Parts short enough that every byte could take the longest escape are escaped without bounds,
  // each ending before a character's continuation bytes; the rest is escaped up to the cut.
  while (i < in.size()) {
    const size_t left = in.size() - i;
    size_t take = std::min(left, (limit - o) / kLongestEscape);
    if (take < left)
      while (take > 0 && isContinuation(static_cast<unsigned char>(in[i + take]))) --take;
    if (take < 16 && take < left) break;
    o += escapeWithRoom(in.substr(i, take), out + o);
    i += take;
  }
  if (i < in.size()) o += escapeCut(in.substr(i), out + o, limit - o);
  out[o] = '\0';
  return o;
}

const char* get_cur_date_time_forLDThread() {
  size_t length;
  return qxLogStamp(length);
}

const char* qxLogStamp(size_t& length) {
  // The text changes once a second: a thread writes it anew only when the second has changed.
  thread_local char stamp[32] = "Error";
  thread_local size_t stampLength = 5;
  thread_local time_t stampSecond = -1;
  // The coarse clock is read without a system call and is at most a tick behind: enough for a stamp in seconds.
  struct timespec tv;
  struct tm utc;
  const bool clockRead = clock_gettime(CLOCK_REALTIME_COARSE, &tv) == 0;
  if (clockRead && tv.tv_sec == stampSecond) {
    length = stampLength;
    return stamp;
  }
  stampSecond = -1;
  int n = -1;
  if (clockRead && gmtime_r(&tv.tv_sec, &utc))
    n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (n > 0 && static_cast<size_t>(n) < sizeof stamp) {
    stampSecond = tv.tv_sec;
  } else {
    n = 5;
    std::memcpy(stamp, "Error", 6);
  }
  stampLength = static_cast<size_t>(n);
  length = stampLength;
  return stamp;
}

namespace {

int appendLogElementOf(QXProxyInstance_t* a, const std::string_view* parts, size_t count);

constexpr std::string_view kElementHead = "{\"message\":\"";
constexpr std::string_view kElementMiddle = "\", \"type\" : \"INFO\", \"@timestamp\": \"";
constexpr std::string_view kElementTail = "\"},";
// The suffix is escaped into room of its own size, as the line is into QX_KL_ESCAPED_SIZE.
constexpr size_t kSuffixRoom = 1024;
static_assert(kElementHead.size() + QX_KL_ESCAPED_SIZE + kSuffixRoom + kElementMiddle.size() + 32 +
                  kElementTail.size() <= QX_KL_ELEMENT_SIZE,
              "an element fits its buffer");

}  // namespace

int dumpLogMessage(QXPerThreadData_t* tlsData, const char* logmsg) {
  return dumpLogMessage(qxCurrentInstance(), tlsData, logmsg);
}

int dumpLogMessage(QXProxyInstance_t* app, QXPerThreadData_t* tlsData, const char* logmsg) {
  if (!logmsg || !*logmsg) {
    QX_LOG("CONTROL_THREAD", "Error", "Log Message is Null. Hence Returning.");
    return 0;
  }
  if (!qxKLTransferOn()) return 0;
  // The element is written whole into one buffer on the calling thread; the pool takes only its copy.
  // The line is cut while it is escaped, so the element is always whole.
  char element[QX_KL_ELEMENT_SIZE];
  char* at = element;
  std::memcpy(at, kElementHead.data(), kElementHead.size());
  at += kElementHead.size();
  char* const message = at;
  at += qxJsonEscape(logmsg, at, QX_KL_ESCAPED_SIZE);
  const size_t messageLen = static_cast<size_t>(at - message);
  char topo[1024];
  if (tlsData && app && app->QXSys.enableUpdateLogMsgForKL.load(std::memory_order_relaxed) &&
      getTopoFpStr(tlsData, topo) == 0)
    at += qxJsonEscape(topo, at, kSuffixRoom);
  const size_t suffixLen = static_cast<size_t>(at - message) - messageLen;
  std::memcpy(at, kElementMiddle.data(), kElementMiddle.size());
  at += kElementMiddle.size();
  size_t stampLen;
  const char* stamp = qxLogStamp(stampLen);
  std::memcpy(at, stamp, stampLen);
  at += stampLen;
  std::memcpy(at, kElementTail.data(), kElementTail.size());
  at += kElementTail.size();
  if (trace_log_key && app && app->QXSys.controlTraceLevel.load(std::memory_order_relaxed) > 0)
    qxlb_mt_trace_log(trace_log_key, nullptr, 0, "CONTROL_THREAD", "Info", __FILE_NAME__, __LINE__, __func__,
                      "LOG_MESSAGE TOPOFP,  logMessage is [%.*s%.*s] at %s", static_cast<int>(messageLen), message,
                      static_cast<int>(suffixLen), message + messageLen, stamp);
  const std::string_view whole(element, static_cast<size_t>(at - element));
  return appendLogElementOf(app, &whole, 1);
}

// ---- The log pool ----

namespace {

const QXChunkPoolRefs kLogPool{&QXProxyInstance_t::QXBCIAgentBBLog,   &QXProxyInstance_t::QXLogCollectorBBLog,
                               &QXProxyInstance_t::writeListLog,      &QXProxyInstance_t::writeListLastLog,
                               &QXProxyInstance_t::readListLog,       &QXProxyInstance_t::readListLastLog,
                               &QXProxyInstance_t::writeListSizeLog,  &QXProxyInstance_t::logReadListSizeLog,
                               &QXProxyInstance_t::logBufferMoveLock, &QXProxyInstance_t::logBufferWriteLock,
                               /*wholeRecords=*/true};

// A log chunk keeps one free byte behind its content.
nioSettings_t* newLogChunk(int size) {
  nioSettings_t* chunk = qxNewChunk(size);
  if (chunk) chunk->capacity = size - 1;
  return chunk;
}

int appendLogPieces(QXProxyInstance_t* a, const QXRecordPieces& rec) {
  if (qxAppendToCurrentChunk(a, kLogPool, rec)) return QX_APPEND_OK;
  QXMutexGuard write(a->logBufferWriteLock);
  return qxAppendToChunks(a, kLogPool, rec, nullptr);
}

void logRefusedLine(QXProxyInstance_t* a, int rv) {
  int32_t writeCount;
  int32_t readCount;
  {
    QXMutexGuard move(a->logBufferMoveLock);
    writeCount = a->writeListSizeLog;
    readCount = a->logReadListSizeLog;
  }
  QX_LOG("CONTROL_THREAD", "Error",
         "QXLogDispatcher - dumpDataforLog(): Warning - No space left in buffer or thread is not initialized for "
         "sending data to QXCollector. Return = %d, qxApplication->writeListSizeLog = %d "
         "qxApplication->logReadListSizeLog = %d",
         rv, writeCount, readCount);
}

int appendLogElementOf(QXProxyInstance_t* a, const std::string_view* parts, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += parts[i].size();
  if (!a || total == 0) {
    QX_LOG("CONTROL_THREAD", "Error", "data is null or zero length");
    return 0;
  }
  int rv = appendLogPieces(a, QXRecordPieces{parts, count, total});
  if (rv < 0) logRefusedLine(a, rv);
  return rv;
}

}  // namespace

int qxAppendLogElement(const std::string_view* parts, size_t count) {
  return appendLogElementOf(qxCurrentInstance(), parts, count);
}

int dumpDataforLog(const char* data, int len) {
  if (!data || len <= 0) return qxAppendLogElement(nullptr, 0);
  std::string_view part(data, static_cast<size_t>(len));
  return qxAppendLogElement(&part, 1);
}

int buff_log_init() {
  QXProxyInstance_t* a = qxCurrentInstance();
  if (!a || !a->logBufferWriteLock) return 1;
  QXMutexGuard write(a->logBufferWriteLock);
  if (a->logChunkCount > 0) return 0;  // once per instance: a reconnect adds no second set
  int count = 0;
  int size = 0;
  qxKLPoolShape(count, size);
  for (int i = 0; i < count; ++i) {
    nioSettings_t* chunk = newLogChunk(size);
    if (!chunk) {
      QX_LOG("CONTROL_THREAD", "Error", "Error in buff_log_init while allocating chunk %d of %d bytes", i, size);
      return a->logChunkCount > 0 ? 0 : 1;
    }
    qxChunkToWriteList(a, kLogPool, chunk);
    std::atomic_ref<int>(a->logChunkCount).fetch_add(1);  // read without the lock
  }
  return 0;
}

void movePartialToLogReadList() {
  if (QXProxyInstance_t* a = qxCurrentInstance()) qxPartialChunkToReadList(a, kLogPool);
}

nioSettings_t* qxLogChunkBeingSent() {
  QXProxyInstance_t* a = qxCurrentInstance();
  if (!a) return nullptr;
  QXMutexGuard move(a->logBufferMoveLock);
  return a->QXLogCollectorBBLog;
}

void moveToLogWriteList() {
  QXProxyInstance_t* a = qxCurrentInstance();
  if (!a) return;
  // The counters are cleared in the same hold of the move lock that takes the chunk off the read list.
  QXMutexGuard move(a->logBufferMoveLock);
  if (nioSettings_t* sent = a->QXLogCollectorBBLog) {
    sent->use_len.store(0, std::memory_order_relaxed);
    sent->send_len = 0;
  }
  qxSentChunkToWriteList(a, kLogPool);
}
