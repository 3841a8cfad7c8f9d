// Auto-sensor and monitor-interval settings of an instance. Only the control
// thread writes them; the auto-sensor thread and the record writers read the
// words they need as atomics.
#pragma once

#include <atomic>

struct QXASSettings_t {
  char ASNegativeThreadFilter;
  char ASPositiveThreadFilters;
  std::atomic<char> onlyAPICall;
  char ASEnableFPInSummaryReport;
  std::atomic<int> threadSampleInterval;  // ms
  int thresholdMatchCount;
  std::atomic<int> reportDumpMode;  // records 52 and 53 only in modes 1 and 3
  int stackCompareDepth;
  int stackCompareOption;
  int filteringStackDepth;
  int threadStateReport;
  int ASTraceLevel;
  int enableFPInSummaryReport;
  std::atomic<int> ASReportInterval;  // ms between two monitor reports
  int hotspotRecord;
};

// Monitor reporting settings: vector-name separator and monitor interval.
struct QXSettings_t {
  char qxVectorSeperator;
  std::atomic<long long> qxMonitorInterval;  // ms
  std::atomic<int> qxMonitorIntervalInSecs;
};

void QXASSettingInit();

int getThreadSampleInterval();
long long getThreadReportInterval();
char isOnlyAPICall();

// Keyword parsers of the auto-sensor settings.
void setThreadSampleInterval(const char* value, const char* keyword, int kwIdx);
void setThreadReportInterval(const char* value, const char* keyword, int kwIdx);
void setThresholdMatchCount(const char* value, const char* keyword, int kwIdx);
void setThreadStackCompareDepth(const char* value, const char* keyword, int kwIdx);
void setQXMonitorInterval(const char* value, const char* keyword, int kwIdx);
void setThreadReportDumpMode(const char* value, const char* keyword, int kwIdx);
void setASEnableHotspotRecord(const char* value, const char* keyword, int kwIdx);
