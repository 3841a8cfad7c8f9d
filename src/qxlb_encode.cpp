#include "qxlb_encode.h"

#include <cstring>
#include <initializer_list>

namespace {

// Writes the fixed part field by field, little-endian, negatives clamped where asked.
struct FixedWriter {
  char* at;
  void i32(long long v) { put(v, 4); }
  void clamped32(long long v) { put(v < 0 ? 0 : v, 4); }
  void clamped64(long long v) { put(v < 0 ? 0 : v, 8); }
  void len(std::string_view s) { put(static_cast<long long>(s.size()), 4); }
  void put(long long v, int bytes) {
    auto u = static_cast<unsigned long long>(v);
    for (int i = 0; i < bytes; ++i) *at++ = static_cast<char>((u >> (8 * i)) & 0xFF);
  }
};

std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Starts a frame of `type` whose strings are `strings` (in wire order); the
// caller fills the fixed part through the writer it gets back.
FixedWriter begin(QXFrame& f, int type, std::initializer_list<std::string_view> strings) {
  f.type = type;
  size_t total = QX_FRAME_HEADER_SIZE + qxFrameFixedSize(type) + 1;
  for (std::string_view s : strings) {
    total += s.size();
    if (!s.empty()) f.strings[f.stringCount++] = s;
  }
  f.headLen = QX_FRAME_HEADER_SIZE + qxFrameFixedSize(type);
  f.totalLen = total > QX_FRAME_MAX_SIZE ? 0 : total;
  FixedWriter w{f.head};
  *w.at++ = '^';
  w.i32(12);
  w.i32(static_cast<long long>(total));
  w.i32(type);
  *w.at++ = '|';
  return w;
}

}  // namespace

std::string qxFrameBytes(const QXFrame& f) {
  if (f.totalLen == 0) return {};
  std::string out(f.head, f.headLen);
  for (int i = 0; i < f.stringCount; ++i) out.append(f.strings[i]);
  out += '\n';
  return out;
}

QXFrame qxMethodEntryFrame(int mid, long long flowpathinstance, long long threadId, const char* methodName,
                           const char* query_string, const char* urlParameter, long long startTime,
                           const char* DBQueryParam) {
  QXFrame f;
  std::string_view name = text(methodName), query = text(query_string), param = text(urlParameter),
                   db = text(DBQueryParam);
  FixedWriter w = begin(f, QX_FRAME_METHOD_ENTRY, {name, query, param, db});
  w.clamped32(mid);
  w.clamped64(flowpathinstance);
  w.clamped64(threadId);
  w.clamped64(startTime);
  for (std::string_view s : {name, query, param, db}) w.len(s);
  return f;
}

QXFrame qxMethodExitFrame(int mid, int statusCode, int eventType, int isCallout, long long threadId, long long duration,
                          long long flowpathinstance, long long cpuTime, const char* methodName,
                          const char* backend_header, long long tierCallOutSeqNum, long long endTime,
                          const char* requestNotificationPhase) {
  QXFrame f;
  std::string_view name = text(methodName), backend = text(backend_header), phase = text(requestNotificationPhase);
  FixedWriter w = begin(f, QX_FRAME_METHOD_EXIT, {name, backend, phase});
  for (long long v : {statusCode, mid, eventType, isCallout}) w.clamped32(v);
  for (long long v : {threadId, duration, flowpathinstance, cpuTime}) w.clamped64(v);
  for (std::string_view s : {name, backend, phase}) w.len(s);
  w.clamped64(tierCallOutSeqNum);
  w.clamped64(endTime);
  return f;
}

QXFrame qxTransactionStartFrame(long long qTimeMS, long long flowpathinstance, const char* fp_header, const char* url,
                                const char* btHeaderValue, const char* qxCookieSet, const char* yvCookieSet,
                                const char* correlationHeader, long long startTimeFP) {
  QXFrame f;
  std::string_view s[] = {text(fp_header),   text(url),         text(btHeaderValue),
                          text(qxCookieSet), text(yvCookieSet), text(correlationHeader)};
  FixedWriter w = begin(f, QX_FRAME_TRANSACTION_START, {s[0], s[1], s[2], s[3], s[4], s[5]});
  for (std::string_view v : s) w.len(v);
  for (long long v : {flowpathinstance, qTimeMS, startTimeFP}) w.clamped64(v);
  return f;
}

QXFrame qxTransactionEndFrame(int statuscode, long long flowpathinstance, long long endTime, long long cpuTime,
                              int tracerequest) {
  QXFrame f;
  FixedWriter w = begin(f, QX_FRAME_TRANSACTION_END, {});
  w.clamped32(statuscode);
  for (long long v : {flowpathinstance, endTime, cpuTime}) w.clamped64(v);
  w.clamped32(tracerequest);
  return f;
}

QXFrame qxTransactionResetFrame(long long flowpathinstance) {
  QXFrame f;
  FixedWriter w = begin(f, QX_FRAME_TRANSACTION_RESET, {});
  w.clamped64(flowpathinstance);
  return f;
}

QXFrame qxHttpHeaderFrame(long long flowpathinstance, const char* buffer, const char* type, int statusCode,
                          int otlVersion, int otlTraceFlag, const char* otlTraceId, const char* otlParentId,
                          const char* otlTraceState) {
  QXFrame f;
  std::string_view buf = text(buffer), kind = text(type), id = text(otlTraceId), parent = text(otlParentId),
                   state = text(otlTraceState);
  FixedWriter w = begin(f, QX_FRAME_HTTP_HEADERS, {buf, kind, id, parent, state});
  w.i32(statusCode);
  w.len(buf);
  w.len(kind);
  w.clamped32(otlVersion);
  w.clamped32(otlTraceFlag);
  for (std::string_view s : {id, parent, state}) w.len(s);
  w.clamped64(flowpathinstance);
  return f;
}

QXFrame qxExceptionFrame(long long flowpathInstance, long long startTime, const char* className, const char* message,
                         const char* throwingClassName, const char* throwingMethodName, const char* cause,
                         int lineNumber, const char* stackTrace) {
  QXFrame f;
  std::string_view cls = text(className), msg = text(message), thrower = text(throwingClassName),
                   method = text(throwingMethodName), why = text(cause), stack = text(stackTrace);
  // The message travels second while its length is the fourth length field.
  FixedWriter w = begin(f, QX_FRAME_EXCEPTION, {cls, msg, thrower, method, why, stack});
  w.clamped32(lineNumber);
  for (std::string_view s : {cls, thrower, method, msg, why, stack}) w.len(s);
  w.clamped64(flowpathInstance);
  w.clamped64(startTime);
  return f;
}

QXFrame qxExceptionMethodExitFrame(long long flowPathInstance, const char* methodName, const char* backendName,
                                   long long threadId, int exitType) {
  QXFrame f;
  std::string_view name = text(methodName), backend = text(backendName);
  FixedWriter w = begin(f, QX_FRAME_EXCEPTION_METHOD_EXIT, {name, backend});
  w.clamped32(exitType);
  w.len(name);
  w.len(backend);
  w.clamped64(flowPathInstance);
  w.clamped64(threadId);
  return f;
}

