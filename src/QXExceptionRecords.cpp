#include "QXExceptionRecords.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "QXDataDispatcher.h"
#include "QXExceptionCaptureSettings.h"
#include "QXExceptionMonitor.h"
#include "QXFrameSend.h"
#include "QXInstance.h"
#include "QXMain.h"
#include "QXMethodManager.h"
#include "QXTextIdCopies.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "qxcore.h"
#include "qxlb_codec.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

struct QXExceptionIdMap {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::recursive_mutex lock;
  std::unordered_map<std::string, int, Hash, std::equal_to<>> ids;
  int nextId = 1;
  bool capLogged = false;  // the cap's log line of this run was written
  // Moves on when the map is emptied: the threads' copies of its ids are dropped.
  std::atomic<unsigned long long> generation{qxTextIdCopiesNewGeneration()};
};

struct QXExceptionIdMaps {
  QXExceptionIdMap maps[QX_EXCEPTION_TEXT_KINDS];
  // The resets begun and ended: while they differ, a reset is emptying the maps.
  std::atomic<unsigned long long> resetsBegun{0};
  std::atomic<unsigned long long> resetsEnded{0};
};

namespace {

constexpr int kMetaRecordOf[QX_EXCEPTION_TEXT_KINDS] = {EXCEPTION_CLASS_RECORD_ID, THROWING_CLASS_RECORD_ID,
                                                        THROWING_METHOD_RECORD_ID, EXCEPTION_MESSAGE_RECORD_ID,
                                                        EXCEPTION_CAUSE_RECORD_ID};
constexpr const char* kKindName[QX_EXCEPTION_TEXT_KINDS] = {"exception class", "throwing class", "throwing method",
                                                            "message", "cause"};

QXExceptionIdMap* mapIn(QXExceptionIdMaps* maps, QXExceptionText kind) {
  return maps ? &maps->maps[static_cast<int>(kind)] : nullptr;
}

QXExceptionIdMap* mapOf(QXExceptionText kind) {
  QXProxyInstance_t* app = qxCurrentInstance();
  return mapIn(app ? app->exceptionIdMaps : nullptr, kind);
}

void lockMap(QXExceptionText kind) {
  if (QXExceptionIdMap* m = mapOf(kind)) m->lock.lock();
}
void unlockMap(QXExceptionText kind) {
  if (QXExceptionIdMap* m = mapOf(kind)) m->lock.unlock();
}

// Each thread keeps copies of the ids it has looked up: a known text costs no lock.
thread_local QXTextIdCopies idCopies[QX_EXCEPTION_TEXT_KINDS];

void appendNumber(char* out, int size, int& len, long long v) {
  auto r = std::to_chars(out + len, out + size, v);
  if (r.ec == std::errc()) len = static_cast<int>(r.ptr - out);
}

void appendChar(char* out, int size, int& len, char c) {
  if (len < size) out[len++] = c;
}

// Numbers followed by commas, then the escaped text cut to leave room for the newline.
int formatRecord(char* out, int size, const long long* numbers, int count, const char* text) {
  int len = 0;
  for (int i = 0; i < count; ++i) {
    appendNumber(out, size, len, numbers[i]);
    appendChar(out, size, len, ',');
  }
  if (len >= size - 1) return 0;
  // The escaper's terminator gives way to the newline.
  if (text) len += qxEscapeRecordText(out + len, size - len, text);
  out[len++] = '\n';
  return len;
}

// What the transaction keeps of a reported stack trace: as much as record 38 can carry.
// The earlier copy's memory is reused when it holds the trace, else it is grown. Returns the copy.
std::string_view keepStackTrace(QXPerThreadData_t* qxTD, const char* trace) {
  const size_t n = strnlen(trace, QX_EXCEPTION_RECORD_MAX);
  char* kept = qxTD->exceptionStackTrace;
  if (!kept || malloc_usable_size(kept) <= n) {
    kept = static_cast<char*>(std::realloc(kept, n + 1));
    if (!kept) {
      std::free(qxTD->exceptionStackTrace);
      qxTD->exceptionStackTrace = nullptr;
      return {};
    }
    qxTD->exceptionStackTrace = kept;
  }
  std::memmove(kept, trace, n);
  kept[n] = '\0';
  return {kept, n};
}

// The throwing class or method as a part of the method key, which is at most this long.
constexpr size_t kMethodKeyMax = 1023;

std::string_view keyPart(const char* text) {
  return text ? std::string_view(text, strnlen(text, kMethodKeyMax + 1)) : "";
}

// A key part as a report text: null data when the host gave no text.
std::string_view partOrMissing(const char* text, std::string_view part) { return text ? part : std::string_view(); }

// The method key "class.method", or ".method" without a class, cut to 1,023 bytes: its parts,
// looked up without joining them.
struct MethodKey {
  std::string_view parts[3];
};

MethodKey methodKey(std::string_view throwingClass, std::string_view throwingMethod) {
  size_t room = kMethodKeyMax;
  const auto take = [&room](std::string_view part) {
    part = part.substr(0, room);
    room -= part.size();
    return part;
  };
  MethodKey key;
  key.parts[0] = take(throwingClass);
  key.parts[1] = take(".");
  key.parts[2] = take(throwingMethod);
  return key;
}

methodPropProperties* findMethod(node_t* table, const MethodKey& key) {
  return table ? qxFindMethodByKeyParts(key.parts, std::size(key.parts), table) : nullptr;
}

bool present(const char* text) { return text && *text; }

QXExceptionIdMaps* currentMaps() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? app->exceptionIdMaps : nullptr;
}

constexpr unsigned long long kResetRunning = ~0ULL;

unsigned long long resetsBegun(const QXExceptionIdMaps* maps) {
  return maps ? maps->resetsBegun.load(std::memory_order_seq_cst) : 0;
}

// The run a report's ids will belong to, read before it takes them: kResetRunning while a reset
// is emptying the maps. The ended count is read first, so a reset begun before either reading
// makes them differ.
unsigned long long runOfIds(const QXExceptionIdMaps* maps) {
  const unsigned long long ended = maps ? maps->resetsEnded.load(std::memory_order_seq_cst) : 0;
  const unsigned long long begun = resetsBegun(maps);
  return begun == ended ? begun : kResetRunning;
}

// Ids taken since runOfIds gave `run` belong to that run when no reset has begun since. A lookup
// that met any of a reset's work (a new generation, read with acquire, or a map emptied under its
// lock) happens after that reset began, so this reading sees the reset: no fence is needed.
bool idsOfOneRun(const QXExceptionIdMaps* maps, unsigned long long run) {
  return run != kResetRunning && resetsBegun(maps) == run;
}

}  // namespace

void qxCreateExceptionIdMaps(QXProxyInstance_t* app) {
  if (app && !app->exceptionIdMaps) app->exceptionIdMaps = new (std::nothrow) QXExceptionIdMaps();
}

void exceptionMapInit() {
  static constexpr QXExceptionText kResetOrder[] = {QXExceptionText::Message, QXExceptionText::Cause,
                                                    QXExceptionText::ThrowingMethod, QXExceptionText::ThrowingClass,
                                                    QXExceptionText::Class};
  QXExceptionIdMaps* maps = currentMaps();
  if (!maps) return;
  maps->resetsBegun.fetch_add(1, std::memory_order_seq_cst);
  for (QXExceptionText kind : kResetOrder) {
    QXExceptionIdMap& m = maps->maps[static_cast<int>(kind)];
    std::lock_guard<std::recursive_mutex> holding(m.lock);
    m.nextId = 1;
    m.capLogged = false;
    m.ids.clear();
    m.generation.store(qxTextIdCopiesNewGeneration(), std::memory_order_release);
  }
  maps->resetsEnded.fetch_add(1, std::memory_order_seq_cst);
}

namespace {

// The id of `text` in map `m`, numbering a new text and writing its meta record; the caller holds the lock.
int lookUpOrNumber(QXExceptionIdMap* m, QXExceptionText kind, std::string_view text) {
  if (auto found = m->ids.find(text); found != m->ids.end()) return found->second;
  const int k = static_cast<int>(kind);
  if (m->ids.size() >= static_cast<size_t>(QX_EXCEPTION_IDS_PER_RUN)) {
    if (!m->capLogged)
      QX_EX_LOG(0, "Error", "%d %s texts have ids in this run: further ones get none", QX_EXCEPTION_IDS_PER_RUN,
                kKindName[k]);
    m->capLogged = true;
    return -1;
  }
  const int id = m->nextId;
  const char* kept = nullptr;
  try {
    kept = m->ids.emplace(std::string(text), id).first->first.c_str();
  } catch (...) {
    return -1;
  }
  ++m->nextId;
  dumpExceptionMetaRecord(kMetaRecordOf[k], id, kept);
  return id;
}

}  // namespace

namespace {

// What a map keys of a text `measured` bytes long (or longer, when `measured` reached `cap`): as
// much as its meta record carries. A text that ends within a third of the room fits whole.
std::string_view idPart(const char* text, size_t measured, size_t cap) {
  if (measured <= static_cast<size_t>(QX_EXCEPTION_TEXT_ROOM) / 3) return {text, measured};
  return {text, qxRecordTextPrefixLength(text, measured < cap ? measured : SIZE_MAX, QX_EXCEPTION_TEXT_ROOM)};
}

// Measures as much of a text as decides what its map keys.
constexpr size_t kIdMeasure = static_cast<size_t>(QX_EXCEPTION_TEXT_ROOM) / 3 + 1;

std::string_view idPartOf(const char* text) { return idPart(text, strnlen(text, kIdMeasure), kIdMeasure); }

// The whole of a text from its id part: a part shorter than a third of the room is the whole text
// (a longer text keeps at least that much).
std::string_view wholeText(const char* text, std::string_view idPart) {
  return idPart.size() + 1 < kIdMeasure ? idPart : std::string_view(text);
}

// The id of a text this thread has no copy of, from the map, kept as a copy.
[[gnu::noinline]] int idFromMap(QXExceptionIdMap* m, QXExceptionText kind, QXTextIdCopies& copies,
                                std::string_view text) {
  int id;
  {
    std::lock_guard<std::recursive_mutex> holding(m->lock);
    id = lookUpOrNumber(m, kind, text);
  }
  // A text without an id is asked for again: it may get one after a start.
  if (id >= 0) qxTextIdCopiesKeep(copies, text, id);
  return id;
}

// The id of `text` (already cut to its id part) in map `m`, whose copies on this thread are `copies`.
inline int textIdIn(QXExceptionIdMap* m, QXExceptionText kind, QXTextIdCopies& copies, std::string_view text) {
  qxTextIdCopiesFollow(copies, m, m->generation.load(std::memory_order_acquire));
  int id;
  if (qxTextIdCopiesFind(copies, text, &id)) return id;
  return idFromMap(m, kind, copies, text);
}

}  // namespace

int qxExceptionTextId(QXExceptionText kind, const char* whole) {
  QXExceptionIdMap* m = mapOf(kind);
  if (!m || !whole) return -1;
  return textIdIn(m, kind, idCopies[static_cast<int>(kind)], idPartOf(whole));
}

size_t qxExceptionTextCopyBytes(QXExceptionText kind) { return idCopies[static_cast<int>(kind)].bytes; }

int qxExceptionTextCount(QXExceptionText kind) {
  QXExceptionIdMap* m = mapOf(kind);
  if (!m) return 0;
  std::lock_guard<std::recursive_mutex> holding(m->lock);
  return static_cast<int>(m->ids.size());
}

int qxExceptionMetaRecordOf(QXExceptionText kind) { return kMetaRecordOf[static_cast<int>(kind)]; }

void qxForEachExceptionText(QXExceptionText kind, const std::function<bool(const char* text, int id)>& visit) {
  QXExceptionIdMap* m = mapOf(kind);
  if (!m) return;
  std::lock_guard<std::recursive_mutex> holding(m->lock);
  for (const auto& [text, id] : m->ids)
    if (!visit(text.c_str(), id)) return;
}

int checkAndgenerateIDForDiscoveredExceptions(const char* text) { return qxExceptionTextId(QXExceptionText::Class, text); }
int getIDAndDumpThrowingClassName(const char* text) { return qxExceptionTextId(QXExceptionText::ThrowingClass, text); }
int getIDAndDumpThrowingMethodName(const char* text) { return qxExceptionTextId(QXExceptionText::ThrowingMethod, text); }
int getIDAndDumpExceptionMessage(const char* text) { return qxExceptionTextId(QXExceptionText::Message, text); }
int getIDAndDumpExceptionCause(const char* text) { return qxExceptionTextId(QXExceptionText::Cause, text); }

void getexceptionClassNameLock() { lockMap(QXExceptionText::Class); }
void releaseexceptionClassNameLock() { unlockMap(QXExceptionText::Class); }
void getexceptionThrowingClassLock() { lockMap(QXExceptionText::ThrowingClass); }
void releaseexceptionThrowingClassLock() { unlockMap(QXExceptionText::ThrowingClass); }
void getexceptionThrowingMethodLock() { lockMap(QXExceptionText::ThrowingMethod); }
void releaseexceptionThrowingMethodLock() { unlockMap(QXExceptionText::ThrowingMethod); }
void getexceptionMessageLock() { lockMap(QXExceptionText::Message); }
void releaseexceptionMessageLock() { unlockMap(QXExceptionText::Message); }
void getexceptionCauseLock() { lockMap(QXExceptionText::Cause); }
void releaseexceptionCauseLock() { unlockMap(QXExceptionText::Cause); }

int qxFormatExceptionMetaRecord(char* out, int size, int recordId, int id, const char* text) {
  if (!out || size < 32 || !present(text)) return 0;
  const long long head[] = {recordId, id};
  return formatRecord(out, size, head, 2, text);
}

void dumpExceptionMetaRecord(int recordId, int id, const char* text) {
  char line[QX_EXCEPTION_META_RECORD_MAX];
  if (int len = qxFormatExceptionMetaRecord(line, sizeof line, recordId, id, text)) dumpData(line, len);
}

int qxFormatExceptionRecord(char* out, int size, const QXExceptionRecordFields& f) {
  if (!out || size < 128) return 0;
  const long long head[] = {QX_EXCP_MONITOR,   f.flowpathInstance, f.startTimeSecs,      f.methodId,
                            f.seqNum,          -1,                 -1,                   f.classId,
                            f.throwingClassId, f.throwingMethodId, f.lineNumber,         f.messageId,
                            f.causeId};
  return formatRecord(out, size, head, static_cast<int>(std::size(head)), f.stackTrace);
}

void dumpeRecordForException(QXPerThreadData_t* qxTD) {
  if (qxTD) appendExceptionRecordInSeqBlob(qxTD);
}

namespace {

// One report's texts, each measured once: the views are what the maps key (null data: missing).
struct ReportTexts {
  const char* className;
  std::string_view classWhole;  // the whole class name, for the filter list and the monitor
  std::string_view classId, throwingClassId, throwingMethodId, messageId, causeId;
  std::string_view trace;  // the transaction's copy
};

std::string_view idPartOrMissing(const char* text) { return text ? idPartOf(text) : std::string_view(); }

// The throwing class and method were measured for the method key already (null data: missing).
ReportTexts measureReport(const char* className, const char* message, std::string_view throwingClass,
                          std::string_view throwingMethod, const char* cause, std::string_view trace) {
  ReportTexts t{};
  t.className = className;
  t.classId = idPartOrMissing(className);
  if (className) t.classWhole = wholeText(className, t.classId);
  t.throwingClassId = idPart(throwingClass.data(), throwingClass.size(), kMethodKeyMax + 1);
  if (throwingMethod.data()) t.throwingMethodId = idPart(throwingMethod.data(), throwingMethod.size(), kMethodKeyMax + 1);
  // Messages are cut first: those that differ only beyond the cut share an id.
  if (message) t.messageId = {message, strnlen(message, QX_EXCEPTION_MESSAGE_MAX)};
  t.causeId = idPartOrMissing(cause);
  t.trace = trace;
  return t;
}

bool present(std::string_view text) { return !text.empty(); }

// The ids of a report, in the order class, throwing class, throwing method, message, cause.
void takeIds(QXProxyInstance_t* app, QXExceptionIdMaps* maps, QXPerThreadData_t* qxTD, long long starttime,
             const ReportTexts& t, QXExceptionRecordFields& f) {
  QXTextIdCopies* copies = idCopies;
  const auto idOf = [maps, copies](QXExceptionText kind, std::string_view text) {
    const int k = static_cast<int>(kind);
    return maps ? textIdIn(&maps->maps[k], kind, copies[k], text) : -1;
  };
  // A class the host did not name has no text to map.
  f.classId = t.className ? idOf(QXExceptionText::Class, t.classId) : -1;
  if (qxReadSetting(app->QXSys.enableExceptionMonitor) == 1 && t.className)
    qxCountMonitoredException(app, qxTD, t.classWhole, starttime);
  f.throwingClassId = idOf(QXExceptionText::ThrowingClass, t.throwingClassId.data() ? t.throwingClassId : "-");
  f.throwingMethodId = t.throwingMethodId.data() ? idOf(QXExceptionText::ThrowingMethod, t.throwingMethodId) : -1;
  f.messageId = present(t.messageId) ? idOf(QXExceptionText::Message, t.messageId) : -1;
  f.causeId = qxReadSetting(app->qxException.exceptionCauseCaptureMode) == 1 && present(t.causeId)
                  ? idOf(QXExceptionText::Cause, t.causeId)
                  : -1;
}

void writeRecord38(const QXExceptionRecordFields& f, size_t traceLength) {
  // A short stack trace is formatted on the stack; escaping at most triples it.
  constexpr size_t kOnStack = 4096;
  char small[kOnStack];
  std::unique_ptr<char[]> large;
  char* record = small;
  int size = static_cast<int>(kOnStack);
  if (traceLength * 3 + 512 > kOnStack) {
    large.reset(new (std::nothrow) char[QX_EXCEPTION_RECORD_MAX]);
    if (!large) return;
    record = large.get();
    size = QX_EXCEPTION_RECORD_MAX;
  }
  if (const int len = qxFormatExceptionRecord(record, size, f)) dumpData(record, len);
}

// handleExceptionParameters once the method was looked up and the texts measured.
void handleReport(QXProxyInstance_t* app, QXPerThreadData_t* qxTD, const methodPropProperties* mPP,
                  long long starttime, const ReportTexts& t, int exceptionLineNum) {
  const int methodId = mPP ? std::atomic_ref<const int>(mPP->methodId).load(std::memory_order_acquire) : 0;
  if (qxReadSetting(app->qxException.exceptionCaptureMode) == 0) {
    QX_EX_LOG(0, "Info", "Not Going to capture exception and 38 record will not dump");
    return;
  }
  if (!t.className && !t.messageId.data()) {
    QX_EX_LOG(1, "Info", "QXExceptionStats: Returning as exception class and exception message is found null");
    return;
  }
  if (qxExceptionClassFiltered(t.classWhole)) {
    QX_EX_LOG(1, "Info", "Exception Filter is enable for string is :%s and current element :%s", t.className,
              t.className);
    return;
  }
  QXExceptionIdMaps* maps = app->exceptionIdMaps;
  QXExceptionRecordFields f{};
  const unsigned long long run = runOfIds(maps);
  takeIds(app, maps, qxTD, starttime, t, f);
  const bool oneRun = idsOfOneRun(maps, run);
  ++qxTD->exceptionCount;
  ++qxTD->seqNum;
  f.seqNum = 0;
  if (qxReadSetting(app->QXSys.enableExceptionInSeqBlob) == 1) {
    dumpeRecordForException(qxTD);
    f.seqNum = qxTD->seqNum;
  }
  // Ids of a run that a start ended meanwhile, or of two runs, may name other texts.
  if (!oneRun) {
    QX_EX_LOG(0, "Info", "Exception record dropped: a new run began while it was made");
    return;
  }
  f.flowpathInstance = qxTD->flowpathInstance;
  f.startTimeSecs = (starttime - app->server.trvEpochDiffTime) / 1000;
  f.methodId = methodId;
  f.lineNumber = exceptionLineNum < 1 ? -1 : exceptionLineNum;
  f.stackTrace = t.trace.data();
  writeRecord38(f, t.trace.size());
}

}  // namespace

void handleExceptionParameters(QXPerThreadData_t* qxTD, methodPropProperties* mPP, long long starttime,
                               const char* exceptionClassName, const char* exceptionMessage,
                               const char* throwingClassName, const char* throwingMethodName,
                               const char* exceptionCause, int exceptionLineNum, const char* stackTraceArr) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD) return;
  const std::string_view throwingClass = keyPart(throwingClassName);
  const std::string_view throwingMethod = keyPart(throwingMethodName);
  if (!mPP) {
    if (qxWorksThroughProxy(app)) return;
    mPP = findMethod(qxTD->hasMapNodePtr, methodKey(throwingClass, throwingMethod));
  }
  std::string_view trace;
  if (stackTraceArr) trace = {stackTraceArr, strnlen(stackTraceArr, QX_EXCEPTION_RECORD_MAX)};
  handleReport(app, qxTD, mPP, starttime,
               measureReport(exceptionClassName, exceptionMessage, partOrMissing(throwingClassName, throwingClass),
                             partOrMissing(throwingMethodName, throwingMethod), exceptionCause, trace),
               exceptionLineNum);
}

extern "C" QX_EXPORT void getstacktracearray(qxBTHandle qxTDHandle, const char* stacktracearray, const char* fileName,
                                             const char* className, const char* throwingClassName,
                                             const char* message, const char* throwingmethodName, int lineNumber,
                                             const char* ExceptionCause) {
  QXStateHold hold(qxTDHandle ? qxAcquireState(qxTDHandle) : nullptr);
  QXPerThreadData_t* qxTD = hold.state;
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!qxTD || !stacktracearray) {
    QX_EX_LOG(1, "Error", "Either qxTD or StacktraceArray is NULL");
    return;
  }
  if (!app) return;
  std::string_view trace = keepStackTrace(qxTD, stacktracearray);
  if (!trace.data()) trace = "";
  const char* cause = ExceptionCause ? ExceptionCause : "NULL";
  const std::string_view throwingClass = keyPart(throwingClassName);
  const std::string_view throwingMethod = keyPart(throwingmethodName);
  // The transaction's hold moves to the current table, where the method is looked up without a lock.
  qxTD->hasMapNodePtr = qxPinCurrentMethodVersion(qxTD->hasMapNodePtr);
  methodPropProperties* mPP = findMethod(qxTD->hasMapNodePtr, methodKey(throwingClass, throwingMethod));
  const long long starttime = my_gettimeofday();
  if (qxWorksThroughProxy(app)) {
    ExceptionDataEncode(qxTD->flowpathInstance, starttime, className, message, throwingClassName, throwingmethodName,
                        cause, lineNumber, trace.data());
    // The proxy's record of it takes a sequence number: the calls numbered here for correlation
    // headers count it as well.
    if (qxReadSetting(app->qxException.exceptionCaptureMode) != 0 && (className || message) &&
        !qxExceptionClassFiltered(measureReport(className, message, {}, {}, nullptr, {}).classWhole))
      ++qxTD->seqNum;
    return;
  }
  if (!mPP) {
    QX_EX_LOG(1, "Info", "[%s] is not an instrumented method", throwingmethodName ? throwingmethodName : "(null)");
    return;
  }
  handleReport(app, qxTD, mPP, starttime,
               measureReport(className, message, partOrMissing(throwingClassName, throwingClass),
                             partOrMissing(throwingmethodName, throwingMethod), cause, trace),
               lineNumber);
}
