#include "mm/QXMethodMonitor.h"

#include <climits>

#include "QXInstance.h"
#include "QXMethodManager.h"
#include "QXReportBuffer.h"
#include "QXKeywordValues.h"
#include "flowpath/QXPerThreadData.h"
#include "qxlb_codec.h"
#include "qxlb_mt_log.h"

namespace {

QXMethodMonitor_t* currentMethodMonitor() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXMethodMonitor : nullptr;
}

constexpr double kUnsetMinPrinted = 500000.0;

void writeMethodRow(char* buff, int* len, QXCallCounters* slot, int, methodPropProperties* record) {
  dump61RecordForEveryMethod(buff, len, slot, std::atomic_ref<int>(record->methodId).load(std::memory_order_relaxed),
                             qxMethodMonitorName(record));
}

}  // namespace

void setQXVectorSeperator(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  if (!value || !*value) {
    QX_CTRL_LOG(0, "Error",
                "QXMonitorSettings: Not Setting vector seperator value as value is invalid %s. Previous Value will be "
                "used. Value = %c",
                value ? value : "(null)", app->QXSettings.qxVectorSeperator.load());
    return;
  }
  app->QXSettings.qxVectorSeperator = value[0];
}

void setMethodMonitorOn(char on) {
  if (QXMethodMonitor_t* m = currentMethodMonitor()) m->isMethodMonitorOn = on != 0 ? 1 : 0;
}

void setMaxMethodCount(int count) {
  if (QXMethodMonitor_t* m = currentMethodMonitor()) m->maxMethodCount = count;
}

void setMethodMonitorErrorLevel(int level) {
  if (QXMethodMonitor_t* m = currentMethodMonitor()) m->methodMonitorErrorLevel = level;
}

void setMethodMonitorTraceLevel(int level) {
  if (QXMethodMonitor_t* m = currentMethodMonitor()) m->methodMonitorTraceLevel = level;
}

void setMethodDoNotDiscard(char doNotDiscard) {
  if (QXMethodMonitor_t* m = currentMethodMonitor()) m->doNotDisacrdAnyTransaction = doNotDiscard != 0 ? '1' : '0';
}

void parseMethodMonitorKeyword(const char* value, const char* keyword, int kwIdx) {
  setMethodMonitorOn(value && qxKeywordInt(value) >= 1 ? 1 : 0);
}

void parseMaxMethodCount(const char* value, const char* keyword, int kwIdx) {
  long long n = 0;
  if (qxKeywordNumber(keyword, value ? value : "", 1, INT_MAX, &n)) setMaxMethodCount(static_cast<int>(n));
}

void parseMethodMonitorErrorLevel(const char* value, const char* keyword, int kwIdx) {
  const int level = value ? qxKeywordInt(value) : 0;
  if (level >= 0) setMethodMonitorErrorLevel(level);
}

void parseMethodMonitorTraceLevel(const char* value, const char* keyword, int kwIdx) {
  setMethodMonitorTraceLevel(value ? qxKeywordInt(value) : 0);
}

void parsemmDoNotDiscardVal(const char* value, const char* keyword, int kwIdx) {
  if (value && qxKeywordInt(value) >= 1) setMethodDoNotDiscard(0);
}

void createVectorPrefixMethod(QXMethodMonitor_t* m) {
  if (m) qxFormatVectorPrefixes(m->vectorPrefix, sizeof m->vectorPrefix, m->vectorPrefixID, sizeof m->vectorPrefixID);
}

void QXMethodMonitorInit() {
  QXMethodMonitor_t* m = currentMethodMonitor();
  if (!m) return;
  m->currentReportingCount = 0;
  m->methodMonitorTraceLevel = 0;
  m->methodMonitorErrorLevel = 0;
  qxCallAggregateSetUp(&m->aggMethodData);
  m->sendReSetEventOnAggDataConn = 0;
  m->maxMethodCount = QX_DEFAULT_MAX_METHOD_COUNT;
  m->numberOfThreads = 0;
  m->isMethodMonitorOn = 1;
}

void checkAndIncrementAggrMethodDataArray(methodPropProperties* mpp) {
  QXMethodMonitor_t* m = currentMethodMonitor();
  if (m && mpp && !qxCallAggregateBind(&m->aggMethodData, mpp))
    QX_MM_LOG(0, "Error", "Could not bind method %s to an aggregate slot", mpp->methodName ? mpp->methodName : "");
}

const char* qxMethodMonitorName(const methodPropProperties* mpp) {
  if (!mpp) return "";
  if (mpp->aliasMethodName && *mpp->aliasMethodName) return mpp->aliasMethodName;
  return mpp->methodName ? mpp->methodName : "";
}

int updateCounterAndDurationForMethod(QXPerThreadData_t* qxTD, methodPropProperties* mpp, long long duration) {
  QXMethodMonitor_t* m = currentMethodMonitor();
  if (!m || !mpp || !qxTD) return 0;
  const int id = std::atomic_ref<int>(mpp->methodId).load(std::memory_order_relaxed);
  if (!m->isMethodMonitorOn.load(std::memory_order_relaxed) || id <= 0) {
    QX_MM_LOG(1, "Info", "Method call not counted: monitor %d, method id %d",
              m->isMethodMonitorOn.load(std::memory_order_relaxed), id);
    return 0;
  }
  // The method monitor keeps the counters of a model it attaches.
  if (!qxTD->tlMonitorDataModel && !checkAndInitMonitorDataModel(qxTD)) return 0;
  qxCountCall(qxTD, kMethodCallKind, id, duration, false);
  return 1;
}

void dump61RecordForEveryMethod(char* buff, int* len, QXMethodMonitorDataCounters* c, int id, const char* name) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len || !c) return;
  const QXMethodMonitor_t& m = app->QXMethodMonitor;
  const int seconds = app->QXSettings.qxMonitorIntervalInSecs.load(std::memory_order_relaxed);
  QXReportAppender out{buff, len, QX_REPORT_BUFFER_SIZE};
  qxWriteCallRowHead(out, QX_METHOD_MONITOR_RECORD, m.vectorPrefixID, m.vectorPrefix, id, name, *c, seconds);
  out.character(' ');
  out.fixed6(c->minDuration == QX_CALL_UNSET_MIN ? kUnsetMinPrinted : static_cast<double>(c->minDuration));
  out.character(' ');
  out.integer(c->maxDuration);
  out.character(' ');
  out.integer(c->count);
  out.character('\n');
  out.handOnWhenFull();
}

char generateAndDumpMethodMonitoringRecord(char* buff, int* len) {
  QXMethodMonitor_t* m = currentMethodMonitor();
  if (!m) return 0;
  if (!qxFoldAndWriteCalls(&m->aggMethodData, kMethodCallKind, buff, len, writeMethodRow)) {
    QX_MM_LOG(0, "Info", "Returning without dumping any method record, as no thread model is registered.");
    return 0;
  }
  return 1;
}
