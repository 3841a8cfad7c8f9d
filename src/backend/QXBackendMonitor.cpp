#include "backend/QXBackendMonitor.h"

#include "Server.h"
#include "QXInstance.h"

void parseMaxIPCount(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* app = qxCurrentInstance())
    qxAcceptKeywordInt(keyword, value, 1, QX_MAX_IP_COUNT_KEYWORD, &app->QXBackendMonitor.maxIPCount);
}

void setBackendMonitorEnabled(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* app = qxCurrentInstance())
    app->QXBackendMonitor.isBackendMonitorOn = value && qxKeywordInt(value) > 0 ? 1 : 0;
}

int updateCounterAndDurationForBackend(QXPerThreadData_t*, methodPropProperties*, long long, int) { return 1; }
