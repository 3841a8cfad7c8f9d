#include "QXEnableResourceUrl.h"

#include "Server.h"
#include "qx_agent.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

void parseFormatIPResourceURL(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  char buf[1024];
  if (!app || !value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* f[5] = {};
  int n = tokenize(buf, f, "%20", 2);
  QXEnableResource_t& r = app->getenableResource;
  r.formatIPResourceURLCaptureMode = qxKeywordInt(f[0]);
  if (n < 3) {
    r.urlOffsetValue = 0;
    r.maxUrlLength = QX_DEFAULT_MAX_URL_CHAR;
  } else {
    r.urlOffsetValue = qxKeywordInt(f[1]);
    r.maxUrlLength = qxKeywordInt(f[2]);
    if (r.maxUrlLength < 1) r.maxUrlLength = QX_DEFAULT_MAX_URL_CHAR;
  }
  QX_FP_LOG(0, "Info", "Resource URL format: mode %d, offset %d, max length %d", r.formatIPResourceURLCaptureMode,
            r.urlOffsetValue, r.maxUrlLength);
}
