#include "QXASSettings.h"

#include <algorithm>
#include <climits>

#include "Server.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"

void QXASSettingInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXASSettings_t& as = app->QXASSettings;
  as.ASNegativeThreadFilter = 0;
  as.ASPositiveThreadFilters = 0;
  as.onlyAPICall = 0;
  as.ASEnableFPInSummaryReport = 0;
  as.threadSampleInterval = 500;
  as.thresholdMatchCount = 5;
  as.reportDumpMode = 1;
  as.stackCompareDepth = 10;
  as.stackCompareOption = 1;
  as.filteringStackDepth = 10;
  as.threadStateReport = 1;
  as.ASTraceLevel = 0;
  as.enableFPInSummaryReport = 0;
  as.ASReportInterval = 10000;
  as.hotspotRecord = 1;
  app->QXSettings.qxMonitorInterval = 10000;
  app->QXSettings.qxMonitorIntervalInSecs = 10;
}

static QXASSettings_t* currentAS() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXASSettings : nullptr;
}

int getThreadSampleInterval() {
  QXASSettings_t* as = currentAS();
  return as ? as->threadSampleInterval.load(std::memory_order_relaxed) : 0;
}

long long getThreadReportInterval() {
  QXASSettings_t* as = currentAS();
  return as ? as->ASReportInterval.load(std::memory_order_relaxed) : 0;
}

char isOnlyAPICall() {
  QXASSettings_t* as = currentAS();
  return as ? as->onlyAPICall.load(std::memory_order_relaxed) : 0;
}

// Stores the value's number in an atomic setting when it lies in [minimum, maximum].
static bool acceptAtomicInt(const char* keyword, const char* value, int minimum, std::atomic<int>& target,
                            int maximum = INT_MAX) {
  int v = target.load(std::memory_order_relaxed);
  if (!qxAcceptKeywordInt(keyword, value, minimum, maximum, &v)) return false;
  target.store(v, std::memory_order_relaxed);
  return true;
}

void setThreadSampleInterval(const char* value, const char* keyword, int kwIdx) {
  if (QXASSettings_t* as = currentAS(); as && value) acceptAtomicInt(keyword, value, 0, as->threadSampleInterval);
}

// A report interval up to the sample interval becomes 100 sample intervals.
void setThreadReportInterval(const char* value, const char* keyword, int kwIdx) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return;
  int v = 0;
  if (!qxAcceptKeywordInt(keyword, value, 0, &v)) return;
  int sample = as->threadSampleInterval.load(std::memory_order_relaxed);
  if (v > sample) {
    as->ASReportInterval = v;
    return;
  }
  long long hundred = std::min<long long>(100LL * sample, INT_MAX);
  as->ASReportInterval = static_cast<int>(hundred);
  if (as->ASTraceLevel >= 2)
    QX_LOG("CONTROL_THREAD", "Info",
           "Setting  thread report interval  value. But the passed report interval = '%d' is less than the sample "
           "Interval, So thread report interval will be set to 100 times of sample interval = %lld ms",
           v, hundred);
}

void setThresholdMatchCount(const char* value, const char* keyword, int kwIdx) {
  if (QXASSettings_t* as = currentAS()) qxAcceptKeywordInt(keyword, value, 1, &as->thresholdMatchCount);
}

void setThreadStackCompareDepth(const char* value, const char* keyword, int kwIdx) {
  if (QXASSettings_t* as = currentAS()) qxAcceptKeywordInt(keyword, value, 1, &as->stackCompareDepth);
}

void setThreadReportDumpMode(const char* value, const char* keyword, int kwIdx) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return;
  acceptAtomicInt(keyword, value, 0, as->reportDumpMode, 4);
}

// Up to 999 the value counts as seconds, above that as milliseconds.
void setQXMonitorInterval(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  long long ms = 0;
  if (!qxKeywordNumber(keyword, value, 0, LLONG_MAX / 1000, &ms)) return;
  if (ms <= 999) ms *= 1000;
  app->QXSettings.qxMonitorInterval = ms;
  app->QXSettings.qxMonitorIntervalInSecs = static_cast<int>(std::min<long long>(ms / 1000, INT_MAX));
  QX_CTRL_LOG(0, "Info", "Value of MonitorInterval : '%lld' ms and qxMonitorIntervalInSec : '%d'ses", ms,
              app->QXSettings.qxMonitorIntervalInSecs.load());
}

void setASEnableHotspotRecord(const char* value, const char* keyword, int kwIdx) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return;
  int mode = qxKeywordInt(value);
  as->hotspotRecord = mode >= 0 && mode <= 2 ? mode : 1;
  QX_CTRL_LOG(0, "Info", "Value of ASEnableHotspotRecord : '%d'", as->hotspotRecord);
}
