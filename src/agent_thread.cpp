#include "agent_thread.h"

#include "QXInstance.h"

void QXAgentSettingInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->QXAgentSetting.proxyPort = 0;
  app->QXAgentSetting.enableProxyServer = 0;
  qxSetText(&app->sqlDefaultDBName, "DB_SQLDB");
}
