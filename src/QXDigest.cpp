#include "QXDigest.h"

#include <cstdlib>

#include "Server.h"
#include "qx_agent.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

static QXDigestSettings_t defaultDigestSettings(int groupId) {
  return QXDigestSettings_t{0, 300000, 2, 0.01, 100, groupId, 1};
}

void QXDigestPercentileInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->TDigestPercentileBT = defaultDigestSettings(793);
  app->TDigestPercentileIP = defaultDigestSettings(794);
}

// Fields that are present are applied in order; the rest keep their values.
static void applyDigestSettings(QXDigestSettings_t& d, const char* value, const char* keyword) {
  char buf[1024];
  if (!value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* f[9] = {};
  int n = tokenize(buf, f, "%20", 6);
  if (n > 0) d.enable = qxKeywordInt(f[0]);
  if (n > 1) d.aggregationTime = qxKeywordLong(f[1]);
  if (n > 2) d.serialization = qxKeywordInt(f[2]);
  if (n > 3) d.delta = std::strtod(f[3], nullptr);
  if (n > 4) d.k = qxKeywordInt(f[4]);
  if (n > 5) d.groupId = qxKeywordInt(f[5]);
  if (n > 6) d.graphId = qxKeywordInt(f[6]);
  QX_CTRL_LOG(0, "Info", "Percentile digest settings of %s: enable %d, aggregation %lld ms, mode %d",
              keyword ? keyword : "", d.enable, d.aggregationTime, d.serialization);
}

void setDigestPercentileBT(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* app = qxCurrentInstance()) applyDigestSettings(app->TDigestPercentileBT, value, keyword);
}

void setDigestPercentileIP(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* app = qxCurrentInstance()) applyDigestSettings(app->TDigestPercentileIP, value, keyword);
}
