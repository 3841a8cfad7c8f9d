#include "QXASSettings.h"

#include "qx_agent.h"

void QXASSettingInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXASSettings_t& as = app->QXASSettings;
  as = QXASSettings_t{};
  as.threadSampleInterval = 500;
  as.ASReportInterval = 10000;
  as.thresholdMatchCount = 5;
  as.reportDumpMode = 1;
  as.stackCompareDepth = 10;
  as.stackCompareOption = 1;
  as.filteringStackDepth = 10;
  as.threadStateReport = 1;
  as.hotspotRecord = 1;
  as.qxMonitorInterval = 10000;
}
