// Auto-sensor and monitor-interval settings of an instance. Only the control
// thread writes them; the auto-sensor thread and the record writers read the
// words they need as atomics.
#pragma once

#include <atomic>

#include "QXASSettingsRecord.h"

void QXASSettingInit();

int getThreadSampleInterval();
long long getThreadReportInterval();
char isOnlyAPICall();

// Keyword parsers of the auto-sensor settings. Those with a result give 1 when they refused the value
// (the setting keeps its value) and 0 otherwise; no value at all changes nothing and gives 0.
char setThreadSampleInterval(const char* value, const char* keyword, int kwIdx);
char setThreadReportInterval(const char* value, const char* keyword, int kwIdx);
char setThresholdMatchCount(const char* value, const char* keyword, int kwIdx);
char setThreadStackCompareDepth(const char* value, const char* keyword, int kwIdx);
void setQXMonitorInterval(const char* value, const char* keyword, int kwIdx);
char setThreadReportDumpMode(const char* value, const char* keyword, int kwIdx);
void setASEnableHotspotRecord(const char* value, const char* keyword, int kwIdx);

// Every setter calls it with 1 when it accepts a value: a trace line at control level 4, no state.
void setChangeDone(char changeDone);
// Corrects a report interval not above the sample interval (100 sample intervals, at least 10 s) and
// puts a threshold match count of 999 into API-only mode, each with a Warning. Nothing calls it on a
// start command.
void validate();
// No text: null.
char* toString();

// The settings' other operations. Values are read as the keyword values are; a setter with a result
// gives 1 when it refused the value and keeps the setting; no value changes nothing and gives 0
// unless said otherwise. Refusal lines only at auto-sensor trace level 2 or more.
char isASEnableFPInSummaryReport();
// "1" or "2": that mode and the flag set; "0": both cleared; any other text changes nothing.
void setASEnableFPInSummaryReport(const char* value);
int getEnableFPInSummaryReport();
int getThreadStackCompareDepth();
char setThreadStackCompareOption(const char* value);  // 1 or 2
char setASDoNotFilterBlocked(const char* value);      // 0 or 1, no setting
char setMaxBuffer(const char* value);                 // 1 to 256, no setting, refused without a line
char setThreadFilteringStackDepth(const char* value);  // 0 or more
char setDataBufferSize(const char* value);            // above 999, no setting, refused without a line
int getThresholdMatchCount();
int getThreadReportDumpMode();
int getThreadStackCompareOption();
int getThreadFilteringStackDepth();
int getDataBufferSize();  // 1
int getMaxBuffer();       // 1
char isASNegativeThreadFilter();
void setASNegativeThreadFilter(char value);
char isASPositiveThreadFilters();
void setASPositiveThreadFilters(char value);
void setOnlyAPICall(char value);
int getThreadStateReport();
int getAutoSensorTraceLevel();
char setThreadStateReport(const char* value);     // 0 or more; no value refused
char setDeadLoclCaptureLevel(const char* value);  // its low 16 bits, signed, 0 or more, no setting; no value refused
// 0 or more stored (0); a negative or no value stores 0 (1).
char setAutoSensorTraceLevel(const char* value);
// 1 to 100, no setting, refused without a line; no value refused with an Error line.
char setASResumeDataBuffFreePct(const char* value);
char setASAllocDataBuffOnFailure(const char* value);  // 0 or 1 accepted, no setting; always 0
void setASMinBuffers(const char* value);              // 1 to 256 accepted, no setting
char captureDeadLock();                               // 1
char setReportBufferMaxSize(const char* value);       // above 999, no setting, refused without a line
