#include "Server.h"

#include "qx_agent.h"

void initKeywordQXCStaticScaling() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  Server_t& s = app->server;
  s.isClusterMode = 0;
  s.requestType = 1;
  s.lastConnectionTime = -1;
  s.connDuration = 0;
  s.connDestination[0] = 0;
}
