// HTTP header dictionary, trace-context propagation and session-cookie settings.
#pragma once

#include <atomic>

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
