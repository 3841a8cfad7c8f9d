// Binary frames a proxy-client agent sends to the local proxy instead of text
// records: one frame per hook call (transaction start, end and reset, method
// entry and exit, exception, captured headers). The proxy's decoder reads
// exactly this layout.
//
// Frame: '^', header_len (12), total_len, msg_type (32-bit little-endian
// each), '|', the type's fixed part, its strings back to back, '\n'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>


enum QXFrameType : int32_t {
  QX_FRAME_METHOD_ENTRY = 0,
  QX_FRAME_METHOD_EXIT = 1,
  QX_FRAME_TRANSACTION_START = 2,
  QX_FRAME_TRANSACTION_END = 3,
  QX_FRAME_TRANSACTION_RESET = 4,
  QX_FRAME_EXCEPTION = 5,
  QX_FRAME_HTTP_HEADERS = 6,
  QX_FRAME_EXCEPTION_METHOD_EXIT = 7,
};

constexpr int QX_FRAME_TYPES = 8;
constexpr size_t QX_FRAME_HEADER_SIZE = 14;  // marker, three lengths, separator
constexpr size_t QX_FRAME_MAX_FIXED = 76;
constexpr int QX_FRAME_MAX_STRINGS = 6;
// No frame is built longer than this, and the decoder takes a longer total_len as corrupt.
constexpr size_t QX_FRAME_MAX_SIZE = 65536;

// Size of the fixed part of each type.
constexpr size_t qxFrameFixedSize(int type) {
  constexpr size_t kSizes[QX_FRAME_TYPES] = {44, 76, 48, 32, 8, 44, 40, 28};
  return type >= 0 && type < QX_FRAME_TYPES ? kSizes[type] : 0;
}

// A built frame: header and fixed part in `head`, the strings it refers to
// (the caller's texts, valid while they are), the closing newline implied.
struct QXFrame {
  char head[QX_FRAME_HEADER_SIZE + QX_FRAME_MAX_FIXED];
  size_t headLen = 0;
  std::string_view strings[QX_FRAME_MAX_STRINGS];
  int stringCount = 0;
  size_t totalLen = 0;  // 0: no frame (longer than QX_FRAME_MAX_SIZE)
  int type = 0;
};

// The frame as one byte string (empty when none was built).
std::string qxFrameBytes(const QXFrame& f);

// Frame builders, one per type; the arguments are those of the encoders below.
QXFrame qxMethodEntryFrame(int mid, long long flowpathinstance, long long threadId, const char* methodName,
                           const char* query_string, const char* urlParameter, long long startTime,
                           const char* DBQueryParam);
QXFrame qxMethodExitFrame(int mid, int statusCode, int eventType, int isCallout, long long threadId, long long duration,
                          long long flowpathinstance, long long cpuTime, const char* methodName,
                          const char* backend_header, long long tierCallOutSeqNum, long long endTime,
                          const char* requestNotificationPhase);
QXFrame qxTransactionStartFrame(long long qTimeMS, long long flowpathinstance, const char* fp_header, const char* url,
                                const char* btHeaderValue, const char* qxCookieSet, const char* yvCookieSet,
                                const char* correlationHeader, long long startTimeFP);
QXFrame qxTransactionEndFrame(int statuscode, long long flowpathinstance, long long endTime, long long cpuTime,
                              int tracerequest);
QXFrame qxTransactionResetFrame(long long flowpathinstance);
// The trace-context values come as texts here; the encoder takes them from the transaction state.
QXFrame qxHttpHeaderFrame(long long flowpathinstance, const char* buffer, const char* type, int statusCode,
                          int otlVersion, int otlTraceFlag, const char* otlTraceId, const char* otlParentId,
                          const char* otlTraceState);
QXFrame qxExceptionFrame(long long flowpathInstance, long long startTime, const char* className, const char* message,
                         const char* throwingClassName, const char* throwingMethodName, const char* cause,
                         int lineNumber, const char* stackTrace);
QXFrame qxExceptionMethodExitFrame(long long flowPathInstance, const char* methodName, const char* backendName,
                                   long long threadId, int exitType);

