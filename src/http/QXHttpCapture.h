// HTTP header dictionary, trace-context propagation and session-cookie settings.
#pragma once

#include <atomic>

#include "qxcore.h"

struct QXPerThreadData_t;

struct qxHttpCapture_t {
  char* hdrListValue;  // last value of the keyword hdrListForValueAsId
};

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
// getCookieMethodPosition (exported): 1 at method exit, 2 at method entry, 3 on response commit, 0 nowhere.

// Request headers of a transaction ("name$value" entries split at DEL): the trace-context step.
void sendHttpHdrReq(QXPerThreadData_t* qxTD, const char* buffer, const char* type, int statusCode);
// Capture entry of a request ("req") or response header buffer handed in by the host.
void httpReqRespWrapper(QXPerThreadData_t* qxTD, const char* buffer, const char* type, int statusCode);
