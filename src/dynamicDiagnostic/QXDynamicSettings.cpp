#include "dynamicDiagnostic/QXDynamicSettings.h"

#include <cstdlib>

#include "qx_agent.h"

void initQXDynamicSettings() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  std::free(app->qxDynamicSettings.sessionName);
  app->qxDynamicSettings = QXDynamicSettings_t{};
}
