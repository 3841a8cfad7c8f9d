// HTTP header dictionary, trace-context propagation and session-cookie settings.
#pragma once

#include <atomic>

#include "qxcore.h"
#include "http/QXHttpCaptureRecord.h"

struct QXPerThreadData_t;

// Trace-context standards accepted and propagated (1 = on), indexed by PropagationHeaderSupported.
enum PropagationHeaderSupported { HEADER_OPENTELEMETRY = 0, HEADER_XB3 = 1, HEADER_B3 = 2, HEADER_COUNT = 3 };
extern std::atomic<int> arrPropagationHeaders[HEADER_COUNT];

// Keyword hdrListForValueAsId: comma list of headers whose values are captured by id.
void sethdrListForValueAsId(const char* value, const char* keyword, int kwIdx);
// Keyword enableQXSession: session cookie settings, "%20" fields.
void setEnableQXSession(const char* value, const char* keyword, int kwIdx);
// Keyword YVCookie: name of the real-user-monitoring cookie.
void setYVCookie(const char* value, const char* keyword, int kwIdx);

// Session-cookie callbacks of the host (null until registered): told the settings whenever the keywords set
// them. The texts are the settings' own; the host copies what it keeps.
extern std::atomic<qx_cookie_func> qx_cookie_callback_func;
extern std::atomic<yv_cookie_func> yv_cookie_callback_func;
struct QXProxyInstance_t;
// Set by the proxy's UDP gateway: passes the cookie settings a keyword gave an
// instance on to that instance's thin agents (null: nothing to pass on).
using qx_udp_session_cookie_push = void (*)(QXProxyInstance_t* app, const char* cookieName, const char* domainName,
                                            int headerInResponse, int mpos);
using qx_udp_yv_cookie_push = void (*)(QXProxyInstance_t* app, const char* cookieName);
extern std::atomic<qx_udp_session_cookie_push> qxUdpSessionCookiePush;
extern std::atomic<qx_udp_yv_cookie_push> qxUdpYVCookiePush;
// getCookieMethodPosition (exported): 1 at method exit, 2 at method entry, 3 on response commit, 0 nowhere.

struct QXHttpReqRespCaptureSettings;

// Request headers of a transaction ("name$value" entries split at DEL): tags, trace context, and at
// request level 3 record 12. The response twin: tags and, at response level 2, record 13.
void sendHttpHdrReq(QXPerThreadData_t* qxTD, const char* buffer, const char* type, int statusCode);
void sendHttpHdrRep(QXPerThreadData_t* qxTD, const char* buffer, const char* type, int statusCode);
// Record 12 (recType 12) or 13 (any other) with the captured-header list.
void dumpHttpReqRepRecord(QXPerThreadData_t* qxTD, const char* httpBuffer, int recType, int statusCode);
// The header value as the capture sends it: cut in length mode, then escaped, into `out` of `size` bytes.
void checkHdrModeLengthAndEncodeHeadeValue(const char* value, const QXHttpReqRespCaptureSettings& s, char* out,
                                           int size);
// Capture entry of a request ("req") or response header buffer handed in by the host.
void httpReqRespWrapper(QXPerThreadData_t* qxTD, const char* buffer, const char* type, int statusCode);
