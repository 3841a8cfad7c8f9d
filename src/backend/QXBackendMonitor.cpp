#include "backend/QXBackendMonitor.h"

#include <cstdio>
#include <cstring>

#include "QXInstance.h"
#include "QXMethodManager.h"
#include "QXReportBuffer.h"
#include "QXKeywordValues.h"
#include "flowpath/QXPerThreadData.h"
#include "qxlb_codec.h"
#include "qxlb_mt_log.h"

namespace {

QXBackendMonitor_t* currentBackendMonitor() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXBackendMonitor : nullptr;
}

constexpr size_t kDecodedNameSize = 1024;

void writeBackendRow(char* buff, int* len, QXCallCounters* slot, int id, methodPropProperties* record) {
  const char* name = record->methodName ? record->methodName : "";
  char decoded[kDecodedNameSize] = {};
  // A name that fits the work buffer is shown decoded; a longer one as it stands.
  if (std::strlen(name) < kDecodedNameSize) {
    decodeHTML(decoded, name);
    name = decoded;
  }
  dump75RecordForEveryIP(buff, len, slot, id, name);
}

}  // namespace

void parseMaxIPCount(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* app = qxCurrentInstance())
    qxAcceptKeywordInt(keyword, value, 1, QX_MAX_IP_COUNT_KEYWORD, &app->QXBackendMonitor.maxIPCount);
}

void setBackendMonitorEnabled(const char* value, const char* keyword, int kwIdx) {
  if (QXBackendMonitor_t* m = currentBackendMonitor()) m->isBackendMonitorOn = value && qxKeywordInt(value) > 0 ? 1 : 0;
}

void createVectorPrefixBackend(QXBackendMonitor_t* m) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !m) return;
  qxFormatVectorPrefixes(m->vectorPrefix, sizeof m->vectorPrefix, m->vectorPrefixID, sizeof m->vectorPrefixID);
}

void QXBackendMonitorInit() {
  QXBackendMonitor_t* m = currentBackendMonitor();
  if (!m) return;
  createVectorPrefixBackend(m);
  qxCallAggregateSetUp(&m->aggIPData);
  m->numberOfThreads = 0;
  m->isBackendMonitorOn = 1;
}

void checkAndIncrementAggrBackendDataArray(methodPropProperties* mpp) {
  QXBackendMonitor_t* m = currentBackendMonitor();
  if (m && mpp && !qxCallAggregateBind(&m->aggIPData, mpp))
    QX_IP_LOG(0, "Error", "Could not bind backend %s to an aggregate slot", mpp->methodName ? mpp->methodName : "");
}

int updateCounterAndDurationForBackend(QXPerThreadData_t* qxTD, methodPropProperties* mpp, long long duration,
                                       int isError) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !mpp || !qxTD) return 1;
  const int id = std::atomic_ref<int>(mpp->methodId).load(std::memory_order_relaxed);
  if (!app->QXBackendMonitor.isBackendMonitorOn.load(std::memory_order_relaxed) || id <= 0) {
    QX_IP_LOG(1, "Info", "Backend call not counted: monitor %d, backend id %d",
              app->QXBackendMonitor.isBackendMonitorOn.load(std::memory_order_relaxed), id);
    return 1;
  }
  if (!qxTD->tlMonitorDataModel) {
    if (!checkAndInitMonitorDataModel(qxTD)) return 1;
    if (app->QXSys.proxyMode != 1) resetMonitorCounters(qxTD->tlMonitorDataModel);
  }
  qxCountCall(qxTD, kBackendCallKind, id, duration, isError != 0);
  return 0;
}

void dump75RecordForEveryIP(char* buff, int* len, QXBackendMonitorDataCounters* c, int id, const char* name) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len || !c) return;
  const QXBackendMonitor_t& m = app->QXBackendMonitor;
  const int seconds = app->QXSettings.qxMonitorIntervalInSecs.load(std::memory_order_relaxed);
  QXReportAppender out{buff, len, QX_REPORT_BUFFER_SIZE};
  qxWriteCallRowHead(out, QX_BACKEND_MONITOR_RECORD, m.vectorPrefixID, m.vectorPrefix, id, name, *c, seconds);
  for (long long v : {c->minDuration, c->maxDuration, c->count, c->errorCount}) {
    out.character(' ');
    out.integer(v);
  }
  out.text(" 0.0 0 0 ");
  out.integer(c->count);
  out.text(" 0.0 0 0 ");
  out.integer(c->count);
  out.character(' ');
  out.fixed6(qxPerSecond(c->errorCount, seconds));
  out.text(" 0 0 0 0 0 0\n");
  out.handOnWhenFull();
}

char generateAndDumpBackendMonitoringRecord(char* buff, int* len) {
  QXBackendMonitor_t* m = currentBackendMonitor();
  if (!m) return 1;
  if (!qxFoldAndWriteCalls(&m->aggIPData, kBackendCallKind, buff, len, writeBackendRow)) {
    QX_IP_LOG(0, "Info", "Returning without dumping any backend record, as no thread model is registered.");
    return 1;
  }
  return 0;
}
