#include "QXLogDispatcher.h"

#include <algorithm>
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

// Length of the UTF-8 sequence a lead byte starts; 1 for a stray byte.
size_t utf8Length(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// Bytes that stand for themselves in a JSON string: printable ASCII other than the quote and the backslash.
bool standsAsIs(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

#if defined(__SSE2__)
// Sixteen bytes at a time: a signed compare below 0x20 also catches every byte of 0x80 and above.
int specialBytesMask(__m128i v) {
  const __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return _mm_movemask_epi8(special);
}
#else
// Whether all eight bytes of `x` stand as they are (a word-at-a-time test; false may also mean "look closer").
bool eightStandAsIs(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;  // a byte below 0x20
  return (control | (x & kHigh) | hasZeroByte(x ^ (kOnes * '"')) | hasZeroByte(x ^ (kOnes * '\\'))) == 0;
}
#endif

// Copies the bytes from in[i] on that stand as they are to out[o] on, while
// o stays below `limit`. Returns how many were copied. Whole blocks are
// stored before they are checked: bytes past the first special one are
// written over later, and never at or past `limit`.
size_t copyPlainRun(std::string_view in, size_t i, char* out, size_t o, size_t limit) {
  const size_t start = i;
#if defined(__SSE2__)
  while (i + 16 <= in.size() && o + 16 <= limit) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), v);
    if (const int mask = specialBytesMask(v)) return i + static_cast<size_t>(__builtin_ctz(mask)) - start;
    i += 16;
    o += 16;
  }
#else
  uint64_t word;
  while (i + 8 <= in.size() && o + 8 <= limit) {
    std::memcpy(&word, in.data() + i, 8);
    if (!eightStandAsIs(word)) break;
    std::memcpy(out + o, &word, 8);
    i += 8;
    o += 8;
  }
#endif
  while (i < in.size() && o < limit && standsAsIs(static_cast<unsigned char>(in[i]))) out[o++] = in[i++];
  return i - start;
}

}  // namespace

size_t qxJsonEscape(std::string_view in, char* out, size_t size) {
  if (!out || size == 0) return 0;
  static constexpr char kHex[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < in.size();) {
    const size_t plain = copyPlainRun(in, i, out, o, size - 1);
    i += plain;
    o += plain;
    if (i == in.size()) break;
    unsigned char c = static_cast<unsigned char>(in[i]);
    char esc[7];
    size_t n = 0;
    size_t take = 1;
    switch (c) {
      case '"': esc[0] = '\\', esc[1] = '"', n = 2; break;
      case '\\': esc[0] = '\\', esc[1] = '\\', n = 2; break;
      case '\n': esc[0] = '\\', esc[1] = 'n', n = 2; break;
      case '\r': esc[0] = '\\', esc[1] = 'r', n = 2; break;
      case '\t': esc[0] = '\\', esc[1] = 't', n = 2; break;
      default:
        if (c < 0x20) {
          std::memcpy(esc, "\\u00", 4);
          esc[4] = kHex[c >> 4];
          esc[5] = kHex[c & 15];
          n = 6;
        } else {
          take = std::min(utf8Length(c), in.size() - i);
          n = take;
          std::memcpy(esc, in.data() + i, n);
        }
    }
    if (o + n >= size) break;
    std::memcpy(out + o, esc, n);
    o += n;
    i += take;
  }
  out[o] = '\0';
  return o;
}

const char* get_cur_date_time_forLDThread() {
  // The text changes once a second: a thread writes it anew only when the second has changed.
  thread_local char stamp[80];
  thread_local time_t stampSecond = -1;
  // The coarse clock is read without a system call and is at most a tick behind: enough for a stamp in seconds.
  struct timespec tv;
  struct tm utc;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &tv) != 0) {
    stampSecond = -1;
    std::snprintf(stamp, sizeof stamp, "Error");
    return stamp;
  }
  if (tv.tv_sec == stampSecond) return stamp;
  if (!gmtime_r(&tv.tv_sec, &utc)) {
    stampSecond = -1;
    std::snprintf(stamp, sizeof stamp, "Error");
    return stamp;
  }
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  stampSecond = tv.tv_sec;
  return stamp;
}

int dumpLogMessage(QXPerThreadData_t* tlsData, const char* logmsg) {
  if (!logmsg || !*logmsg) {
    QX_LOG("CONTROL_THREAD", "Error", "Log Message is Null. Hence Returning.");
    return 0;
  }
  if (!qxKLTransferOn()) return 0;
  // The line is cut while it is escaped, so the element is always whole.
  char escaped[QX_KL_ESCAPED_SIZE];
  const size_t escapedLen = qxJsonEscape(logmsg, escaped, sizeof escaped);
  char suffix[QX_KL_SUFFIX_SIZE];
  size_t suffixLen = 0;
  char topo[1024];
  if (tlsData && getTopoFpStr(tlsData, topo) == 0) suffixLen = qxJsonEscape(topo, suffix, 1024);
  const char* stamp = get_cur_date_time_forLDThread();
  const std::string_view element[] = {"{\"message\":\"",
                                      {escaped, escapedLen},
                                      {suffix, suffixLen},
                                      "\", \"type\" : \"INFO\", \"@timestamp\": \"",
                                      stamp,
                                      "\"},"};
  QX_CTRL_LOG(0, "Info", "LOG_MESSAGE TOPOFP,  logMessage is [%s%s] at %s", escaped, suffixLen ? suffix : "", stamp);
  return qxAppendLogElement(element, std::size(element));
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

}  // namespace

int qxAppendLogElement(const std::string_view* parts, size_t count) {
  QXProxyInstance_t* a = qxCurrentInstance();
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
