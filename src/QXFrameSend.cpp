#include "QXFrameSend.h"

#include <atomic>

#include "QXDataDispatcher.h"
#include "qxcore.h"
#include "QXInstance.h"
#include "flowpath/QXPerThreadData.h"
#include "qxlb_mt_log.h"

namespace {

std::atomic<long long> gFramesDropped{0};

// What the loss line calls each type's frame.
const char* kFrameNames[QX_FRAME_TYPES] = {
    "Method Entry", "Method Exit",    "Transaction Start", "Transaction End",
    "Reset",        "Exception Data", "Transaction Start", "Exception Method Exit Data",
};

// The frame's pieces go into the pool as one record, without being joined first.
int appendFrame(const QXFrame& f) {
  std::string_view parts[QX_FRAME_MAX_STRINGS + 2];
  size_t n = 0;
  parts[n++] = std::string_view(f.head, f.headLen);
  for (int i = 0; i < f.stringCount; ++i) parts[n++] = f.strings[i];
  parts[n++] = "\n";
  return dumpDataPieces(parts, n);
}

void noteDrop() {
  gFramesDropped.fetch_add(1, std::memory_order_relaxed);
}

void send(const QXFrame& f) {
  if (f.totalLen == 0) {
    noteDrop();
    QX_LOG("FLOWPATH", "Error", "Frame of type %d is longer than %zu bytes: not sent", f.type, QX_FRAME_MAX_SIZE);
    return;
  }
  if (appendFrame(f) == QX_APPEND_OK) return;
  noteDrop();
  QXProxyInstance_t* app = qxCurrentInstance();
  if (f.type == QX_FRAME_HTTP_HEADERS && (!app || app->QXSys.controlTraceLevel <= 1)) return;
  QX_LOG("FLOWPATH", "Error", "Send failed for %s. Lost %d bytes", kFrameNames[f.type], static_cast<int>(f.totalLen));
}

}  // namespace

int sendBufferDataCon(const char* buf, int len) {
  if (!buf || len <= 0) return 0;
  std::string_view part(buf, static_cast<size_t>(len));
  if (dumpDataPieces(&part, 1) == QX_APPEND_OK) return 0;
  noteDrop();
  return len;
}

long long qxFramesDropped() { return gFramesDropped.load(std::memory_order_relaxed); }

void MethodEntryEncode(int mid, long long flowpathinstance, long long threadId, const char* methodName,
                       const char* query_string, const char* urlParameter, long long startTime, const char* DBQueryParam) {
  send(qxMethodEntryFrame(mid, flowpathinstance, threadId, methodName, query_string, urlParameter, startTime,
                          DBQueryParam));
}

void transactionStartEncode(long long qTimeMS, long long flowpathinstance, const char* fp_header, const char* url,
                            const char* btHeaderValue, const char* qxCookieSet, const char* yvCookieSet,
                            const char* correlationHeader, long long startTimeFP) {
  send(qxTransactionStartFrame(qTimeMS, flowpathinstance, fp_header, url, btHeaderValue, qxCookieSet, yvCookieSet,
                               correlationHeader, startTimeFP));
}

void MethodExitEncode(int mid, int statusCode, int eventType, int isCallout, long long threadId, long long duration,
                      long long flowpathinstance, long long cpuTime, const char* methodName, const char* backend_header,
                      long long tierCallOutSeqNum, long long endTime, const char* requestNotificationPhase) {
  send(qxMethodExitFrame(mid, statusCode, eventType, isCallout, threadId, duration, flowpathinstance, cpuTime,
                         methodName, backend_header, tierCallOutSeqNum, endTime, requestNotificationPhase));
}

void transactionEndEncode(int statuscode, long long flowpathinstance, long long endTime, long long cpuTime,
                          int tracerequest) {
  send(qxTransactionEndFrame(statuscode, flowpathinstance, endTime, cpuTime, tracerequest));
}

void transactionResetEncode(long long flowpathinstance) { send(qxTransactionResetFrame(flowpathinstance)); }

void encodeHttpHeaderReq(long long flowpathinstance, const char* buffer, const char* type, int statusCode,
                         const QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  send(qxHttpHeaderFrame(flowpathinstance, buffer, type, statusCode, qxTD->OTL_version, qxTD->OTL_traceflag,
                         qxTD->OTL_traceID, qxTD->OTL_parentID, qxTD->OTL_tracestate));
}

void ExceptionDataEncode(long long flowpathInstance, long long startTime, const char* ExceptionclassName,
                         const char* Exceptionmessage, const char* throwingClassName, const char* throwingmethodName,
                         const char* ExceptionCause, int lineNumber, const char* exceptionStackTrace) {
  send(qxExceptionFrame(flowpathInstance, startTime, ExceptionclassName, Exceptionmessage, throwingClassName,
                        throwingmethodName, ExceptionCause, lineNumber, exceptionStackTrace));
}

extern "C" QX_EXPORT void qxMethodExitExceptionEncode(long long flowPathInstance, const char* ExceptionMethodName,
                                                      const char* ExceptionBackendName, long long threadId,
                                                      int ExceptionExitType) {
  send(qxExceptionMethodExitFrame(flowPathInstance, ExceptionMethodName, ExceptionBackendName, threadId,
                                  ExceptionExitType));
}
