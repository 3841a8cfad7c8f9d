// Method entry and exit of the flowpath generator, with the method-table door, the ends of
// callouts and the timing records of open entries.
#include "flowpath/QXFlowpathGenerator.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "QXAutoInstrReport.h"
#include "QXEnableResourceUrl.h"
#include "QXFrameSend.h"
#include "QXInstance.h"
#include "QXMethodManager.h"
#include "QXSQLProcessor.h"
#include "backend/QXBackendMonitor.h"
#include "backend/QXBackendNaming.h"
#include "flowpath/QXDebugTrail.h"
#include "flowpath/QXFlowpathParts.h"
#include "flowpath/QXPerThreadData.h"
#include "flowpath/QXSessionCookie.h"
#include "flowpath/QXStateFlags.h"
#include "mm/QXMethodMonitor.h"
#include "qx_span.h"
#include "qxlb_codec.h"
#include "qxlb_cpu_clock.h"
#include "qxlb_format.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

using namespace qxfp;

std::atomic<long long> qxFixedThreadCpuNs{0};

namespace {

// Durations reach the monitors' digests and histograms only within [0, kMaxMonitoredMs].
constexpr long long kMaxMonitoredMs = 0x7fffffffLL;
long long clampDuration(long long ms) { return std::clamp(ms, 0LL, kMaxMonitoredMs); }

// The outcome of a callout's end: the backend it was counted under and its resource id.
struct CalloutEnd {
  methodPropProperties* backend;
  long long resourceId;
  bool due = false;  // the exception exit writes its item and counts
  const char* text = nullptr;  // the escaped backend text, valid until the thread's next callout end
};

// An HTTP or DB callout gets a span while trace context is on.
bool calloutSpanWanted(const QXProxyInstance_t* app, const methodPropProperties* m) {
  return m && (m->type == 1 || m->type == 2) && app && app->QXSys.enableOTELStandard != 0;
}

// Spans of HTTP and DB callouts are made here unless a local proxy server traces them.
bool calloutSpansOn(const methodPropProperties* m) {
  QXProxyInstance_t* app = qxCurrentInstance();
  return calloutSpanWanted(app, m) && !qxWorksThroughProxy(app);
}

void beginCallout(QXPerThreadData_t* s, methodPropProperties* m, long long relStart, const char* url,
                  const char* DBQueryParam) {
  if (calloutSpansOn(m)) startCalloutSpan(s, m->type, url);
  if (m->type != 2) {
    ++s->httpCallOutDepth;
    return;
  }
  char* encoded = nullptr;
  if (DBQueryParam && *DBQueryParam) {
    size_t size = std::strlen(DBQueryParam) * 6 + 1;
    encoded = static_cast<char*>(std::calloc(size, 1));
    if (encoded) DBQueryParamEncoding(encoded, static_cast<int>(std::min<size_t>(size, 1 << 30)), DBQueryParam);
  }
  dbMethodEntry(s, relStart, url, "VelqoDB", encoded);
  std::free(encoded);
}

// The backend a callout ending with `end.text` is counted under, by the naming rules.
void nameBackend(QXProxyInstance_t* app, QXPerThreadData_t* s, methodPropProperties* m, CalloutEnd& end,
                 bool exception) {
  if (!end.text || !*end.text) return;
  if (m->type == 1 && app->QXSys.enableIPResourceURL != 0) end.resourceId = getIDForIPResourceURL(end.text);
  char rule[QX_BACKEND_RULE_MAX + 1];
  qxBackendRuleOf(qxBackendKindOf(m->type, exception), rule, sizeof rule);
  char name[1024];
  if (settingBackendName(end.text, rule, name, sizeof name))
    if (methodPropProperties* b = searchAndUpdateMethodHashMap(name, s->hasMapNodePtr, 1, m->type, m->callOutValue))
      end.backend = b;
}

// The memo of the transaction's last callout backend when this callout ends with the same text, under
// the same rules and the method-table version the transaction still holds.
const QXBackendMemo* notedBackend(const QXPerThreadData_t* s, const methodPropProperties* m, uint64_t rules,
                                  const char* text) {
  const QXBackendMemo& memo = s->backendMemo;
  if (!text || memo.callout != m || memo.rulesGeneration != rules || memo.version != s->hasMapNodePtr) return nullptr;
  const size_t length = strnlen(text, sizeof memo.raw);
  return static_cast<int>(length) == memo.rawLength && std::memcmp(text, memo.raw, length) == 0 ? &memo : nullptr;
}

void noteBackend(QXPerThreadData_t* s, const methodPropProperties* m, uint64_t rules, const char* text,
                 const CalloutEnd& end) {
  QXBackendMemo& memo = s->backendMemo;
  memo.callout = nullptr;
  const size_t length = strnlen(text, sizeof memo.raw);
  const size_t escapedLength = strnlen(end.text, sizeof memo.escaped);
  if (!end.backend || !*text || length >= sizeof memo.raw || escapedLength >= sizeof memo.escaped) return;
  std::memcpy(memo.raw, text, length);
  memo.rawLength = static_cast<int>(length);
  std::memcpy(memo.escaped, end.text, escapedLength + 1);
  memo.rulesGeneration = rules;
  memo.version = s->hasMapNodePtr;
  memo.backend = end.backend;
  memo.callout = m;
}

CalloutEnd endCallout(QXProxyInstance_t* app, QXPerThreadData_t* s, methodPropProperties* m, const char* backendText,
                      long long wall, int isError, int isCalOutDone, bool exception) {
  CalloutEnd end{m, 0};
  leaveCalloutSpan(s);
  static thread_local char escaped[16384];
  const char* text = backendText;
  // Read before the rules are: a table published meanwhile leaves a memo that the next callout does not take.
  const uint64_t rules = app->backendRulesGeneration.load(std::memory_order_acquire);
  if (const QXBackendMemo* memo = exception ? nullptr : notedBackend(s, m, rules, text)) {
    end.text = memo->escaped;
    end.backend = static_cast<methodPropProperties*>(memo->backend);
    if (m->type == 1 && app->QXSys.enableIPResourceURL != 0) end.resourceId = getIDForIPResourceURL(end.text);
  } else if (text && !exception) {
    escapeHTMLforBackendName(escaped, sizeof escaped, text);
    end.text = escaped;
    nameBackend(app, s, m, end, exception);
    noteBackend(s, m, rules, text, end);
  } else {
    end.text = text;
    if (text && *text) nameBackend(app, s, m, end, exception);
  }
  if (!(text && *text) && m->type == 2) {
    if (methodPropProperties* b = searchAndUpdateMethodHashMap(text, s->hasMapNodePtr, 0, 2, m->callOutValue))
      end.backend = b;
  }
  long long monWall = clampDuration(wall);
  bool outside = app->QXSys.enableCaptureDataOutsideTxn != 0;
  if (m->type == 2) {
    ++s->seqNum;
    --s->tlSQLObj.DBCallDepth;
    end.due = s->tlSQLObj.DBCallDepth <= 0 || outside;
    if (end.due && !exception) updateCounterAndDurationForBackend(s, end.backend, monWall, isError);
    return end;
  }
  --s->httpCallOutDepth;
  if (exception) {
    end.due = true;
    return end;
  }
  ++s->seqNum;
  // Every finished call is counted under its backend. Only the callout item needs the sequence
  // number the correlation header reserved (writesCalloutItem).
  if (isCalOutDone != 0) updateCounterAndDurationForBackend(s, end.backend, monWall, isError);
  return end;
}

bool writesCalloutItem(const QXPerThreadData_t* s, const methodPropProperties* m, int isCalOutDone) {
  if (m->type == 2) return s->tlSQLObj.DBCallDepth <= 0;
  if (m->type == 1 || m->type == 27) return s->tierCallOutSeqNum != 0 && isCalOutDone != 0;
  return false;
}

// The transaction's pin follows the current version; the counts move with it so
// that each version counts the transactions that read it.
void movePinToCurrent(QXPerThreadData_t* s) {
  s->backendMemo.callout = nullptr;  // its records belong to the version left
  s->hasMapNodePtr = qxPinCurrentMethodVersion(s->hasMapNodePtr);
}

methodPropProperties* methodForEntry(QXProxyInstance_t* app, QXPerThreadData_t* s, void* methodPtr, const char* mName,
                                     bool registerNew) {
  node_t* current = app->methodHashMapNode.load(std::memory_order_acquire);
  if (methodPtr && s->hasMapNodePtr == current && app->QXAgentSetting.enableProxyServer == 0)
    return static_cast<methodPropProperties*>(methodPtr);
  // The pin follows the current version; a pin on it already stays as it is.
  if (s->hasMapNodePtr != current) movePinToCurrent(s);
  if (!s->hasMapNodePtr) return nullptr;
  return registerNew ? searchAndUpdateMethodHashMap(mName, s->hasMapNodePtr, 0, 0, 0)
                     : getMethodPropFromMethodName(mName, s->hasMapNodePtr);
}

// The record goes back to the host as its descriptor, which it may pass on any later call.
void markUsed(methodPropProperties* m) {
  std::atomic_ref<int> used(m->usedFlag);
  if (used.load(std::memory_order_relaxed) != 1) used.store(1, std::memory_order_relaxed);
  qxKeepMethodRecord(m);
}

bool isGoAgent(const QXProxyInstance_t* app) {
  const char* type = app->QXBCISetting.agentType;
  return type && (type[0] == 'g' || type[0] == 'G') && strcasecmp(type, "go") == 0;
}

// The callout item of these kinds gives back the number a correlation header reserved.
bool itemClearsReservation(int type) { return type != 2 && type != 6 && type != 27; }

void numberClientExit(QXProxyInstance_t* app, QXPerThreadData_t* s, methodPropProperties* m, const char* argValue,
                      int isCalOutDone) {
  const bool callout = m && (m->isEntryPoint & 2) && !s->tlIsBTExcluded;
  if (callout) ++s->seqNum;
  if (m && (m->isEntryPoint & 8)) {
    const methodPropProperties* custom = m->customCalloutptr ? m->customCalloutptr : m;
    ++s->seqNum;
    if (itemClearsReservation(custom->type)) s->tierCallOutSeqNum = 0;
  }
  if (s->tlNonServiceMethodCount > app->QXSys.bciMaxNonServiceMethodsPerFP) {
    --s->tlNonServiceMethodCount;
  } else {
    ++s->seqNum;
    // The replay writes a captured argument as a record of its own, which takes the next number.
    if (argValue && argumentsCaptured(app)) ++s->seqNum;
  }
  if (callout && m->type == 1 && s->tierCallOutSeqNum != 0 && isCalOutDone != 0) s->tierCallOutSeqNum = 0;
}

}  // namespace

namespace qxfp {

QXPerThreadData_t* transactionOf(const QXProxyInstance_t* app, QXPerThreadData_t* given, const char* TLS) {
  return worksWithLocalProxyServer(app) ? searchqxTDfromHashMap(TLS) : given;
}

void numberClientEntry(QXProxyInstance_t* app, QXPerThreadData_t* s, methodPropProperties* m, bool forced) {
  if (!(m && (m->isEntryPoint & 1))) ++s->tlNonServiceMethodCount;
  const bool levelOne = m && m->callOutValue == 1;
  if (s->tlNonServiceMethodCount <= app->QXSys.bciMaxNonServiceMethodsPerFP && !s->tlIsBTExcluded &&
      (s->tlIsFPCaptured || forced || levelOne) && !(m && qxAutoDeInstrumented(app, m)))
    ++s->seqNum;
}

}  // namespace qxfp

// ---- Method table door ----

namespace {

// Key prefixes of the callout kinds, and the key used when the backend has no name.
struct QXCalloutKey {
  int type;
  int callOutValue;  // -1: any
  const char* prefix;
  const char* defaultKey;  // null: the prefix and "_"
};

constexpr QXCalloutKey kCalloutKeys[] = {
    {6, -1, "CUSTOM", nullptr},           {1, -1, "HTTP", nullptr},           {2, 10, "DB", "DB_SQLDB"},
    {2, 16, "REDIS", "DB_REDIS"},         {2, 15, "MONGO", "DB_MONGO"},       {2, 17, "ORACLE", "DB_ORACLE"},
    {2, 18, "MYSQL", "DB_MYSQL"},         {2, 19, "PGSQL", "DB_PGSQL"},       {2, 20, "MEMCACHED", "DB_MEMCACHED"},
    {2, 21, "ODBC", "DB_ODBC"},           {2, 22, "CASSANDRA", "DB_CASSANDRA"}, {2, 23, "SQLITE", "DB_SQLITE"},
    {2, 25, "FIREBIRD", "DB_FIREBIRD"},   {2, 6, "COUCHBASE", "DB_COUCHBASE"}, {2, 24, "DB2", "DB_DB2"},
    {27, 27, "MQ", "MQ_RABBIT"},
};

const QXCalloutKey* calloutKeyOf(int type, int callOutValue) {
  if (type == 0) return nullptr;  // a plain method, as every method the host names is
  for (const QXCalloutKey& k : kCalloutKeys)
    if (k.type == type && (k.callOutValue < 0 || k.callOutValue == callOutValue)) return &k;
  return nullptr;
}

// The lookup key of a name under a kind, in `out`; false for an HTTP kind without a name.
bool methodKeyOf(const char* mName, int type, int callOutValue, char* out, size_t size) {
  const QXCalloutKey* k = calloutKeyOf(type, callOutValue);
  if (!k) {
    qxlb_format(out, size, "%s", mName ? mName : "");
    return true;
  }
  if (k->type == 1 && !mName) return false;
  if ((!mName || !*mName) && k->defaultKey)
    qxlb_format(out, size, "%s", k->defaultKey);
  else
    qxlb_format(out, size, "%s_%s", k->prefix, mName ? mName : "");
  return true;
}

// The slow path: the lookup repeated under the lock, numbering, the backend cap and registration.
methodPropProperties* registerMethodLocked(QXProxyInstance_t* app, const char* key, const char* mName, node_t* node,
                                           int updateFlag, int type, int callOutValue) {
  // A version published while this thread waited for the lock is where a new name belongs: filed
  // into the pinned one, it would be missing from the current one and numbered again there.
  if (node_t* current = app->methodHashMapNode.load(std::memory_order_acquire)) node = current;
  bool http = calloutKeyOf(type, callOutValue) && type == 1;
  char escaped[4096];
  const char* fileKey = key;
  if (http && !getMethodPropFromMethodName(key, node)) {
    escapeHTML(escaped, sizeof escaped, key, 0);
    fileKey = escaped;
  }
  const bool backend = calloutKeyOf(type, callOutValue) != nullptr;
  if (methodPropProperties* found = getMethodPropFromMethodName(fileKey, node)) {
    // A name the pool refused to announce stays untraced until a later call announces it.
    if (idOf(found) == -1) {
      if (!qxNumberMethodRecord(found)) return nullptr;
      if (backend) checkAndIncrementAggrBackendDataArray(found);
    }
    return found;
  }
  QXBackendMonitor_t& bm = app->QXBackendMonitor;
  if (updateFlag == 1 && bm.backendIDCounter >= bm.maxIPCount) {
    if (methodPropProperties* others = getMethodPropFromMethodName("Others", node)) return others;
    fileKey = "Others";
  }
  // Filed on its own: a custom callout backend met at a callout's end takes the next id like any name.
  methodPropProperties* record = qxFileMethodWithNextId(fileKey, 0, type, node, callOutValue);
  if (!record) return nullptr;
  if (http) {
    record->mon_methodName = strdup(key);
    // The unescaped name finds the same record at once next time.
    if (record->mon_methodName && std::strcmp(key, fileKey) != 0) fileMethodUnderKey(node, key, record);
  }
  if (updateFlag) ++bm.backendIDCounter;
  if (backend) checkAndIncrementAggrBackendDataArray(record);
  return record;
}

}  // namespace

methodPropProperties* searchAndUpdateMethodHashMap(const char* mName, node_t* methodHashMapNodeLocal, int updateFlag,
                                                   int type, int callOutValue) {
  if (!methodHashMapNodeLocal) return nullptr;
  // A plain method's key is its name: a known one is found without copying it.
  if (mName && *mName && !calloutKeyOf(type, callOutValue)) {
    methodPropProperties* known = getMethodPropFromMethodName(mName, methodHashMapNodeLocal);
    if (known && idOf(known) != -1) return known;
  }
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  char key[2048];
  if (!methodKeyOf(mName, type, callOutValue, key, sizeof key)) return nullptr;
  if (!calloutKeyOf(type, callOutValue) && !key[0]) return nullptr;
  methodPropProperties* found = getMethodPropFromMethodName(key, methodHashMapNodeLocal);
  if (found && (idOf(found) != -1 || calloutKeyOf(type, callOutValue))) return found;
  getMethodHashMapLock();
  methodPropProperties* record =
      registerMethodLocked(app, key, mName, methodHashMapNodeLocal, updateFlag, type, callOutValue);
  // It may come from a version newer than the one this thread holds.
  qxKeepMethodRecord(record);
  releaseMethodHashMapLock();
  return record;
}

void saveNodeAndIncrementMethodRefCount(QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  movePinToCurrent(qxTD);
  node_t* node = qxTD->hasMapNodePtr;
  int count = node ? node->ref_count.load(std::memory_order_relaxed) : 0;
  if (count > 99) QX_FP_LOG(0, "Info", "Reference count of the method table is %d", count);
}

void qxDecrementMethodRefCount(node_t* methodHashMapNodeLocal) { qxUnpinMethodVersion(methodHashMapNodeLocal); }

// ---- Method entry and exit ----

long long getThreadCpuTimeNs() {
  long long fixed = qxFixedThreadCpuNs.load(std::memory_order_relaxed);
  if (fixed != 0) return fixed;
  return qxlb_thread_cpu_ns();
}

namespace {

// The record the current table has for `mName` (looked up, never registered), or null. Records
// stay valid after their version is replaced.
methodPropProperties* proxyClientMethod(const char* mName) {
  node_t* version = qxPinCurrentMethodVersion(nullptr);
  methodPropProperties* m = version && mName ? getMethodPropFromMethodName(mName, version) : nullptr;
  qxUnpinMethodVersion(version);
  return m;
}

int methodIdOf(const methodPropProperties* m) { return m ? idOf(m) : -1; }

// A proxy client keeps only the timing of a known method and hands the call to the proxy.
void proxyClientEntry(QXProxyInstance_t* app, QXPerThreadData_t* qxTD, const char* mName, const char* url,
                      const char* urlParameter, long long threadID, long long startTime, const char* DBQueryParam) {
  methodPropProperties* m = proxyClientMethod(mName);
  int id = methodIdOf(m);  // a method the table does not know goes to the proxy with id 0
  if (isMethodIdCounted(id)) CreateMdata(id, my_gettimeofday(), getThreadCpuTimeNs(), qxTD);
  // The proxy traces the call; the span the host gets back at the exit is made here.
  if (calloutSpanWanted(app, m)) startCalloutSpan(qxTD, m->type, url);
  // The proxy replays the frame later: an entry the host gave no time happened now.
  if (startTime < 1) startTime = my_gettimeofday();
  MethodEntryEncode(id < 0 ? 0 : id, qxTD->flowpathInstance, threadID, mName, url, urlParameter, startTime,
                    DBQueryParam);
  numberClientEntry(app, qxTD, m, false);
}

void proxyClientExit(QXProxyInstance_t* app, QXPerThreadData_t* qxTD, const char* mName, long long cpu,
                     int statusCode, const char* backendName, long long wall, long long threadID, int isCalloutDone,
                     int eventType, const char* argValue, long long endTime, char** strSpan) {
  if (endTime < 1) endTime = my_gettimeofday();
  methodPropProperties* m = proxyClientMethod(mName);
  int id = methodIdOf(m);
  if (isMethodIdCounted(id)) UpdateMData(endTime, id, qxTD, &cpu, &wall);
  if (calloutSpanWanted(app, m)) leaveCalloutSpan(qxTD);
  // The span's fields come from the backend text as the host gave it: the proxy escapes it for its records.
  if (strSpan && calloutSpanWanted(app, m)) *strSpan = endCalloutSpan(qxTD, m, backendName);
  // The frame carries the number a correlation header reserved for this call, as the exit finds it.
  MethodExitEncode(id < 0 ? 0 : id, statusCode, eventType, isCalloutDone, threadID, wall, qxTD->flowpathInstance, cpu,
                   mName, backendName, qxTD->tierCallOutSeqNum, endTime, argValue);
  numberClientExit(app, qxTD, m, argValue, isCalloutDone);
}

// The entry on a running instance and a given state: the front doors check those and call it.
void* methodEntryOn(QXProxyInstance_t* app, QXPerThreadData_t* qxTD, void* methodPtr, const char* mName,
                    const char* url, const char* urlParameter, long long threadID, char forceDump, const char* TLS,
                    long long startTime, const char* DBQueryParam) {
  if (!mName || !*mName) {
    QX_FP_LOG(0, "Info", "Method Name for %lld is : '%s'.", qxTD->flowpathInstance, mName ? mName : "");
    return nullptr;
  }
  if (!(qxTD = transactionOf(app, qxTD, TLS))) return nullptr;
  long long cpu = getThreadCpuTimeNs();
  if (startTime == 0) startTime = my_gettimeofday();
  long long relStart = startTime - epochBase(app) - qxTD->tlFlowPathTimeStampInMS;
  methodPropProperties* m = methodForEntry(app, qxTD, methodPtr, mName, true);
  const int id = m ? idOf(m) : -1;
  if (id < 0) return nullptr;
  markUsed(m);
  // A de-instrumented method is not traced at all: no item, no count, no callout, no timing.
  if (qxAutoDeInstrumented(app, m)) return nullptr;
  if (!(m->isEntryPoint & 1)) ++qxTD->tlNonServiceMethodCount;
  if (urlParameter) copyText(qxTD->tlURLParameters, sizeof qxTD->tlURLParameters, urlParameter);
  if (threadID != 0) qxTD->agentThreadID = threadID;
  if (!qxTD->tlIsBTExcluded && (m->isEntryPoint & 2)) beginCallout(qxTD, m, relStart, url, DBQueryParam);
  bool levelOne = m->callOutValue == 1;
  if (qxTD->tlNonServiceMethodCount <= app->QXSys.bciMaxNonServiceMethodsPerFP && !qxTD->tlIsBTExcluded &&
      (qxTD->tlIsFPCaptured || forceDump == 1 || levelOne)) {
    ++qxTD->seqNum;
    {
      std::lock_guard blob(qxTD->sequenceBlobLock);
      updateFPSeqBlobOn(app, qxTD, id, relStart, 0, -1, -1, m->isAsyncCall, threadID, url, 0);
    }
    if (app->QXSys.dumpDebugData) updateDebugModeData(qxTD, id, 0);
  }
  if (isMethodIdCounted(id)) {
    ++qxTD->methodEntryExitCounter[id];
    ++qxTD->openEntryCount;
    CreateMdata(id, startTime, cpu, qxTD);
  }
  return m;
}

bool runsOn(const QXProxyInstance_t* app, const QXPerThreadData_t* qxTD) { return app && qxTD && isRunning(app); }

}  // namespace

void* qxMethodEntryOn(QXProxyInstance_t* app, void* methodPtr, QXPerThreadData_t* qxTD, const char* mName,
                      const char* url, const char* urlParameter, long long threadID, const char* pName, const char* TLS,
                      long long startTime, const char* DBQueryParam) {
  if (!runsOn(app, qxTD)) return nullptr;
  if (qxWorksThroughProxy(app)) {
    proxyClientEntry(app, qxTD, mName, url, urlParameter, threadID, startTime, DBQueryParam);
    return nullptr;
  }
  return methodEntryOn(app, qxTD, methodPtr, mName, url, urlParameter, threadID, 0, TLS, startTime, DBQueryParam);
}

void* qxMethodEntry(void* methodPtr, QXPerThreadData_t* qxTD, const char* mName, const char* url,
                    const char* urlParameter, long long threadID, const char* pName, const char* TLS, long long startTime,
                    const char* DBQueryParam) {
  return qxMethodEntryOn(qxCurrentInstance(), methodPtr, qxTD, mName, url, urlParameter, threadID, pName, TLS,
                         startTime, DBQueryParam);
}

void* qxMethodEntryEx(void* methodPtr, QXPerThreadData_t* qxTD, const char* mName, const char* url,
                      const char* urlParameter, long long threadID, const char* pName, char forceDump, const char* TLS,
                      long long startTime, const char* DBQueryParam) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!runsOn(app, qxTD)) return nullptr;
  return methodEntryOn(app, qxTD, methodPtr, mName, url, urlParameter, threadID, forceDump, TLS, startTime,
                       DBQueryParam);
}

namespace {

// The exit on a running instance and a given state: the front doors check those and call it.
void* methodExitOn(QXProxyInstance_t* app, QXPerThreadData_t* qxTD, void* methodPtr, const char* mName,
                   long long fpCPUTime, int statusCode, const char* backendName, long long methodWallTime,
                   char forceDump, long long threadId, int isCalOutDone, const char* TLS, const char* argValue,
                   long long endTime, char** strSpan) {
  if (!mName || !*mName) {
    QX_FP_LOG(0, "Info", "Method name for '%lld' is : '%s'.", qxTD->flowpathInstance, mName ? mName : "");
    return nullptr;
  }
  if (!(qxTD = transactionOf(app, qxTD, TLS))) return nullptr;
  // An exit given no end time is measured at the moment it is reported.
  if (endTime < 1) endTime = my_gettimeofday();
  long long calloutTime = (endTime - epochBase(app) - qxTD->tlFlowPathTimeStampInMS) / 1000;
  if (statusCode >= 0) qxTD->tlStatusCode = statusCode;
  int isError = qxTD->tlStatusCode >= 200 && qxTD->tlStatusCode <= 299 ? 0 : 1;
  methodPropProperties* m = methodForEntry(app, qxTD, methodPtr, mName, false);
  // A method with no id in this run had no entry traced in it: there is nothing to end.
  if (!m || idOf(m) < 0) return nullptr;
  markUsed(m);
  long long wall = methodWallTime;
  long long cpu = fpCPUTime;
  int id = idOf(m);
  // A de-instrumented method's entry was not traced. An entry traced before the method was removed is
  // matched below and gets its exit, so that the sequence stays whole.
  if (!isMethodIdCounted(id) && qxAutoDeInstrumented(app, m)) return nullptr;
  if (isMethodIdCounted(id)) {
    if (qxTD->methodEntryExitCounter[id] <= 0) {
      QX_CTRL_LOG(3, "Info", "FPI = %lld Method Exit = '%s,%d,%d' Entry Not Found", qxTD->flowpathInstance, mName, id,
                  qxTD->methodEntryExitCounter[id]);
      return nullptr;
    }
    UpdateMData(endTime, id, qxTD, &cpu, &wall);
    if (app->QXSys.enableCpuTime < 3 && isGoAgent(app)) cpu = 0;
    --qxTD->methodEntryExitCounter[id];
    --qxTD->openEntryCount;
  }
  bool callout = (m->isEntryPoint & 2) && !qxTD->tlIsBTExcluded;
  CalloutEnd end{m, 0};
  if (callout) end = endCallout(app, qxTD, m, backendName, wall, isError, isCalOutDone, false);
  if (m->isEntryPoint & 8) {
    methodPropProperties* custom = m->customCalloutptr ? m->customCalloutptr : m;
    ++qxTD->seqNum;
    {
      std::lock_guard blob(qxTD->sequenceBlobLock);
      updateFPSeqBlobWithTierCallOutRecord(qxTD, calloutTime, wall, custom, end.resourceId);
    }
    updateCounterAndDurationForBackend(qxTD, custom, clampDuration(wall), 0);
  }
  if (m->isEntryPoint & 4) updateCounterAndDurationForMethod(qxTD, m, clampDuration(wall));
  bool levelOne = m->callOutValue == 4;
  std::lock_guard blob(qxTD->sequenceBlobLock);
  if (qxTD->tlNonServiceMethodCount > app->QXSys.bciMaxNonServiceMethodsPerFP) {
    --qxTD->tlNonServiceMethodCount;
  } else {
    ++qxTD->seqNum;
    // The item says "argument captured" only when its record 19 was written.
    int captured = argValue && argumentsCaptured(app) && dump19RecordForSpecificMethodArg(qxTD, id, argValue) ? 1 : 0;
    if (!qxTD->tlIsBTExcluded && (qxTD->tlIsFPCaptured || forceDump == 1 || levelOne)) {
      updateFPSeqBlobOn(app, qxTD, id, wall, 1, -1, cpu, m->isAsyncCall, threadId, nullptr, captured);
      if (app->QXSys.dumpDebugData) updateDebugModeData(qxTD, id, 1);
    }
  }
  if (callout && writesCalloutItem(qxTD, m, isCalOutDone))
    updateFPSeqBlobWithTierCallOutRecord(qxTD, calloutTime, wall, end.backend, end.resourceId);
  if (callout && strSpan && calloutSpansOn(m)) *strSpan = endCalloutSpan(qxTD, m, end.text);
  return m;
}

}  // namespace

void* qxMethodExitOn(QXProxyInstance_t* app, void* methodPtr, QXPerThreadData_t* qxTD, const char* mName,
                     long long fpCPUTime, int statusCode, const char* backendName, long long methodWallTime,
                     long long threadID, int isCalloutDone, const char* TLS, int event_type, const char* argValue,
                     long long endTime, char** strSpan) {
  if (!runsOn(app, qxTD)) return nullptr;
  if (qxWorksThroughProxy(app)) {
    proxyClientExit(app, qxTD, mName, fpCPUTime, statusCode, backendName, methodWallTime, threadID, isCalloutDone,
                    event_type, argValue, endTime, strSpan);
    return nullptr;
  }
  return methodExitOn(app, qxTD, methodPtr, mName, fpCPUTime, statusCode, backendName, methodWallTime, 0, threadID,
                      isCalloutDone, TLS, argValue, endTime, strSpan);
}

void* qxMethodExit(void* methodPtr, QXPerThreadData_t* qxTD, const char* mName, long long fpCPUTime, int statusCode,
                   const char* backendName, long long methodWallTime, long long threadID, int isCalloutDone,
                   const char* TLS, int event_type, const char* argValue, long long endTime, char** strSpan) {
  return qxMethodExitOn(qxCurrentInstance(), methodPtr, qxTD, mName, fpCPUTime, statusCode, backendName,
                        methodWallTime, threadID, isCalloutDone, TLS, event_type, argValue, endTime, strSpan);
}

void* qxMethodExitEx(void* methodPtr, QXPerThreadData_t* qxTD, const char* mName, long long fpCPUTime, int statusCode,
                     const char* backendName, long long methodWallTime, char forceDump, long long threadId,
                     int isCalOutDone, const char* TLS, const char* argValue, long long endTime, char** strSpan) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!runsOn(app, qxTD)) return nullptr;
  return methodExitOn(app, qxTD, methodPtr, mName, fpCPUTime, statusCode, backendName, methodWallTime, forceDump,
                      threadId, isCalOutDone, TLS, argValue, endTime, strSpan);
}

void* qxMethodExitException(void* methodPtr, QXPerThreadData_t* qxTD, const char* mName, long long fpCPUTime,
                            int statusCode, const char* backendName, long long methodWallTime, char forceDump,
                            long long threadId, int isCalOutDone, const char* TLS, int event_type) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !isRunning(app)) return nullptr;
  if (!(qxTD = transactionOf(app, qxTD, TLS))) return nullptr;
  long long calloutTime = my_gettimeofday() - epochBase(app) - qxTD->tlFlowPathTimeStampInMS;
  if (statusCode >= 0 && statusCode > qxTD->tlStatusCode) qxTD->tlStatusCode = statusCode;
  int isError = qxTD->tlStatusCode >= 200 && qxTD->tlStatusCode <= 299 ? 0 : 1;
  if (!mName || !*mName) return nullptr;
  methodPropProperties* m = methodForEntry(app, qxTD, methodPtr, mName, false);
  // A method with no id in this run had no entry traced in it: there is nothing to end.
  if (!m || idOf(m) < 0) return nullptr;
  markUsed(m);
  long long wall = methodWallTime;
  long long monWall = clampDuration(wall);
  CalloutEnd end{m, 0};
  if ((m->isEntryPoint & 2) && !qxTD->tlIsBTExcluded) {
    end = endCallout(app, qxTD, m, backendName, wall, isError, isCalOutDone, true);
    if (end.due) {
      updateFPSeqBlobWithTierCallOutExceptionRecord(qxTD, calloutTime, wall, end.backend, end.resourceId);
      updateCounterAndDurationForBackend(qxTD, end.backend, monWall, isError);
    }
  }
  if (m->isEntryPoint & 8) {
    methodPropProperties* custom = m->customCalloutptr ? m->customCalloutptr : m;
    updateFPSeqBlobWithTierCallOutExceptionRecord(qxTD, calloutTime, wall, custom, end.resourceId);
    updateCounterAndDurationForBackend(qxTD, custom, monWall, isError);
  }
  if (m->isEntryPoint & 4) updateCounterAndDurationForMethod(qxTD, m, monWall);
  bool levelOne = m->callOutValue == 4;
  if (qxTD->tlNonServiceMethodCount > app->QXSys.bciMaxNonServiceMethodsPerFP) {
    --qxTD->tlNonServiceMethodCount;
  } else if (!qxTD->tlIsBTExcluded && (qxTD->tlIsFPCaptured || forceDump == 1 || levelOne) &&
             !qxAutoDeInstrumented(app, m)) {
    ++qxTD->seqNum;
    {
      std::lock_guard blob(qxTD->sequenceBlobLock);
      updateFPSeqBlob(qxTD, idOf(m), wall, event_type, -1, fpCPUTime, m->isAsyncCall, threadId, nullptr, 0);
    }
    if (app->QXSys.dumpDebugData) updateDebugModeData(qxTD, idOf(m), event_type);
  }
  return m;
}

void escapeHTMLforBackendName(char* sb, int len, const char* msgData) {
  static constexpr QXEncodeTable kBackendCodes =
      qxMakeEncodeTable({{'\n', "&#010;"}, {'\r', "&#013;"}, {'"', "&#034;"}, {'&', "&#038;"}, {'\'', "&#039;"},
                         {',', "&#044;"}, {'.', "&#46;"}, {':', "&#58;"}, {'\\', "&#092;"}, {'^', "&#094;"}});
  if (!sb || len < 1) return;
  sb[0] = 0;
  qxlb_encode_with_table(sb, len, msgData, kBackendCodes, 7);
}

void CreateMdata(int methodid, long long startTime, long long start_mCPUTime, QXPerThreadData_t* qxTD) {
  if (!qxTD || !isMethodIdCounted(methodid)) return;
  QXMDataTable_t& table = qxTD->sdkAgentHash;
  int count = qxTD->methodEntryExitCounter[methodid];
  QXMData_t* slot = nullptr;
  for (int i = table.count - 1; i >= 0 && !slot; --i)
    if (table.rec[i].methodId == methodid && table.rec[i].entryCount == count) slot = &table.rec[i];
  if (!slot) {
    // A full table keeps the entry usable: the exit then reports the durations it is given.
    if (table.count >= QX_MAX_OPEN_METHODS) return;
    slot = &table.rec[table.count++];
  }
  *slot = QXMData_t{methodid, count, startTime, start_mCPUTime};
}

void UpdateMData(long long endtime, int methodid, QXPerThreadData_t* qxTD, long long* fpCPUTime,
                 long long* methodWallTime) {
  if (!qxTD || !isMethodIdCounted(methodid)) return;
  QXMDataTable_t& table = qxTD->sdkAgentHash;
  int count = qxTD->methodEntryExitCounter[methodid];
  for (int i = table.count - 1; i >= 0; --i) {
    const QXMData_t rec = table.rec[i];
    if (rec.methodId != methodid || rec.entryCount != count) continue;
    // The innermost entry is the last one: nothing follows it.
    if (i + 1 < table.count)
      std::memmove(&table.rec[i], &table.rec[i + 1], sizeof(QXMData_t) * static_cast<size_t>(table.count - 1 - i));
    --table.count;
    if (methodWallTime) *methodWallTime = std::max(0LL, endtime - rec.startTime);
    // This thread's clock says nothing of a call the agent measured on its own.
    if (fpCPUTime && !(qxTD->bitFlags & QX_CPU_FROM_AGENT_FLAG))
      *fpCPUTime = std::max(0LL, getThreadCpuTimeNs() - rec.mCPUTime);
    return;
  }
}
