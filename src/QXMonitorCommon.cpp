#include "QXMonitorCommon.h"

#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"

void initThreadBasedModelMap() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->threadBasedModelMap = create_hashmap(app->control_pool);
}
