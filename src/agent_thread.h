// Agent-side settings for working with a local proxy server.
#pragma once

struct QXAgentSetting_t {
  int proxyPort;
  int enableProxyServer;
  int startedWithExc;
};

void QXAgentSettingInit();
