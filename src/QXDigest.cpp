#include "QXDigest.h"

#include "qx_agent.h"

static QXDigestSettings_t defaultDigestSettings(int groupId) {
  return QXDigestSettings_t{0, 300000, 2, 0.01, 100, groupId, 1};
}

void QXDigestPercentileInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->TDigestPercentileBT = defaultDigestSettings(793);
  app->TDigestPercentileIP = defaultDigestSettings(794);
}
