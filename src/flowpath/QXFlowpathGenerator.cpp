#include "flowpath/QXFlowpathGenerator.h"

#include <apr_hash.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "QXFrameSend.h"
#include "QXInstance.h"
#include "QXManageTierCallOut.h"
#include "QXMethodManager.h"
#include "QXMonitorCommon.h"
#include "bt/QXBTTags.h"
#include "flowpath/QXDebugTrail.h"
#include "flowpath/QXFlowpathParts.h"
#include "flowpath/QXPerThreadData.h"
#include "flowpath/QXSessionCookie.h"
#include "flowpath/QXStateFlags.h"
#include "qx_span.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_format.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "qxlb_wall_clock.h"

using namespace qxfp;

namespace {

constexpr signed char kExcludedCategory = static_cast<signed char>(157);

// ---- Flowpath-id map ----

// The states filed by flowpath id, in shards that each have a lock of their own so that beginning and
// ending threads do not serialise on one: a state is linked into a bucket of its shard through its own
// fields, so filing allocates nothing. A state is found by its id text and instance.
struct FpiShard {
  std::mutex lock;
  QXPerThreadData_t* buckets[64] = {};
};
constexpr int kFpiShards = 64;
FpiShard fpiShards[kFpiShards];

uint64_t fpiHash(const char* text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (; *text; ++text) h = (h ^ static_cast<unsigned char>(*text)) * 0x100000001b3ull;
  return h;
}

// A state's place: its shard times 64 plus its bucket there.
int fpiPlaceOf(uint64_t hash) { return static_cast<int>(hash % (kFpiShards * 64)); }
FpiShard& fpiShardAt(int place) { return fpiShards[place / 64]; }
QXPerThreadData_t*& fpiBucketAt(int place) { return fpiShardAt(place).buckets[place % 64]; }

void forgetFlowpathId(QXPerThreadData_t* s) {
  if (!s->fpiRegistered.load(std::memory_order_acquire)) return;
  std::lock_guard hold(fpiShardAt(s->fpiShard).lock);
  if (!s->fpiRegistered.load(std::memory_order_relaxed)) return;
  for (QXPerThreadData_t** at = &fpiBucketAt(s->fpiShard); *at; at = &(*at)->fpiNext)
    if (*at == s) {
      *at = s->fpiNext;
      break;
    }
  s->fpiNext = nullptr;
  s->fpiRegistered.store(0, std::memory_order_release);
}

void registerFlowpath(QXProxyInstance_t* app, QXPerThreadData_t* s) {
  if (!app->fpiToTLS) return;
  forgetFlowpathId(s);  // a filing the state kept from an earlier transaction
  const int place = fpiPlaceOf(fpiHash(s->flowpathInstanceStr));
  std::lock_guard hold(fpiShardAt(place).lock);
  QXPerThreadData_t*& bucket = fpiBucketAt(place);
  // Two transactions of one millisecond can share an id: the later one takes the entry over.
  for (QXPerThreadData_t** at = &bucket; *at; at = &(*at)->fpiNext) {
    QXPerThreadData_t* other = *at;
    if (other->fpiApp == app && std::strcmp(other->flowpathInstanceStr, s->flowpathInstanceStr) == 0) {
      *at = other->fpiNext;
      other->fpiNext = nullptr;
      other->fpiRegistered.store(0, std::memory_order_release);
      break;
    }
  }
  s->fpiApp = app;
  s->fpiShard = place;
  s->fpiNext = bucket;
  bucket = s;
  s->fpiRegistered.store(1, std::memory_order_release);
}

void unregisterFlowpath(QXProxyInstance_t*, QXPerThreadData_t* s) {
  qxForgetThreadKeys(s);
  forgetFlowpathId(s);
}

// ---- Flowpath start ----

// The id field of the incoming text is the text up to its first "_"; its last character marks a forced dump.
void assignFlowpathId(QXPerThreadData_t* s, const char* text) {
  if (!text || std::strlen(text) < 2) {
    s->flowpathInstance = generate_flowpath_instance();
    return;
  }
  std::string_view t(text, strnlen(text, 1023));
  size_t sep = t.find('_');
  std::string_view idField = t.substr(0, sep);
  if (!idField.empty() && (idField.back() == 'F' || idField.back() == 'f')) s->tlIsForceDump = 1;
  if (sep != std::string_view::npos) {
    setTierCallOut(s, text);
    s->flowpathInstance = generate_flowpath_instance();
  } else {
    s->flowpathInstance = std::strtoll(text, nullptr, 10);
  }
}

// The value of the correlation header in the request header text ("name=value&..."), copied into `out`;
// null when the name does not occur or no "&" follows the pair.
const char* correlationValue(const char* header, const char* name, char* out, size_t size) {
  if (!header || !name) return nullptr;
  std::string_view h(header);
  size_t at = h.find(name);
  if (at == std::string_view::npos) return nullptr;
  size_t amp = h.find('&', at);
  if (amp == std::string_view::npos) return nullptr;
  size_t eq = h.find('=', at);
  if (eq == std::string_view::npos || eq > amp) return nullptr;
  copyText(out, size, h.substr(eq + 1, amp - eq - 1));
  return out;
}

// While a test run is running, every flowpath start gives its BT the default thresholds, unless the BT
// keeps thresholds of its own; whichever rule named the BT.
void giveFlowpathThresholds(const QXProxyInstance_t* app, QXPerThreadData_t* s) {
  if (s->tlBTObj && app->server.testRunRunning.load() == 1 && app->QXBCISetting.data_thread_running.load() == 1)
    setBTDefaultThreshold(s->tlBTObj, app->allSlow, app->allVerySlow);
}

// Stores the URL's path and query in the state and, with `findBT`, finds its BT. The URL text is only read.
void storeUrlAndBT(QXProxyInstance_t* app, QXPerThreadData_t* s, const char* url, const char* header, bool findBT) {
  std::string_view u(url ? url : "");
  if (s->tlURL[0] && !(s->tlIsFPHeaderDumped == 0 && std::strcmp(s->tlURL, "UnknownUrl") == 0 && u != "UnknownUrl"))
    return;
  char method[20] = "";
  if (size_t bar = u.find('|'); bar != std::string_view::npos) {
    copyText(method, sizeof method, u.substr(bar + 1));
    u = u.substr(0, bar);
  }
  if (size_t q = u.find('?'); q != std::string_view::npos) {
    copyText(s->tlURLParameters, sizeof s->tlURLParameters, u.substr(q + 1));
    u = u.substr(0, q);
  }
  copyText(s->tlURL, sizeof s->tlURL, u);
  if (!findBT) return;
  s->tlBTObj = get_obj_from_bt_name(s->tlURL, s->tlURLParameters, header, s->updateBTLock, method);
  if (s->tlBTObj) {
    giveFlowpathThresholds(app, s);
    return;
  }
  s->tlIsBTExcluded = 1;
  // The query string stays out of the trace: it may carry credentials.
  QX_FP_LOG(2, "Info", "FP (%lld) will be excluded as per BT rule, httpMethod = %s, url = %s", s->flowpathInstance,
            method, s->tlURL);
}

void setFPHeaderValues(QXProxyInstance_t* app, QXPerThreadData_t* s, const char* url, const char* escapedHeader) {
  bool headerBT = escapedHeader[0] && setHttpReqHeaderBT(s, escapedHeader) != 0;
  storeUrlAndBT(app, s, url, escapedHeader, !headerBT);
  if (headerBT) giveFlowpathThresholds(app, s);
}

// A session cookie continues its session, which keeps the capture decision of its first transaction,
// until the session holds too many transactions or sat idle too long. A new session begins with a
// capture decision of its own. A cookie without a single token counts as none.
void startSession(QXProxyInstance_t* app, QXPerThreadData_t* s, const char* cookie) {
  if (cookie && *cookie && parseQXCookieStr(cookie, s) == 0) {
    const QXSys_t& sys = app->QXSys;
    long long idleSecs = (s->tlFlowPathTimeStampInMS - s->last_fptimestamp_from_cookie) / 1000;
    if (s->instrumented != 0 || s->tlIsForceDump) s->tlIsFPCaptured = 1;
    bool tooMany = sys.maxFPCountInSession != 0 && s->totalFpcount > sys.maxFPCountInSession;
    bool idle = sys.qxSessionIdleTimeOutSecs != 0 && idleSecs >= sys.qxSessionIdleTimeOutSecs;
    if (!tooMany && !idle) return;
  }
  setFPCaptured(s, s->flowpathInstance);
  setValue(cookie, s);
}

// The request's pseudo method; the control thread replaces it when the table is emptied.
methodPropProperties* defaultMethod(QXProxyInstance_t* app) {
  return std::atomic_ref<methodPropProperties*>(app->DefaultMethod).load(std::memory_order_acquire);
}

// Gives back the version the transaction reads.
void releasePin(QXPerThreadData_t* s) {
  qxUnpinMethodVersion(s->hasMapNodePtr);
  s->hasMapNodePtr = nullptr;
}

signed char categoryOf(QXPerThreadData_t* s) {
  if (s->tlIsBTExcluded) return kExcludedCategory;
  return static_cast<signed char>(findCategoryOfBT(&s->tlBTObj->bt_threshold, s->tlDuration, s->tlStatusCode, s));
}

}  // namespace

void QXFlowpathGeneratorInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->QXFlowpathGenerator.maxCharactersInSeqBlob = QX_DEFAULT_MAX_CHARS_IN_SEQ_BLOB;
  qxEnsureInstanceMutex(app, &app->fpiToTLSLock);
}

// ---- Flowpath start ----

void setFPCaptured(QXPerThreadData_t* qxTD, long long flowpathInstance) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD) return;
  int pct = app->QXSys.bciInstrSessionPct;
  bool captured = pct > 99 || (pct > 0 && pct < 100 && randomNum() % 100 < pct) || qxTD->tlIsForceDump;
  if (app->QXSys.captureMethodForAllFP && pct >= 0) captured = true;
  qxTD->tlIsFPCaptured = captured ? 1 : 0;
}

QXPerThreadData_t* startFP(const char* flowpathinstance, const char* url, const char* btHeaderValue, const char* TLS,
                           const char* QXCookieStr, const char* YVCookieStr, const char* correlationIdHeader,
                           long long qTimeInMS, long long startTimeFP) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  // Read before the run is seen running: a run sealed meanwhile is never taken for a later one.
  const uint32_t poolRun = app->dataPoolRun.load();
  if (!isRunning(app) || app->server.gettingstopInstrumenatation.load() != 0) return nullptr;
  bool proxyClient = qxWorksThroughProxy(app);
  if (!proxyClient) getCurrentMethodTable();
  QXPerThreadData_t* s = get_free_tls_slot();
  if (!s) return nullptr;
  // A stop that came since the check above may already have swept the busy states: a state taken
  // after the sweep would stay busy, as no end gives back the state of a run that is over.
  if (app->server.testRunRunning.load(std::memory_order_seq_cst) == 0) {
    free_tls_slot(s);
    qxReleaseState(s);
    return nullptr;
  }
  forgetFlowpathId(s);  // before its id text is cleared
  resetAllThreadLocals(s, app->tlsdatastruct.load(std::memory_order_acquire));
  // The state comes held: what the start writes belongs to the run, also when its stop lands meanwhile.
  s->takenInPoolRun = poolRun;
  QXHeldEndWriting starting(s);
  s->tlFpCPUTime = getThreadCpuTimeNs();
  if (startTimeFP < 1) startTimeFP = my_gettimeofday();
  s->fpStartTimeforReset = qxlb_wall_us();
  s->tlFlowPathTimeStampInMS = startTimeFP - epochBase(app);
  assignFlowpathId(s, flowpathinstance);
  if (TLS && worksWithLocalProxyServer(app)) set_value(TLS, s);

  char escapedHeader[4096] = "";
  escapeURLEncodingForHttp(escapedHeader, sizeof escapedHeader, btHeaderValue);
  char valueBuf[1024];
  const char* correlation = correlationIdHeader;
  if (app->QXSys.captureCorrelationEnabled && btHeaderValue)
    correlation = correlationValue(btHeaderValue, correlationIdHeader, valueBuf, sizeof valueBuf);
  s->qTimeInMS = qTimeInMS;
  if (correlation) escapeURLEncoding(s->tlCorrelationIdHeader, sizeof s->tlCorrelationIdHeader, correlation);
  qxlb_format(s->flowpathInstanceStr, sizeof s->flowpathInstanceStr, "%lld", s->flowpathInstance);
  parseYVCookieStr(YVCookieStr, s);
  startSession(app, s, QXCookieStr);

  if (proxyClient) {
    // The transaction itself is traced by the local proxy server.
    std::string_view u(url ? url : "");
    copyText(s->tlURL, sizeof s->tlURL, u.substr(0, u.find('|')));
    transactionStartEncode(qTimeInMS, s->flowpathInstance, flowpathinstance ? flowpathinstance : "", url, btHeaderValue,
                           QXCookieStr, YVCookieStr, correlation, startTimeFP);
    // No reservation of an earlier transaction of this slot reaches the proxy, which starts without one;
    // the request's own method is the first call numbered.
    s->tierCallOutSeqNum = 0;
    numberClientEntry(app, s, defaultMethod(app), true);
    return s;
  }
  setFPHeaderValues(app, s, url, escapedHeader);
  registerFlowpath(app, s);
  saveNodeAndIncrementMethodRefCount(s);
  // Tags taken from the query resolve here, once; the header tags resolve where headers are captured.
  if (s->tlBTObj && s->tlBTObj->bt_id > 0 &&
      is_tag_applied_per_bt_or_globally(s->tlBTObj->bt_id, namespace_http_url_query_param))
    resolveTransactionTag(s, s->tlURLParameters, nullptr, s->tlBTObj->bt_id, namespace_http_url_query_param);
  qxMethodEntryEx(defaultMethod(app), s, QX_DEFAULT_METHOD_NAME, s->tlURL, nullptr, 0, nullptr, 1, TLS, startTimeFP,
                  nullptr);
  return s;
}

void startFPTemp(const char* flowpathinstance, const char* url, char* buf, size_t size) {
  if (!buf || size == 0) return;  // no transaction is started whose handle could not be given
  if (size < QX_HANDLE_TEXT_SIZE) {
    buf[0] = '\0';
    return;
  }
  QXPerThreadData_t* s = startFP(flowpathinstance, url, nullptr, nullptr, nullptr, nullptr, nullptr, -1, 0);
  const long long handle = static_cast<long long>(reinterpret_cast<intptr_t>(qxHandleOfState(s)));
  qxReleaseState(s);
  qxlb_format(buf, static_cast<int>(QX_HANDLE_TEXT_SIZE), "%lld", handle);
}

const char* getFPInstanceFromTL(QXPerThreadData_t* qxTD) { return qxTD ? qxTD->flowpathInstanceStr : nullptr; }

int getDBCallDepth(QXPerThreadData_t* qxTD) { return qxTD ? qxTD->tlSQLObj.DBCallDepth : 0; }

QXPerThreadData_t* getTLFromFPInstance(const char* fpi) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !fpi || !app->fpiToTLS) return nullptr;
  const int place = fpiPlaceOf(fpiHash(fpi));
  std::lock_guard hold(fpiShardAt(place).lock);
  for (QXPerThreadData_t* s = fpiBucketAt(place); s; s = s->fpiNext)
    if (s->fpiApp == app && std::strcmp(s->flowpathInstanceStr, fpi) == 0) return s;
  return nullptr;
}

// ---- Flowpath end ----

void endFP(QXPerThreadData_t* qxTD, int statusCode, const char* TLS, long long endTime, long long fpCPUTime,
           int tracerequest, char** strSpan) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !isRunning(app)) return;
  QXPerThreadData_t* const held = qxTD;
  // The CPU time and end belong to the transaction the key names, so it is found first.
  if (!(qxTD = transactionOf(app, qxTD, TLS))) return;
  // A stop landing now reclaims the transaction too: only the first of the two ends it.
  if (!qxClaimTransactionEnd(qxTD)) return;
  // A replayed transaction ends with the CPU time the agent measured; any other is measured here.
  long long cpu = (qxTD->bitFlags & QX_CPU_FROM_AGENT_FLAG) ? fpCPUTime : getThreadCpuTimeNs() - qxTD->tlFpCPUTime;
  qxTD->tlFpCPUTime = cpu;
  long long cpuPassed = cpu < 0 || app->QXSys.enableCpuTime == 0 ? 0 : cpu;
  // A given end (an agent's, replayed by the proxy after its frame travelled) is when the
  // transaction ended; without one it ends now.
  const long long endedAt = endTime < 1 ? my_gettimeofday() : endTime;
  if (endTime < 1) endTime = qxTD->tlFlowPathTimeStampInMS + epochBase(app);
  qxTD->setEndFPFlag = 1;
  bool spanOn = strSpan && app->QXSys.enableOTELStandard != 0;
  if (qxWorksThroughProxy(app)) {
    if (spanOn) *strSpan = GenerateTransactionSpan(qxTD);
    FreeMData(qxTD);
    transactionEndEncode(statusCode, qxTD->flowpathInstance, endedAt, cpuPassed, tracerequest);
    return;
  }
  // The stop's reclaim waits for the caller's hold on its state, so the end's records go in whole as
  // records of the run even when the stop lands between them.
  QXHeldEndWriting endOfHeld(qxTD == held ? held : nullptr);
  qxTD->tlDuration = endedAt - epochBase(app) - qxTD->tlFlowPathTimeStampInMS;
  qxMethodExitEx(defaultMethod(app), qxTD, QX_DEFAULT_METHOD_NAME, cpuPassed, statusCode, nullptr, qxTD->tlDuration, 1,
                 0, 0, TLS, nullptr, endTime, nullptr);
  if (!qxTD->tlBTObj) {
    // No record to write, but the transaction still gives back what it holds.
    releasePin(qxTD);
    unregisterFlowpath(app, qxTD);
    FreeMData(qxTD);
    return;
  }
  qxTD->tlCategory = categoryOf(qxTD);
  qxTD->btCategory = qxTD->tlCategory;
  if (!qxTD->tlIsBTExcluded) updateCounterAndDurationForBT(qxTD);
  {
    std::lock_guard blob(qxTD->sequenceBlobLock);
    dumpCompleteFlowpathSeqBlock(qxTD, qxTD->tlCategory, cpuPassed, qxTD->tlDuration, tracerequest);
  }
  dumpDataForDebug(qxTD);
  releasePin(qxTD);
  unregisterFlowpath(app, qxTD);
  FreeMData(qxTD);
  if (spanOn) *strSpan = GenerateTransactionSpan(qxTD);
}

void reset(QXPerThreadData_t* qxTD) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !isRunning(app)) return;
  if (qxWorksThroughProxy(app)) transactionResetEncode(qxTD->flowpathInstance);
  unregisterFlowpath(app, qxTD);
  resetAllThreadLocals(qxTD, app->tlsdatastruct.load(std::memory_order_acquire));
  free_tls_slot(qxTD);
}

void dumpIncompleteFPAtTestStop(QXPerThreadData_t* qxTD) {
  if (!qxTD) {
    QX_FP_LOG(3, "Info", "qxTD is NULL.");
    return;
  }
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  // The transaction's own end came first and wrote its record: only what it still holds goes back.
  if (!qxClaimTransactionEnd(qxTD)) {
    releasePin(qxTD);
    unregisterFlowpath(app, qxTD);
    return;
  }
  qxTD->tlDuration = my_gettimeofday() - epochBase(app) - qxTD->tlFlowPathTimeStampInMS;
  qxTD->setEndFPFlag = 1;
  if (!qxTD->tlBTObj) {
    releasePin(qxTD);
    unregisterFlowpath(app, qxTD);
    return;
  }
  qxTD->tlCategory = categoryOf(qxTD);
  qxTD->btCategory = qxTD->tlCategory;
  qxTD->tlFlowpathType = 7;
  {
    std::lock_guard blob(qxTD->sequenceBlobLock);
    dumpCompleteFlowpathSeqBlock(qxTD, qxTD->tlCategory, 0, qxTD->tlDuration, qxTD->tracerequest);
  }
  dumpDataForDebug(qxTD);
  if (!qxTD->tlIsBTExcluded) updateCounterAndDurationForBT(qxTD);
  releasePin(qxTD);
  unregisterFlowpath(app, qxTD);
}

void dumpFpFromBusyList() {
  if (qxReclaimBusyStates(dumpIncompleteFPAtTestStop) && qxStatePoolFlush) qxStatePoolFlush();
}
