// Agent-side settings for working with a local proxy server, as the instance record holds them.
#pragma once

struct QXAgentSetting_t {
  int proxyPort;
  int enableProxyServer;
  int startedWithExc;
};
