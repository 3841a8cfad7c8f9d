// Auto-sensor and monitor-interval settings of an instance, as the instance record holds them.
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
  int ASTraceLevel;  // 2 or more: lines repeating accepted values and the refusals of the operations below
  int enableFPInSummaryReport;
  std::atomic<long long> ASReportInterval;  // ms between two monitor reports
  int hotspotRecord;
};

// Monitor reporting settings: vector-name separator and monitor interval.
struct QXSettings_t {
  std::atomic<char> qxVectorSeperator;  // written by the control thread, read by the report writers
  std::atomic<long long> qxMonitorInterval;  // ms
  std::atomic<int> qxMonitorIntervalInSecs;
};
