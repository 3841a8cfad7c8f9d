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

void QXASSettingInit();
