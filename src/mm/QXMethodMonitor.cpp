#include "mm/QXMethodMonitor.h"

#include "QXInstance.h"
#include "qxlb_mt_log.h"

void setQXVectorSeperator(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  if (!value || !*value) {
    QX_CTRL_LOG(0, "Error",
                "QXMonitorSettings: Not Setting vector seperator value as value is invalid %s. Previous Value will be "
                "used. Value = %c",
                value ? value : "(null)", app->QXSettings.qxVectorSeperator);
    return;
  }
  app->QXSettings.qxVectorSeperator = value[0];
}

int updateCounterAndDurationForMethod(QXPerThreadData_t*, methodPropProperties*, long long) { return 0; }
