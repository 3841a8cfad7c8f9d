// The backend monitor: per-backend counters reported every interval.
#pragma once

#include <atomic>

#include "QXCallMonitor.h"
#include "backend/QXBackendMonitorRecord.h"

constexpr int QX_BACKEND_MONITOR_RECORD = 75;
constexpr int QX_DEFAULT_MAX_IP_COUNT = 32;
// Most backends the keyword maxIPCount may allow: every backend id gets counters
// in each transaction state, so the count is the size of a table per state.
constexpr int QX_MAX_IP_COUNT_KEYWORD = 1 << 16;

// Keyword parsers of the backend monitor.
void parseMaxIPCount(const char* value, const char* keyword, int kwIdx);
void setBackendMonitorEnabled(const char* value, const char* keyword, int kwIdx);

void QXBackendMonitorInit();
void createVectorPrefixBackend(QXBackendMonitor_t* monitor);
// Binds a backend record to its aggregate slot.
void checkAndIncrementAggrBackendDataArray(methodPropProperties* mpp);

// Adds one call to the counters of a backend; 0 when counted, 1 when not.
int updateCounterAndDurationForBackend(QXPerThreadData_t* qxTD, methodPropProperties* mpp, long long duration,
                                       int isError);
// The report of one interval, appended to `buff` (65,536 bytes) at *len; 1 when no model is registered.
char generateAndDumpBackendMonitoringRecord(char* buff, int* len);
void dump75RecordForEveryIP(char* buff, int* len, QXBackendMonitorDataCounters* slot, int id, const char* name);
