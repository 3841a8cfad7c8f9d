#include "flowpath/QXFlowpathGenerator.h"

#include <apr_general.h>
#include <apr_hash.h>
#include <apr_time.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "QXDataDispatcher.h"
#include "QXManageTierCallOut.h"
#include "QXMethodManager.h"
#include "QXMonitorCommon.h"
#include "QXEnableResourceUrl.h"
#include "QXFrameSend.h"
#include "QXSQLProcessor.h"
#include "backend/QXBackendMonitor.h"
#include "backend/QXBackendNaming.h"
#include "bt/QXBTTags.h"
#include "mm/QXMethodMonitor.h"
#include "qxlb_codec.h"
#include "qxlb_cpu_clock.h"
#include "qxlb_format.h"
#include "qxlb_text_writer.h"
#include "flowpath/QXDebugTrail.h"
#include "flowpath/QXPerThreadData.h"
#include "flowpath/QXSessionCookie.h"
#include "flowpath/QXStateFlags.h"
#include "http/QXHttpCapture.h"
#include "http/QXHttpHeaderDictionary.h"
#include "QXAutoInstrReport.h"
#include "QXInstance.h"
#include "qx_span.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "qxlb_wall_clock.h"

std::atomic<long long> qxFixedThreadCpuNs{0};

namespace {

constexpr int kRecordBufferSize = 16384;  // records 2, 3 and 4 are cut to 16,383 bytes
constexpr signed char kExcludedCategory = static_cast<signed char>(157);

bool isRunning(const QXProxyInstance_t* app) { return app->server.testRunRunning.load(std::memory_order_relaxed) != 0; }

long long epochBase(const QXProxyInstance_t* app) { return app->server.trvEpochDiffTime; }

// Method arguments go out as their own records (record 19) while the notification phase is on.
bool argumentsCaptured(const QXProxyInstance_t* app) {
  return app && app->QXSys.enableProcessNotificationPhase == 1;
}

// updateFPSeqBlob for a known instance (null: the default blob length).
void updateFPSeqBlobOn(const QXProxyInstance_t* app, QXPerThreadData_t* qxTD, int mid, long long startTime,
                       int eventID, int pageID, long long cpuTime, int isAsyncCall, long long threadID,
                       const char* urlStr, int captureArgument);

void copyText(char* dst, size_t size, std::string_view src) {
  size_t n = std::min(src.size(), size - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// The flowpath id as written in records: decimal, with "F" for a force-dumped transaction.
struct IdText {
  char text[24];
  IdText(long long id, bool forced) {
    if (forced)
      qxlb_format_to<"%lldF">(text, sizeof text, id);
    else
      qxlb_format_to<"%lld">(text, sizeof text, id);
  }
};

// Host texts in records take up to three bytes per input byte once escaped.
constexpr int kURLFieldSize = 3 * static_cast<int>(sizeof(QXPerThreadData_t::tlURL) + sizeof(QXPerThreadData_t::tlURLParameters));
constexpr int kPositionFieldSize = 3 * 1024;  // the incoming id text is at most 1,023 characters
constexpr int kAsyncURLFieldSize = 4096;      // a longer URL is cut in the item

// ---- Flowpath-id map ----

void registerFlowpath(QXProxyInstance_t* app, QXPerThreadData_t* s) {
  QXMutexGuard lock(app->fpiToTLSLock);
  if (!app->fpiToTLS) return;
  // Two transactions of one millisecond can share an id: the later one takes the entry over.
  auto* other = static_cast<QXPerThreadData_t*>(apr_hash_get(app->fpiToTLS, s->flowpathInstanceStr, APR_HASH_KEY_STRING));
  if (other && other != s) {
    apr_hash_set(app->fpiToTLS, s->flowpathInstanceStr, APR_HASH_KEY_STRING, nullptr);
    other->fpiRegistered = 0;
  }
  apr_hash_set(app->fpiToTLS, s->flowpathInstanceStr, APR_HASH_KEY_STRING, s);
  s->fpiRegistered = 1;
}

void unregisterFlowpath(QXProxyInstance_t* app, QXPerThreadData_t* s) {
  qxForgetThreadKeys(s);
  QXMutexGuard lock(app->fpiToTLSLock);
  if (!app->fpiToTLS || !s->fpiRegistered) return;
  if (apr_hash_get(app->fpiToTLS, s->flowpathInstanceStr, APR_HASH_KEY_STRING) == s)
    apr_hash_set(app->fpiToTLS, s->flowpathInstanceStr, APR_HASH_KEY_STRING, nullptr);
  s->fpiRegistered = 0;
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

// ---- Method entry and exit ----

int idOf(const methodPropProperties* m) { return std::atomic_ref<const int>(m->methodId).load(std::memory_order_relaxed); }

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

CalloutEnd endCallout(QXProxyInstance_t* app, QXPerThreadData_t* s, methodPropProperties* m, const char* backendText,
                      long long wall, int isError, int isCalOutDone, bool exception) {
  CalloutEnd end{m, 0};
  leaveCalloutSpan(s);
  static thread_local char escaped[16384];
  const char* text = backendText;
  if (text && !exception) {
    escapeHTMLforBackendName(escaped, sizeof escaped, text);
    text = escaped;
  }
  end.text = text;
  if (text && *text) {
    if (m->type == 1 && app->QXSys.enableIPResourceURL != 0) end.resourceId = getIDForIPResourceURL(text);
    char rule[QX_BACKEND_RULE_MAX + 1];
    qxBackendRuleOf(qxBackendKindOf(m->type, exception), rule, sizeof rule);
    char name[1024];
    if (settingBackendName(text, rule, name, sizeof name))
      if (methodPropProperties* b = searchAndUpdateMethodHashMap(name, s->hasMapNodePtr, 1, m->type, m->callOutValue))
        end.backend = b;
  } else if (m->type == 2) {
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
void movePinToCurrent(QXPerThreadData_t* s) { s->hasMapNodePtr = qxPinCurrentMethodVersion(s->hasMapNodePtr); }

// The request's pseudo method; the control thread replaces it when the table is emptied.
methodPropProperties* defaultMethod(QXProxyInstance_t* app) {
  return std::atomic_ref<methodPropProperties*>(app->DefaultMethod).load(std::memory_order_acquire);
}

// Gives back the version the transaction reads.
void releasePin(QXPerThreadData_t* s) {
  qxUnpinMethodVersion(s->hasMapNodePtr);
  s->hasMapNodePtr = nullptr;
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

bool worksWithLocalProxyServer(const QXProxyInstance_t* app) { return app->QXAgentSetting.enableProxyServer == 1; }

// The transaction a hook acts on: the one filed under the host's key when working with a local
// proxy server, else the one given.
QXPerThreadData_t* transactionOf(const QXProxyInstance_t* app, QXPerThreadData_t* given, const char* TLS) {
  return worksWithLocalProxyServer(app) ? searchqxTDfromHashMap(TLS) : given;
}

bool isMethodIdCounted(int id) { return id >= 0 && id < QX_MAX_METHOD_IDS; }

bool isGoAgent(const QXProxyInstance_t* app) {
  const char* type = app->QXBCISetting.agentType;
  return type && (type[0] == 'g' || type[0] == 'G') && strcasecmp(type, "go") == 0;
}

// ---- Sequence blob ----

// A writer at the end of the blob's text; the blob keeps what fits, its length stops at the blob's size.
QXTextWriter blobWriter(QXPerThreadData_t* s) {
  int used = std::min(s->sequenceBlobLen, QX_SEQ_BLOB_SIZE);
  return QXTextWriter{s->sequenceBlob + used, QX_SEQ_BLOB_SIZE - used};
}

void endBlobItem(QXPerThreadData_t* s, QXTextWriter& w) {
  int used = static_cast<int>(w.out - s->sequenceBlob);
  int n = w.finish();
  if (n > 0) s->sequenceBlobLen = std::min(used + n, QX_SEQ_BLOB_SIZE);
}

template <QXFormatText F, class... Args>
void appendBlobItem(QXPerThreadData_t* s, Args... args) {
  QXTextWriter w = blobWriter(s);
  qxlb_put_format<F>(w, args...);
  endBlobItem(s, w);
}

void appendExitItem(QXPerThreadData_t* s, int mid, long long threadID, int event, long long wall, long long cpu) {
  if (cpu < 0)
    appendBlobItem<"%d:%lld_%d_%lld____">(s, mid, threadID, event, wall);
  else
    appendBlobItem<"%d:%lld_%d_%lld_%lld___">(s, mid, threadID, event, wall, cpu);
}

// A callout item that ends in "_" when the status is good and in ":status_" otherwise.
template <QXFormatText F, class... Args>
void appendStatusItem(QXPerThreadData_t* s, bool ok, Args... args) {
  QXTextWriter w = blobWriter(s);
  qxlb_put_format<F>(w, args...);
  if (ok)
    qxlb_put_format<"_">(w);
  else
    qxlb_put_format<":%d_">(w, s->tlStatusCode);
  endBlobItem(s, w);
}

// The bound values of a database call belong to that call's item only.
void releaseCalloutParams(QXPerThreadData_t* s) {
  std::free(s->tlSQLObj.DBQueryParam);
  s->tlSQLObj.DBQueryParam = nullptr;
}

// A record whose last field is the blob: the head, the blob text and the newline, cut to 16,383 bytes
// so that the newline always stays.
void dumpBlobRecord(const QXPerThreadData_t* s, const char* head, int headLen) {
  size_t text = static_cast<size_t>(std::min(s->sequenceBlobLen, QX_SEQ_BLOB_SIZE - 1));
  size_t room = static_cast<size_t>(kRecordBufferSize - 2 - headLen);
  dumpDataParts({std::string_view(head, static_cast<size_t>(headLen)),
                 std::string_view(s->sequenceBlob, std::min(text, room)), std::string_view("\n", 1)});
}

// Whether record 4 goes out for the transaction; marks it -99 when it must not count.
bool shouldSendComplete(QXPerThreadData_t* s, signed char category) {
  if (s->tlIsBTExcluded) {
    if (!s->tlIsFPHeaderDumped) {
      QX_FP_LOG(0, "Info", "FP (%lld) was excluded as per BT and 3 record was not dumped, ignoring ...",
                s->flowpathInstance);
      return false;
    }
    s->tlStatusCode = -99;
    QX_FP_LOG(0, "Info", "FP (%lld) was excluded as per BT, some data has already dumped. Marking -99",
              s->flowpathInstance);
    return true;
  }
  if (s->tlIsFPCaptured || keepsEveryTransaction()) return true;
  if (category != QX_BT_CAT_NORMAL) {
    QX_FP_LOG(0, "Info", "FP '%lld' was not captured, but it is slow, capturing...", s->flowpathInstance);
    return true;
  }
  if (!s->tlIsFPHeaderDumped) {
    QX_FP_LOG(0, "Info", "FP '%lld' was not captured, neither it is slow, ignoring...", s->flowpathInstance);
    return false;
  }
  s->tlStatusCode = -99;
  QX_FP_LOG(0, "Info", "FP (%lld) was not captured, some data has already dumped. Marking -99", s->flowpathInstance);
  return true;
}

signed char categoryOf(QXPerThreadData_t* s) {
  if (s->tlIsBTExcluded) return kExcludedCategory;
  return static_cast<signed char>(findCategoryOfBT(&s->tlBTObj->bt_threshold, s->tlDuration, s->tlStatusCode, s));
}

// A proxy client numbers its calls as the proxy numbers them when it replays the frames, so that
// the position an outgoing correlation header takes (getTierCallOut) is the one a direct agent
// gives. A name the client's table lacks is a plain method, as the proxy files it.
void numberClientEntry(QXProxyInstance_t* app, QXPerThreadData_t* s, methodPropProperties* m, bool forced) {
  if (!(m && (m->isEntryPoint & 1))) ++s->tlNonServiceMethodCount;
  const bool levelOne = m && m->callOutValue == 1;
  if (s->tlNonServiceMethodCount <= app->QXSys.bciMaxNonServiceMethodsPerFP && !s->tlIsBTExcluded &&
      (s->tlIsFPCaptured || forced || levelOne) && !(m && qxAutoDeInstrumented(app, m)))
    ++s->seqNum;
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
  if (!app || !isRunning(app) || app->server.gettingstopInstrumenatation.load() != 0) return nullptr;
  bool proxyClient = qxWorksThroughProxy(app);
  if (!proxyClient) getCurrentMethodTable();
  QXPerThreadData_t* s = get_free_tls_slot();
  if (!s) return nullptr;
  resetAllThreadLocals(s, app->tlsdatastruct.load(std::memory_order_acquire));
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
  QXMutexGuard lock(app->fpiToTLSLock);
  return static_cast<QXPerThreadData_t*>(apr_hash_get(app->fpiToTLS, fpi, APR_HASH_KEY_STRING));
}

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
    if (idOf(found) == -1) {
      std::atomic_ref<int>(found->methodId).store(app->methodIDGlobal++, std::memory_order_relaxed);
      dumpMetadataPlain(found);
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

int methodIdOf(const methodPropProperties* m) { return m ? m->methodId : -1; }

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
  if (!m) return nullptr;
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
      updateFPSeqBlobOn(app, qxTD, m->methodId, relStart, 0, -1, -1, m->isAsyncCall, threadID, url, 0);
    }
    if (app->QXSys.dumpDebugData) updateDebugModeData(qxTD, m->methodId, 0);
  }
  if (isMethodIdCounted(m->methodId)) {
    ++qxTD->methodEntryExitCounter[m->methodId];
    ++qxTD->openEntryCount;
    CreateMdata(m->methodId, startTime, cpu, qxTD);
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
  if (!m) return nullptr;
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
  if (!m) return nullptr;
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

bool dump19RecordForSpecificMethodArg(QXPerThreadData_t* qxTD, int mid, const char* value) {
  if (!qxTD || !value) return false;
  // The pseudo header names the argument in the header dictionary: entered (and announced) once.
  QXHeaderId header;
  if (!searchAndUpdatehttpHashMapNode(QX_ARGUMENT_HEADER_NAME, true, &header)) return false;
  const int headerId = header.id;
  ++qxTD->seqNum;
  char line[1024];
  int len = qxFormatRecordLine(line, sizeof line, "%d,%lld,2:%d:%lld:%d:1:<%s>|\n", QX_EV_METHOD_ARG_VALUE,
                               qxTD->flowpathInstance, mid, qxTD->seqNum, headerId,
                               QXRecordText<sizeof line>(value).text());
  dumpData(line, len);
  return true;
}

void escapeHTMLforBackendName(char* sb, int len, const char* msgData) {
  static constexpr QXEncodeTable kBackendCodes =
      qxMakeEncodeTable({{'\n', "&#010;"}, {'\r', "&#013;"}, {'"', "&#034;"}, {'&', "&#038;"}, {'\'', "&#039;"},
                         {',', "&#044;"}, {'.', "&#46;"}, {':', "&#58;"}, {'\\', "&#092;"}, {'^', "&#094;"}});
  if (!sb || len < 1) return;
  sb[0] = 0;
  qxlb_encode_with_table(sb, len, msgData, kBackendCodes, 7);
}

void updateFPSeqBlobWithTierCallOutRecord(QXPerThreadData_t* qxTD, long long methodStartTime, long long duration,
                                          methodPropProperties* mPP, long long resourceID) {
  if (!qxTD || !mPP) return;
  QXProxyInstance_t* app = qxCurrentInstance();
  bool ok = qxTD->tlStatusCode >= 200 && qxTD->tlStatusCode <= 299;
  char mark = ok ? 'T' : 'E';
  int mid = idOf(mPP);
  int status = qxTD->tlStatusCode;
  long long seq = qxTD->seqNum;
  switch (mPP->type) {
    case 2: {
      const char* params = qxTD->tlSQLObj.DBQueryParam ? qxTD->tlSQLObj.DBQueryParam : "";
      appendBlobItem<"%c%lld:%d:%lld:%d:%lld:%lld::::%d:%s_">(qxTD, mark, seq, mid, duration, mPP->callOutValue,
                     qxTD->tlSQLObj.sqlId, methodStartTime, status, params);
      break;
    }
    case 6:
      appendStatusItem<"%c%lld:%d:%lld:%d:-:%lld">(qxTD, ok, mark, seq, mid, duration, 8, methodStartTime);
      break;
    case 27:
      appendStatusItem<"%c%lld:%d:%lld:%d:%lld:%lld">(qxTD, ok, mark, seq, mid, duration, mPP->callOutValue,
                       qxTD->tlSQLObj.sqlId, methodStartTime);
      break;
    default: {
      long long seqOut = qxTD->tierCallOutSeqNum ? qxTD->tierCallOutSeqNum : seq;
      bool ids = app && app->QXSys.enableIPResourceURL != 0;
      if (ids && ok)
        appendBlobItem<"T%lld:%d:%lld:%d:-:%lld:%lld_">(qxTD, seqOut, mid, duration, 1, methodStartTime, resourceID);
      else if (ids)
        appendBlobItem<"E%lld:%d:%lld:%d:-:%lld:%d:%lld_">(qxTD, seqOut, mid, duration, 1, methodStartTime, status,
                       resourceID);
      else
        appendStatusItem<"%c%lld:%d:%lld:%d:-:%lld">(qxTD, ok, mark, seqOut, mid, duration, 1, methodStartTime);
      qxTD->tierCallOutSeqNum = 0;
      break;
    }
  }
  releaseCalloutParams(qxTD);
  checkToDumpFPSeqBlob(qxTD);
}

void updateFPSeqBlobWithTierCallOutExceptionRecord(QXPerThreadData_t* qxTD, long long methodStartTime,
                                                   long long duration, methodPropProperties* mPP, long long resourceID) {
  if (!qxTD || !mPP) return;
  QXProxyInstance_t* app = qxCurrentInstance();
  std::lock_guard blob(qxTD->sequenceBlobLock);
  int mid = idOf(mPP);
  int status = qxTD->tlStatusCode;
  long long seq = qxTD->seqNum;
  long long seqOut = qxTD->tierCallOutSeqNum ? qxTD->tierCallOutSeqNum : seq;
  bool ids = app && app->QXSys.enableIPResourceURL != 0;
  if (mPP->type == 2)
    appendBlobItem<"E%lld:%d:%lld:%d:%lld:%lld:%d_">(qxTD, seq, mid, duration, 10, qxTD->tlSQLObj.sqlId,
                   methodStartTime, status);
  else if (ids)
    appendBlobItem<"E%lld:%d:%lld:%d:%d:%lld:%d:%lld_">(qxTD, seqOut, mid, duration, 1, 0, methodStartTime, status,
                   resourceID);
  else if (mPP->type == 1)
    appendBlobItem<"E%lld:%d:%lld:%d:%d:%lld:%d_">(qxTD, seqOut, mid, duration, 1, 0, methodStartTime, status);
  else
    QX_FP_LOG(0, "Error", "During Exception Callout, No CallOut Detected for method: [%s]", mPP->methodName);
  if (mPP->type != 2) qxTD->tierCallOutSeqNum = 0;
  // The statement's bound values end with it, also when it failed.
  releaseCalloutParams(qxTD);
  checkToDumpFPSeqBlob(qxTD);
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

void FreeMData(QXPerThreadData_t* qxTD) {
  if (qxTD) qxTD->sdkAgentHash.count = 0;
}

// ---- Sequence blob and records 2, 3, 4 ----

void updateFPSeqBlob(QXPerThreadData_t* qxTD, int mid, long long startTime, int eventID, int pageID, long long cpuTime,
                     int isAsyncCall, long long threadID, const char* urlStr, int captureArgument) {
  updateFPSeqBlobOn(qxCurrentInstance(), qxTD, mid, startTime, eventID, pageID, cpuTime, isAsyncCall, threadID, urlStr,
                    captureArgument);
}

namespace {

int maxCharactersInSeqBlobOf(const QXProxyInstance_t* app) {
  return app ? app->QXFlowpathGenerator.maxCharactersInSeqBlob : QX_DEFAULT_MAX_CHARS_IN_SEQ_BLOB;
}

// A blob as long as the instance allows goes out as an incomplete block.
void dumpSeqBlobWhenFull(const QXProxyInstance_t* app, QXPerThreadData_t* qxTD) {
  if (qxTD && qxTD->sequenceBlobLen >= maxCharactersInSeqBlobOf(app)) dumpIncompleteFlowpathSeqBlock(qxTD);
}

void updateFPSeqBlobOn(const QXProxyInstance_t* app, QXPerThreadData_t* qxTD, int mid, long long startTime,
                       int eventID, int pageID, long long cpuTime, int isAsyncCall, long long threadID,
                       const char* urlStr, int captureArgument) {
  if (!qxTD) return;
  switch (eventID) {
    case 0:
      if (isAsyncCall)
        appendBlobItem<"%d:%lld:1:%s_%d_%lld__">(qxTD, mid, threadID,
                                                  QXBlobItemText<kAsyncURLFieldSize>(urlStr).text(), 0, startTime);
      else
        appendBlobItem<"%d:%lld_%d_%lld__">(qxTD, mid, threadID, 0, startTime);
      break;
    case 1:
      if (captureArgument && argumentsCaptured(app)) {
        if (cpuTime < 0)
          appendBlobItem<"%d:%lld_%d:%lld_%lld____">(qxTD, mid, threadID, 1, qxTD->seqNum, startTime);
        else
          appendBlobItem<"%d:%lld_%d:%lld_%lld_%lld___">(qxTD, mid, threadID, 1, qxTD->seqNum, startTime, cpuTime);
      } else {
        appendExitItem(qxTD, mid, threadID, 1, startTime, cpuTime);
      }
      break;
    case 3:
    case 4:
      appendExitItem(qxTD, mid, threadID, eventID, startTime, cpuTime);
      break;
    default:
      break;
  }
  dumpSeqBlobWhenFull(app, qxTD);
}

}  // namespace

void appendExceptionRecordInSeqBlob(QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  std::lock_guard blob(qxTD->sequenceBlobLock);
  appendBlobItem<"e%lld_">(qxTD, qxTD->seqNum);
  checkToDumpFPSeqBlob(qxTD);
}

void checkToDumpFPSeqBlob(QXPerThreadData_t* qxTD) { dumpSeqBlobWhenFull(qxCurrentInstance(), qxTD); }

void dumpIncompleteFlowpathSeqBlock(QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  if (!qxTD->tlBTObj) {
    QX_LOG("CONTROL_THREAD", "Info", "BTObject not found for fp - '%lld'. Setting qxTD->sequenceBlobLen '%d' to 0. Returning",
           qxTD->flowpathInstance, qxTD->sequenceBlobLen);
    qxTD->sequenceBlobLen = 0;
    return;
  }
  if (!qxTD->tlIsFPHeaderDumped) dumpFPHeaderRecord(qxTD);
  char head[64];
  int len = qxlb_format_to<"%d,%s,">(head, sizeof head, QX_EV_SEQ_BLOB_INCOMPLETE,
                          IdText(qxTD->flowpathInstance, qxTD->tlIsForceDump).text);
  dumpBlobRecord(qxTD, head, len);
  qxTD->sequenceBlobLen = 0;
}

void dumpCompleteFlowpathSeqBlock(QXPerThreadData_t* qxTD, signed char category, long long fpCPUTime,
                                  long long respTime, int tracerequest) {
  if (!qxTD) return;
  if (!qxTD->tlBTObj) {
    QX_LOG("CONTROL_THREAD", "Info", "BTObject not found for fp - '%lld'. Returning", qxTD->flowpathInstance);
    return;
  }
  if (!shouldSendComplete(qxTD, category)) return;
  if (!qxTD->tlIsFPHeaderDumped) dumpFPHeaderRecord(qxTD);
  QXProxyInstance_t* app = qxCurrentInstance();
  char head[256];
  IdText id(qxTD->flowpathInstance, qxTD->tlIsForceDump);
  int len;
  if (app && app->QXSys.enableTagsSupport)
    len = qxlb_format_to<"%d,%s,%d,%d,%lld,%lld,%d,%d,,%d,%d,">(head, sizeof head, QX_EV_SEQ_BLOB_COMPLETE, id.text,
                        qxTD->tlStatusCode, category, fpCPUTime, respTime, qxTD->tlBTObj->bt_id, qxTD->tlFlowpathType,
                        tracerequest, getTagIdPerThread(qxTD));
  else
    len = qxlb_format_to<"%d,%s,%d,%d,%lld,%lld,%d,%d,,%d,">(head, sizeof head, QX_EV_SEQ_BLOB_COMPLETE, id.text,
                        qxTD->tlStatusCode, category, fpCPUTime, respTime, qxTD->tlBTObj->bt_id, qxTD->tlFlowpathType,
                        tracerequest);
  dumpBlobRecord(qxTD, head, len);
  qxTD->sequenceBlobLen = 0;
}

void dumpFPHeaderRecord(QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  if (!qxTD->tlBTObj) {
    QX_LOG("CONTROL_THREAD", "Info", "BTObject not found for fp - '%lld'. Returning", qxTD->flowpathInstance);
    return;
  }
  qxTD->tlIsFPHeaderDumped = 1;
  bool forced = qxTD->tlIsForceDump != 0;
  bool trace = app->QXSys.enableOTELStandard != 0;
  bool w3c = arrPropagationHeaders[HEADER_OPENTELEMETRY] == 1;
  bool chainForm = qxTD->firstFlowpathInstance != 0 && (!trace || w3c);
  bool traceFields = trace && w3c;

  char ids[96];
  if (chainForm)
    qxlb_format(ids, sizeof ids, "%s:%s:%s", IdText(qxTD->flowpathInstance, forced).text,
                  IdText(qxTD->firstFlowpathInstance, forced).text, IdText(qxTD->prevFlowpathInstance, forced).text);
  else
    qxlb_format(ids, sizeof ids, "%s", IdText(qxTD->flowpathInstance, forced).text);
  char thread[24];
  qxlb_format(thread, sizeof thread, "%lld", qxTD->tlThreadId);
  // Without a valid caller position the path starts at the own thread, as the outgoing string does.
  QXRecordText<kPositionFieldSize> position(chainForm && qxTD->prevTierSeq ? qxTD->prevTierSeq : thread);
  char sid[32];
  qxlb_format(sid, sizeof sid, qxTD->trvSID > 0 ? "%021lld" : "%lld", qxTD->trvSID);
  char traceText[2 * 1024 + 16] = ",,";
  if (traceFields)
    qxlb_format(traceText, sizeof traceText, "%s,%s,%.2d", qxTD->OTL_traceID ? qxTD->OTL_traceID : "",
                  qxTD->OTL_parentID ? qxTD->OTL_parentID : "", qxTD->OTL_traceflag);
  QXRecordText<kURLFieldSize> url(qxTD->tlURL);
  if (qxTD->tlURLParameters[0]) url.append("?").append(qxTD->tlURLParameters);

  char line[kRecordBufferSize];
  int len = qxFormatRecordLine(line, sizeof line, "%d,%s,%lld,%lld,%s.1,%d,%s,%s,%lld,%s,%lld,,%d,%lld,%s\n",
                               QX_EV_SEQ_BLOB_HEADER, ids, qxTD->tlFlowPathTimeStampInMS / 1000, qxTD->tlThreadId,
                               position.text(), qxTD->tlBTObj->bt_id, url.text(),
                               app->QXSys.captureCorrelationEnabled ? qxTD->tlCorrelationIdHeader : "", qxTD->qxSessionId,
                               sid, qxTD->QXPageID, qxTD->tlFlowpathType, qxTD->qTimeInMS, traceText);
  dumpData(line, len);
}

int getTagIdPerThread(QXPerThreadData_t* qxTD) {
  if (!qxTD) return -1;
  if (!qxTD->tlBTObj) {
    QX_LOG("CONTROL_THREAD", "Info", "BTObject not found for fp - '%lld'. Returning", qxTD->flowpathInstance);
    return -1;
  }
  QXMonitorDataModel* model = qxTD->tlMonitorDataModel;
  if (!model) return -1;
  int bt = qxTD->tlBTObj->bt_id;
  // A start resets every state's model while requests still run.
  QXMutexGuard guard(model->lockForBT);
  if (bt < 0 || bt >= model->currentSizeOfBTSeqArray || !model->btTagSeqArray) return -1;
  for (const BTTagSeqArray* e = model->btTagSeqArray[bt]; e; e = e->next)
    if (e->flowpathInstance == qxTD->flowpathInstance) return e->tagId;
  return -1;
}

int getMaxCharactersInSeqBlob() { return maxCharactersInSeqBlobOf(qxCurrentInstance()); }

void setMaxCharactersInSeqBlob(int value) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->QXFlowpathGenerator.maxCharactersInSeqBlob = value;
  QX_FP_LOG(2, "Info", "Value of maxCharactersInSeqBlob : '%d' set.", value);
}

// ---- Flowpath end ----

void endFP(QXPerThreadData_t* qxTD, int statusCode, const char* TLS, long long endTime, long long fpCPUTime,
           int tracerequest, char** strSpan) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !isRunning(app)) return;
  // The CPU time and end belong to the transaction the key names, so it is found first.
  if (!(qxTD = transactionOf(app, qxTD, TLS))) return;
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
