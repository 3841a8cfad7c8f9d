#include "bt/QXBTMonitor.h"

#include <climits>

#include "Server.h"
#include "qx_agent.h"
#include "qxlb_mt_log.h"

static QXBTMonitor_t* currentBTMonitor() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXBTMonitor : nullptr;
}

void parseBTMonitorKeyword(const char* value, const char* keyword, int kwIdx) {
  if (QXBTMonitor_t* m = currentBTMonitor()) m->isBTMonitorOn = value && qxKeywordInt(value) >= 1 ? 1 : 0;
}

// The BT configuration model enforces the count when requests are named.
void parseMaxBTCount(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && qxAcceptKeywordInt(keyword, value, 1, &app->QXBTMonitor.maxBTCount))
    app->config.max_bt_count.store(app->QXBTMonitor.maxBTCount, std::memory_order_relaxed);
}

void parseDoNotDiscardVal(const char* value, const char* keyword, int kwIdx) {
  QXBTMonitor_t* m = currentBTMonitor();
  if (m && value && qxKeywordInt(value) >= 1) m->doNotDisacrdAnyTransaction = 1;
}

void parseBTMonitorErrorLevel(const char* value, const char* keyword, int kwIdx) {
  if (QXBTMonitor_t* m = currentBTMonitor()) qxAcceptKeywordInt(keyword, value, 0, &m->btMonitorErrorLevel);
}

// The aggregate array only grows.
void parseBTAggDataArraySize(const char* value, const char* keyword, int kwIdx) {
  QXBTMonitor_t* m = currentBTMonitor();
  if (!m || !value) return;
  if (m->aggDataArraySize == INT_MAX) {
    qxRefuseKeywordValue(keyword, value, "array is at its largest");
    return;
  }
  qxAcceptKeywordInt(keyword, value, m->aggDataArraySize + 1, &m->aggDataArraySize);
}
