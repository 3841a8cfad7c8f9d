#include "QXASSettings.h"

#include <algorithm>
#include <climits>

#include "Server.h"
#include "qx_agent.h"
#include "qxlb_mt_log.h"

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
  app->QXSettings.qxMonitorInterval = 10000;
  app->QXSettings.qxMonitorIntervalInSecs = 10;
}

static QXASSettings_t* currentAS() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXASSettings : nullptr;
}

void setThreadSampleInterval(const char* value, const char* keyword, int kwIdx) {
  if (QXASSettings_t* as = currentAS()) qxAcceptKeywordInt(keyword, value, 0, &as->threadSampleInterval);
}

void setThreadReportInterval(const char* value, const char* keyword, int kwIdx) {
  if (QXASSettings_t* as = currentAS()) qxAcceptKeywordInt(keyword, value, 0, &as->ASReportInterval);
}

void setThresholdMatchCount(const char* value, const char* keyword, int kwIdx) {
  if (QXASSettings_t* as = currentAS()) qxAcceptKeywordInt(keyword, value, 1, &as->thresholdMatchCount);
}

void setThreadStackCompareDepth(const char* value, const char* keyword, int kwIdx) {
  if (QXASSettings_t* as = currentAS()) qxAcceptKeywordInt(keyword, value, 1, &as->stackCompareDepth);
}

void setThreadReportDumpMode(const char* value, const char* keyword, int kwIdx) {
  if (QXASSettings_t* as = currentAS(); as && value) as->reportDumpMode = qxKeywordInt(value);
}

// Up to 999 the value counts as seconds, above that as milliseconds.
void setQXMonitorInterval(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  long long ms = qxKeywordLong(value);
  if (ms < 0) {
    qxRefuseKeywordValue(keyword, value, "below 0");
    return;
  }
  if (ms <= 999) ms *= 1000;
  app->QXSettings.qxMonitorInterval = ms;
  app->QXSettings.qxMonitorIntervalInSecs = static_cast<int>(std::min<long long>(ms / 1000, INT_MAX));
}

void setASEnableHotspotRecord(const char* value, const char* keyword, int kwIdx) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return;
  int mode = qxKeywordInt(value);
  as->hotspotRecord = mode >= 0 && mode <= 2 ? mode : 1;
}
