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
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "QXChunkPool.h"
#include "QXDataDispatcher.h"
#include "QXKeywordValues.h"
#include "QXSys.h"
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

// The bytes an escape adds to its byte: 1 for the two-letter forms, 5 for \u00XX.
constexpr auto kEscapeExtra = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kEscapeLetter[c] == 0 ? 0 : kEscapeLetter[c] == 'u' ? 5 : 1;
  return t;
}();

// Copies fewer than sixteen bytes with at most two overlapping moves of each width.
void copyShort(char* dst, const char* src, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

#if defined(__SSE2__)
__m128i loadBlock(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The bytes of a block of sixteen below 0x20.
__m128i controlBytes(__m128i v) { return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v); }

// The bytes of a block of sixteen that need an escape (below 0x20, the quote, the backslash).
unsigned escapeMask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
      controlBytes(v), _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))))));
}
#endif

// The escape of a text whose every byte could take the longest escape and
// still fit: no bound is checked. Runs without an escape are copied whole,
// sixteen bytes at a time (a block is stored before it is checked; the bytes
// past its first escape are written over). Writes exactly the escape's bytes
// and returns their count.
size_t escapeWithRoom(std::string_view in, char* out) {
  const char* p = in.data();
  const char* const end = p + in.size();
  char* o = out;
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = loadBlock(p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    const unsigned mask = escapeMask(v);
    if (mask == 0) {
      p += 16;
      o += 16;
      continue;
    }
    const int at = __builtin_ctz(mask);
    p += at;
    o += at;
    o += putEscape(static_cast<unsigned char>(*p++), o);
  }
  if (p < end && in.size() >= 16) {
    // The last bytes, checked as the end of a block that overlaps the one before; only they are written.
    const size_t left = static_cast<size_t>(end - p);
    unsigned mask = escapeMask(loadBlock(end - 16)) >> (16 - left);
    while (mask != 0) {
      const int at = __builtin_ctz(mask);
      copyShort(o, p, static_cast<size_t>(at));
      p += at;
      o += at;
      o += putEscape(static_cast<unsigned char>(*p++), o);
      mask >>= at + 1;
    }
    copyShort(o, p, static_cast<size_t>(end - p));
    return static_cast<size_t>(o + (end - p) - out);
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

// Where a text needs its escapes: its escaped length and the offsets of its
// first bytes to escape (most lines have none or a few).
struct EscapeScan {
  static constexpr size_t kNoted = 32;
  size_t escapedLength = 0;
  size_t count = 0;  // bytes to escape; the first kNoted of them are noted
  uint32_t at[kNoted];

  void note(const char* text, size_t offset) {
    escapedLength += kEscapeExtra[static_cast<unsigned char>(text[offset])];
    if (count < kNoted) at[count] = static_cast<uint32_t>(offset);
    ++count;
  }
  // The bytes from `offset` on that `mask` has a bit for (bit i: the byte at offset + i).
  void noteMarked(const char* text, size_t offset, unsigned mask) {
    for (; mask != 0; mask &= mask - 1) note(text, offset + static_cast<size_t>(__builtin_ctz(mask)));
  }
};

// Notes the escapes of a text of `length` bytes, at least one block long, from
// the marks `maskAt` gives a block of `Width` bytes: whole blocks first, then
// the last `Width` bytes, which overlap the block before them so that no byte
// past the text is read; their bytes before `at` are checked already.
template <size_t Width, class MaskAt>
[[gnu::always_inline]] inline void scanBlocks(const char* text, size_t length, EscapeScan& scan, MaskAt maskAt) {
  const size_t last = length - Width;
  size_t at = 0;
  for (; at < last; at += Width)
    if (const unsigned mask = maskAt(text + at)) scan.noteMarked(text, at, mask);
  if (const unsigned mask = maskAt(text + last) >> (at - last)) scan.noteMarked(text, at, mask);
}

#if defined(__SSE2__)
unsigned escapeMaskAt(const char* p) { return escapeMask(loadBlock(p)); }

void scanBy16(const char* text, size_t length, EscapeScan& scan) { scanBlocks<16>(text, length, scan, escapeMaskAt); }
#endif

#if defined(__x86_64__)
// Where the processor has AVX2, blocks of thirty-two: half the blocks of a line for the same work each.
[[gnu::target("avx2")]] unsigned escapeMask32At(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1f)), v);
  const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
  const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(control, _mm256_or_si256(quote, backslash))));
}

[[gnu::target("avx2")]] void scanBy32(const char* text, size_t length, EscapeScan& scan) {
  scanBlocks<32>(text, length, scan, escapeMask32At);
}

// Set at load; until then false, which only means blocks of sixteen.
const bool kScanBy32 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Notes the escapes of a text in the widest blocks the processor has and the
// text is long enough for; false when it is shorter than any block.
bool scanInBlocks(const char* text, size_t length, EscapeScan& scan) {
#if defined(__x86_64__)
  if (length >= 32 && kScanBy32) {
    scanBy32(text, length, scan);
    return true;
  }
#endif
#if defined(__SSE2__)
  if (length >= 16) {
    scanBy16(text, length, scan);
    return true;
  }
#endif
  return false;
}

// The length of a terminated text, scanned for its escapes after its length
// is known.
size_t scanTerminated(const char* text, EscapeScan& scan) {
  scan.escapedLength = 0;
  scan.count = 0;
  const size_t length = std::strlen(text);
  if (!scanInBlocks(text, length, scan))
    for (size_t at = 0; at < length; ++at)
      if (kEscapeLetter[static_cast<unsigned char>(text[at])] != 0) scan.note(text, at);
  scan.escapedLength += length;
  return length;
}

// The whole escape of a scanned text: the runs between its escapes are copied whole.
// Writes exactly scan.escapedLength bytes.
void escapeScanned(std::string_view in, const EscapeScan& scan, char* out) {
  if (scan.count > EscapeScan::kNoted) {
    escapeWithRoom(in, out);
    return;
  }
  size_t from = 0;
  for (size_t k = 0; k < scan.count; ++k) {
    const size_t at = scan.at[k];
    std::memcpy(out, in.data() + from, at - from);
    out += at - from;
    out += putEscape(static_cast<unsigned char>(in[at]), out);
    from = at + 1;
  }
  std::memcpy(out, in.data() + from, in.size() - from);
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

namespace {

constexpr std::string_view kElementHead = "{\"message\":\"";
constexpr std::string_view kElementMiddle = "\", \"type\" : \"INFO\", \"@timestamp\": \"";
constexpr std::string_view kElementTail = "\"},";
constexpr size_t kStampRoom = 32;

// The stamp of one second as a thread last made it, and the end of an element that carries it
// (from the type on), so that a line takes both with one copy.
struct StampText {
  time_t second = -1;
  char stamp[kStampRoom] = "Error";
  size_t stampLength = 5;
  char trailer[kElementMiddle.size() + kStampRoom + kElementTail.size()] = {};
  size_t trailerLength = 0;

  void make(time_t now) {
    struct tm utc;
    int n = -1;
    second = -1;
    if (now != static_cast<time_t>(-1) && gmtime_r(&now, &utc))
      n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (n > 0 && static_cast<size_t>(n) < sizeof stamp) {
      second = now;
    } else {
      n = 5;
      std::memcpy(stamp, "Error", 6);
    }
    stampLength = static_cast<size_t>(n);
    char* at = trailer;
    for (std::string_view part : {kElementMiddle, std::string_view(stamp, stampLength), kElementTail}) {
      std::memcpy(at, part.data(), part.size());
      at += part.size();
    }
    trailerLength = static_cast<size_t>(at - trailer);
  }
  std::string_view trailerText() const { return {trailer, trailerLength}; }
};

// The text changes once a second: a thread writes it anew only when the second has changed.
// The second is read without a system call; it is at most a clock tick behind: enough for a stamp in seconds.
const StampText& currentStamp() {
  thread_local StampText text;
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1) || now != text.second) text.make(now);
  return text;
}

}  // namespace

const char* qxLogStamp(size_t& length) {
  const StampText& text = currentStamp();
  length = text.stampLength;
  return text.stamp;
}

namespace {

enum class Lock { TryWithout, Take };
int appendLogElementOf(QXProxyInstance_t* a, const std::string_view* parts, size_t count, Lock lock);
bool writeLogElement(QXProxyInstance_t* a, const QXPlacedRecord& rec);

// The suffix is escaped into room of its own size, as the line is into QX_KL_ESCAPED_SIZE.
constexpr size_t kSuffixRoom = 1024;
static_assert(kElementHead.size() + QX_KL_ESCAPED_SIZE + kSuffixRoom + kElementMiddle.size() + kStampRoom +
                  kElementTail.size() <= QX_KL_ELEMENT_SIZE,
              "an element fits its buffer");

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// One line's element: the line as the host gave it, its suffix and stamp ready.
struct LogElement {
  std::string_view line;
  std::string_view suffix;
  const StampText* stamp;
  EscapeScan scan;  // of the line, when its element goes straight into the pool

  size_t total() const { return kElementHead.size() + scan.escapedLength + suffix.size() + stamp->trailerLength; }
};

// Writes the element around the escaped line that `escapeLine(at)` writes; returns its end.
template <class EscapeLine>
char* putElement(char* at, EscapeLine escapeLine, const LogElement& e) {
  std::memcpy(at, kElementHead.data(), kElementHead.size());
  at += kElementHead.size();
  at += escapeLine(at);
  if (!e.suffix.empty()) at = put(at, e.suffix);
  return put(at, e.stamp->trailerText());
}

// The element of a line whose whole escape fits, written straight into its place in the pool.
void writeWholeElement(char* dst, const void* context) {
  const auto& e = *static_cast<const LogElement*>(context);
  putElement(
      dst,
      [&e](char* at) {
        escapeScanned(e.line, e.scan, at);
        return e.scan.escapedLength;
      },
      e);
}

// The element written into a buffer on the calling thread, the line cut while it is escaped (so that
// the element is always whole), then copied into the pool.
[[gnu::noinline]] int appendElementCopy(QXProxyInstance_t* app, const LogElement& e, bool traced, Lock lock) {
  char element[QX_KL_ELEMENT_SIZE];
  char* message = nullptr;
  size_t messageLen = 0;
  char* const end = putElement(
      element,
      [&](char* at) {
        message = at;
        messageLen = qxJsonEscape(e.line, at, QX_KL_ESCAPED_SIZE);
        return messageLen;
      },
      e);
  if (traced)
    qxlb_mt_trace_log(trace_log_key, nullptr, 0, "CONTROL_THREAD", "Info", __FILE_NAME__, __LINE__, "dumpLogMessage",
                      "LOG_MESSAGE TOPOFP,  logMessage is [%.*s%.*s] at %s", static_cast<int>(messageLen), message,
                      static_cast<int>(e.suffix.size()), e.suffix.data(), e.stamp->stamp);
  const std::string_view whole(element, static_cast<size_t>(end - element));
  return appendLogElementOf(app, &whole, 1, lock);
}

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
  LogElement e;
  char suffix[kSuffixRoom];
  char topo[1024];
  if (tlsData && app && app->QXSys.enableUpdateLogMsgForKL.load(std::memory_order_relaxed) &&
      getTopoFpStr(tlsData, topo) == 0)
    e.suffix = std::string_view(suffix, qxJsonEscape(topo, suffix, sizeof suffix));
  e.stamp = &currentStamp();
  const bool traced = trace_log_key && app && app->QXSys.controlTraceLevel.load(std::memory_order_relaxed) > 0;

  // A line whose whole escape fits is escaped once, into its place in the pool, when the current
  // chunk has room for it.
  if (!traced && app) {
    e.line = std::string_view(logmsg, scanTerminated(logmsg, e.scan));
    if (e.scan.escapedLength < static_cast<size_t>(QX_KL_ESCAPED_SIZE)) {
      if (writeLogElement(app, QXPlacedRecord{e.total(), writeWholeElement, &e})) return 0;
      // No room without the lock: the locked append moves the chunk on (or finds none).
      return appendElementCopy(app, e, false, Lock::Take);
    }
  }
  e.line = logmsg;
  return appendElementCopy(app, e, traced, Lock::TryWithout);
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

int appendLogPieces(QXProxyInstance_t* a, const QXRecordPieces& rec, Lock lock) {
  if (lock == Lock::TryWithout && qxAppendToCurrentChunk(a, kLogPool, rec)) return QX_APPEND_OK;
  QXMutexGuard write(a->logBufferWriteLock);
  return qxAppendToChunks(a, kLogPool, rec, nullptr);
}

bool writeLogElement(QXProxyInstance_t* a, const QXPlacedRecord& rec) { return qxWriteToCurrentChunk(a, kLogPool, rec); }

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

int appendLogElementOf(QXProxyInstance_t* a, const std::string_view* parts, size_t count, Lock lock) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += parts[i].size();
  if (!a || total == 0) {
    QX_LOG("CONTROL_THREAD", "Error", "data is null or zero length");
    return 0;
  }
  int rv = appendLogPieces(a, QXRecordPieces{parts, count, total}, lock);
  if (rv < 0) logRefusedLine(a, rv);
  return rv;
}

}  // namespace

int qxAppendLogElement(const std::string_view* parts, size_t count) {
  return appendLogElementOf(qxCurrentInstance(), parts, count, Lock::TryWithout);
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
