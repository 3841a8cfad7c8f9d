// Auto-sensor and monitor-interval settings of an instance.
#pragma once

struct QXASSettings_t {
  int threadSampleInterval;
  int ASReportInterval;
  int thresholdMatchCount;
  int reportDumpMode;
  int stackCompareDepth;
  int stackCompareOption;
  int filteringStackDepth;
  int threadFilterFlag[3];
  int threadStateReport;
  int ASTraceLevel;
  int summaryReportFlag[2];
  int hotspotRecord;
  int qxMonitorInterval;  // ms
};

// Monitor reporting settings: vector-name separator and monitor interval.
struct QXSettings_t {
  char qxVectorSeperator;
  long long qxMonitorInterval;  // ms
  int qxMonitorIntervalInSecs;
};

void QXASSettingInit();

// Keyword parsers of the auto-sensor settings.
void setThreadSampleInterval(const char* value, const char* keyword, int kwIdx);
void setThreadReportInterval(const char* value, const char* keyword, int kwIdx);
void setThresholdMatchCount(const char* value, const char* keyword, int kwIdx);
void setThreadStackCompareDepth(const char* value, const char* keyword, int kwIdx);
void setQXMonitorInterval(const char* value, const char* keyword, int kwIdx);
void setThreadReportDumpMode(const char* value, const char* keyword, int kwIdx);
void setASEnableHotspotRecord(const char* value, const char* keyword, int kwIdx);
