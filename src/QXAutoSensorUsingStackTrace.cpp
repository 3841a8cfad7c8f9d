#include "QXAutoSensorUsingStackTrace.h"

#include "qx_agent.h"
#include "qxlb_mt_log.h"

void setMonitorEnabledForID(int value) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->qxAutoSensorUsingStackTrace.isNewMonitorRecordEnabled = value > 0 ? 1 : 0;
  QX_CTRL_LOG(0, "Info", "Value of isNewMonitorRecordEnabled : '%d' set.",
              app->qxAutoSensorUsingStackTrace.isNewMonitorRecordEnabled);
}
