// The method monitor: per-method counters of the methods on the collector's
// method-monitor list, reported every interval.
#pragma once

#include <atomic>

#include "QXCallMonitor.h"
#include "mm/QXMethodMonitorRecord.h"

constexpr int QX_METHOD_MONITOR_RECORD = 61;
constexpr int QX_DEFAULT_MAX_METHOD_COUNT = 256;

// Keyword qxVectorSeparator: separator of monitor vector names.
void setQXVectorSeperator(const char* value, const char* keyword, int kwIdx);

// The method monitor's settings and their parsers (value, keyword name, row index).
// No keyword row leads to them; of the settings only the switch takes part in counting.
void setMethodMonitorOn(char on);
void setMaxMethodCount(int count);
void setMethodMonitorErrorLevel(int level);
void setMethodMonitorTraceLevel(int level);
void setMethodDoNotDiscard(char doNotDiscard);
void parseMethodMonitorKeyword(const char* value, const char* keyword, int kwIdx);
void parseMaxMethodCount(const char* value, const char* keyword, int kwIdx);
void parseMethodMonitorErrorLevel(const char* value, const char* keyword, int kwIdx);
void parseMethodMonitorTraceLevel(const char* value, const char* keyword, int kwIdx);
// A value of 1 or more stores '0'; any other value leaves the flag as it is.
void parsemmDoNotDiscardVal(const char* value, const char* keyword, int kwIdx);

void QXMethodMonitorInit();
void createVectorPrefixMethod(QXMethodMonitor_t* monitor);
// Binds a monitored method record to its aggregate slot.
void checkAndIncrementAggrMethodDataArray(methodPropProperties* mpp);

// Adds one call to the counters of a monitored method; 1 when counted, else 0.
int updateCounterAndDurationForMethod(QXPerThreadData_t* qxTD, methodPropProperties* mpp, long long duration);
// The report of one interval, appended to `buff` (65,536 bytes) at *len; 0 when no model is registered.
char generateAndDumpMethodMonitoringRecord(char* buff, int* len);
void dump61RecordForEveryMethod(char* buff, int* len, QXMethodMonitorDataCounters* slot, int id, const char* name);
// The name a method is reported under: its alias when it has a non-empty one, else its name.
const char* qxMethodMonitorName(const methodPropProperties* mpp);
