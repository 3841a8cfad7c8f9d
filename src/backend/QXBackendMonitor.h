// The backend monitor: per-backend counters reported every interval.
#pragma once

struct QXBackendMonitor_t {
  int maxIPCount;
  int backendIDCounter;
  char isBackendMonitorOn;
  int qxBackendMonTraceLevel;
};

constexpr int QX_DEFAULT_MAX_IP_COUNT = 32;
// Most backends the keyword maxIPCount may allow: every backend id gets counters
// in each transaction state, so the count is the size of a table per state.
constexpr int QX_MAX_IP_COUNT_KEYWORD = 1 << 16;

// Keyword parsers of the backend monitor.
void parseMaxIPCount(const char* value, const char* keyword, int kwIdx);
void setBackendMonitorEnabled(const char* value, const char* keyword, int kwIdx);

struct QXPerThreadData_t;
struct methodPropProperties;
// Adds one call to the counters of a backend; 0 when counted, 1 when not.
int updateCounterAndDurationForBackend(QXPerThreadData_t* qxTD, methodPropProperties* mpp, long long duration,
                                       int isError);
