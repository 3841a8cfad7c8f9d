#include "QXASSettings.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "QXKeywordValues.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"

namespace {

// The longest part of a value text a trace line repeats.
constexpr int kShownValueMax = 200;

QXASSettings_t* currentAS() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXASSettings : nullptr;
}

bool asTracing(const QXASSettings_t& as) { return as.ASTraceLevel >= 2; }

// A keyword value as a 32-bit number; a number beyond that is refused with the reader's own line.
bool readInt(const char* keyword, const char* value, int* out) {
  long long n = 0;
  if (!qxKeywordNumber(keyword, value, INT_MIN, INT_MAX, &n)) return false;
  *out = static_cast<int>(n);
  return true;
}

// An accepted value: the change line, and the value again at auto-sensor trace level 2 or more.
void accepted(const QXASSettings_t& as, const char* setting, long long value) {
  setChangeDone(1);
  if (asTracing(as)) QX_LOG("CONTROL_THREAD", "Info", "Value of %s : '%lld' set.", setting, value);
}

void acceptedWithoutSetting(const QXASSettings_t& as, const char* operation, const char* value) {
  setChangeDone(1);
  if (asTracing(as))
    QX_LOG("CONTROL_THREAD", "Info", "%s : value '%.*s' accepted.", operation, kShownValueMax, value);
}

// The refusal line of an operation that no keyword reaches: only at auto-sensor trace level 2 or more.
char refusedOperation(const QXASSettings_t& as, const char* setting, const char* value) {
  if (asTracing(as))
    QX_CTRL_LOG(0, "Error", "Not setting %s as value is invalid. Received value = '%.*s'. Previous value will be used.",
                setting, kShownValueMax, value);
  return 1;
}

}  // namespace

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

// ---- Keyword parsers ----

char setThreadSampleInterval(const char* value, const char* keyword, int) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  int v = 0;
  if (!readInt(keyword, value, &v)) return 1;
  if (v < 0) {
    QX_CTRL_LOG(0, "Error",
                "Not setting thread sample interval as value is negative. Received Value = '%.*s'. Previous value will "
                "be used. Prev value = %d ms",
                kShownValueMax, value, as->threadSampleInterval.load(std::memory_order_relaxed));
    return 1;
  }
  as->threadSampleInterval.store(v, std::memory_order_relaxed);
  accepted(*as, "threadSampleInterval", v);
  return 0;
}

// A report interval up to the sample interval becomes 100 sample intervals.
char setThreadReportInterval(const char* value, const char* keyword, int) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  int v = 0;
  if (!readInt(keyword, value, &v)) return 1;
  if (v < 0) {
    QX_CTRL_LOG(0, "Error",
                "Not setting thread report interval as value is negative. Received Value = %.*s. Previous value will "
                "be used. Prev value = %lld",
                kShownValueMax, value, as->ASReportInterval.load(std::memory_order_relaxed));
    return 1;
  }
  const int sample = as->threadSampleInterval.load(std::memory_order_relaxed);
  if (v > sample) {
    as->ASReportInterval.store(v, std::memory_order_relaxed);
    accepted(*as, "threadReportInterval", v);
    return 0;
  }
  const long long hundred = 100LL * sample;
  as->ASReportInterval.store(hundred, std::memory_order_relaxed);
  setChangeDone(1);
  if (asTracing(*as))
    QX_LOG("CONTROL_THREAD", "Info",
           "Setting  thread report interval  value. But the passed report interval = '%d' is less than the sample "
           "Interval, So thread report interval will be set to 100 times of sample interval = %lld ms",
           v, hundred);
  return 0;
}

char setThresholdMatchCount(const char* value, const char* keyword, int) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  int v = 0;
  if (!readInt(keyword, value, &v)) return 1;
  if (v < 1) {
    QX_CTRL_LOG(0, "Error",
                "QXASSettings: Not setting thresoldMatchCount as it is invalid. Received value= '%.*s'.Previous value "
                "will be used. Prev value = ",
                kShownValueMax, value);
    return 1;
  }
  as->thresholdMatchCount = v;
  accepted(*as, "thresholdMatchCount", v);
  return 0;
}

char setThreadStackCompareDepth(const char* value, const char* keyword, int) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  int v = 0;
  if (!readInt(keyword, value, &v)) return 1;
  if (v < 1) {
    QX_CTRL_LOG(0, "Error",
                "Not setting ThreadStackCompareDepth as value is invalid. Received value = '%.*s'. Previous value will "
                "be used. Prev value = ",
                kShownValueMax, value);
    return 1;
  }
  as->stackCompareDepth = v;
  accepted(*as, "threadStackCompareDepth", v);
  return 0;
}

char setThreadReportDumpMode(const char* value, const char* keyword, int) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  int v = 0;
  if (!readInt(keyword, value, &v)) return 1;
  if (v < 0 || v > 4) {
    QX_CTRL_LOG(0, "Error",
                "Not setting threadReportDumpMode as value is Invalid. Received value = '%.*s'. Previous value will be "
                "used. Prev value = ",
                kShownValueMax, value);
    return 1;
  }
  as->reportDumpMode.store(v, std::memory_order_relaxed);
  accepted(*as, "threadReportDumpMode", v);
  return 0;
}

// Up to 999 the value counts as seconds, above that as milliseconds.
void setQXMonitorInterval(const char* value, const char* keyword, int) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  long long ms = 0;
  if (!qxKeywordNumber(keyword, value, LLONG_MIN, LLONG_MAX, &ms)) return;
  if (ms < 0) {
    QX_CTRL_LOG(0, "Error",
                "QXMonitorSettings: Not setting Monitoring Report Interval value as value is invalid. "
                "strKeywordValue = %.*s.Previous Value will be used. Value = %lld",
                kShownValueMax, value, app->QXSettings.qxMonitorInterval.load());
    return;
  }
  if (ms <= 999) ms *= 1000;
  app->QXSettings.qxMonitorInterval = ms;
  app->QXSettings.qxMonitorIntervalInSecs = static_cast<int>(std::min<long long>(ms / 1000, INT_MAX));
  setChangeDone(1);
  QX_CTRL_LOG(0, "Info", "Value of MonitorInterval : '%lld' ms and qxMonitorIntervalInSec : '%d'ses", ms,
              app->QXSettings.qxMonitorIntervalInSecs.load());
}

void setASEnableHotspotRecord(const char* value, const char*, int) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return;
  int mode = qxKeywordInt(value);
  as->hotspotRecord = mode >= 0 && mode <= 2 ? mode : 1;
  setChangeDone(1);
  QX_CTRL_LOG(0, "Info", "Value of ASEnableHotspotRecord : '%d'", as->hotspotRecord);
}

// ---- The other operations ----

void setChangeDone(char changeDone) {
  // The flag is written as its digit.
  const char shown = changeDone >= 0 && changeDone <= 9 ? static_cast<char>('0' + changeDone) : changeDone;
  QX_CTRL_LOG(3, "Info", "Value of changeDone : '%c' set.", shown);
}

void validate() {
  QXASSettings_t* as = currentAS();
  if (!as) return;
  const int sample = as->threadSampleInterval.load(std::memory_order_relaxed);
  const long long report = as->ASReportInterval.load(std::memory_order_relaxed);
  if (report <= sample) {
    QX_CTRL_LOG(0, "Warning",
                "Thread report interval ( %lld ms) is not valid.Setting to 100 times of Sample Interval %d", report,
                sample);
    long long corrected = 100LL * sample;
    if (corrected < 10000) corrected = 10000;
    as->ASReportInterval.store(corrected, std::memory_order_relaxed);
  }
  if (as->thresholdMatchCount == 999) {
    QX_CTRL_LOG(0, "Warning", "Thread thresoldMatchCount is found 999, so running on OnlyAPI Mode.");
    as->onlyAPICall = 1;
  }
}

char* toString() { return nullptr; }

char isASEnableFPInSummaryReport() {
  QXASSettings_t* as = currentAS();
  return as ? as->ASEnableFPInSummaryReport : 0;
}

void setASEnableFPInSummaryReport(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return;
  if (std::strcmp(value, "1") == 0 || std::strcmp(value, "2") == 0) {
    as->enableFPInSummaryReport = value[0] - '0';
    as->ASEnableFPInSummaryReport = 1;
  } else if (std::strcmp(value, "0") == 0) {
    as->enableFPInSummaryReport = 0;
    as->ASEnableFPInSummaryReport = 0;
  } else {
    refusedOperation(*as, "enableFPInSummaryReport", value);
    return;
  }
  accepted(*as, "enableFPInSummaryReport", as->enableFPInSummaryReport);
}

int getEnableFPInSummaryReport() {
  QXASSettings_t* as = currentAS();
  return as ? as->enableFPInSummaryReport : 0;
}

int getThreadStackCompareDepth() {
  QXASSettings_t* as = currentAS();
  return as ? as->stackCompareDepth : 0;
}

char setThreadStackCompareOption(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  const int v = qxKeywordInt(value);
  if (v != 1 && v != 2) return refusedOperation(*as, "threadStackCompareOption", value);
  as->stackCompareOption = v;
  accepted(*as, "threadStackCompareOption", v);
  return 0;
}

char setASDoNotFilterBlocked(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  const int v = qxKeywordInt(value);
  if (v != 0 && v != 1) return refusedOperation(*as, "ASDoNotFilterBlocked", value);
  acceptedWithoutSetting(*as, "setASDoNotFilterBlocked", value);
  return 0;
}

char setMaxBuffer(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  const int v = qxKeywordInt(value);
  if (v < 1 || v > 256) return 1;
  acceptedWithoutSetting(*as, "setMaxBuffer", value);
  return 0;
}

char setThreadFilteringStackDepth(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  const int v = qxKeywordInt(value);
  if (v < 0) return refusedOperation(*as, "threadFilteringStackDepth", value);
  as->filteringStackDepth = v;
  accepted(*as, "threadFilteringStackDepth", v);
  return 0;
}

char setDataBufferSize(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  if (qxKeywordInt(value) <= 999) return 1;
  acceptedWithoutSetting(*as, "setDataBufferSize", value);
  return 0;
}

int getThresholdMatchCount() {
  QXASSettings_t* as = currentAS();
  return as ? as->thresholdMatchCount : 0;
}

int getThreadReportDumpMode() {
  QXASSettings_t* as = currentAS();
  return as ? as->reportDumpMode.load(std::memory_order_relaxed) : 0;
}

int getThreadStackCompareOption() {
  QXASSettings_t* as = currentAS();
  return as ? as->stackCompareOption : 0;
}

int getThreadFilteringStackDepth() {
  QXASSettings_t* as = currentAS();
  return as ? as->filteringStackDepth : 0;
}

int getDataBufferSize() { return 1; }
int getMaxBuffer() { return 1; }

char isASNegativeThreadFilter() {
  QXASSettings_t* as = currentAS();
  return as ? as->ASNegativeThreadFilter : 0;
}

void setASNegativeThreadFilter(char value) {
  if (QXASSettings_t* as = currentAS()) as->ASNegativeThreadFilter = value;
}

char isASPositiveThreadFilters() {
  QXASSettings_t* as = currentAS();
  return as ? as->ASPositiveThreadFilters : 0;
}

void setASPositiveThreadFilters(char value) {
  if (QXASSettings_t* as = currentAS()) as->ASPositiveThreadFilters = value;
}

void setOnlyAPICall(char value) {
  if (QXASSettings_t* as = currentAS()) as->onlyAPICall = value;
}

int getThreadStateReport() {
  QXASSettings_t* as = currentAS();
  return as ? as->threadStateReport : 0;
}

int getAutoSensorTraceLevel() {
  QXASSettings_t* as = currentAS();
  return as ? as->ASTraceLevel : 0;
}

char setThreadStateReport(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as) return 0;
  if (!value) return refusedOperation(*as, "threadStateReport", "");
  const int v = qxKeywordInt(value);
  if (v < 0) return refusedOperation(*as, "threadStateReport", value);
  as->threadStateReport = v;
  accepted(*as, "threadStateReport", v);
  return 0;
}

char setDeadLoclCaptureLevel(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as) return 0;
  if (!value) return refusedOperation(*as, "deadLockCaptureLevel", "");
  const auto level = static_cast<int16_t>(static_cast<uint16_t>(qxKeywordLong(value)));
  if (level < 0) return refusedOperation(*as, "deadLockCaptureLevel", value);
  acceptedWithoutSetting(*as, "setDeadLoclCaptureLevel", value);
  return 0;
}

char setAutoSensorTraceLevel(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as) return 0;
  const int v = value ? qxKeywordInt(value) : -1;
  if (v < 0) {
    as->ASTraceLevel = 0;
    return 1;
  }
  as->ASTraceLevel = v;
  accepted(*as, "autoSensorTraceLevel", v);
  return 0;
}

char setASResumeDataBuffFreePct(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as) return 0;
  if (!value) {
    if (asTracing(*as)) QX_CTRL_LOG(0, "Error", "Error in setting resumeBuffFreePct due to null value found.");
    return 1;
  }
  const int v = qxKeywordInt(value);
  if (v < 1 || v > 100) return 1;
  acceptedWithoutSetting(*as, "setASResumeDataBuffFreePct", value);
  return 0;
}

char setASAllocDataBuffOnFailure(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  const int v = qxKeywordInt(value);
  if (v == 0 || v == 1) acceptedWithoutSetting(*as, "setASAllocDataBuffOnFailure", value);
  return 0;
}

void setASMinBuffers(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return;
  const int v = qxKeywordInt(value);
  if (v >= 1 && v <= 256) acceptedWithoutSetting(*as, "setASMinBuffers", value);
}

char captureDeadLock() { return 1; }

char setReportBufferMaxSize(const char* value) {
  QXASSettings_t* as = currentAS();
  if (!as || !value) return 0;
  if (qxKeywordInt(value) <= 999) return 1;
  acceptedWithoutSetting(*as, "setReportBufferMaxSize", value);
  return 0;
}
