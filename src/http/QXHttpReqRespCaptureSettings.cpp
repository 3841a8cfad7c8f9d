#include "http/QXHttpReqRespCaptureSettings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "Server.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

void initQXHttpReqRespCaptureSettings(QXHttpReqRespCaptureSettings* settings) {
  if (!settings) return;
  settings->captureLevel = 0;
  settings->hdrMode = 0;
  settings->hdrValueLengthMode = 0;
  settings->hdrValueMaxLength = 0;
  settings->hdrNameListCount = QX_MAX_HDR_NAMES;
}

static void replaceHeaderNames(QXHttpReqRespCaptureSettings& s, char* list) {
  for (char*& name : s.hdrNameList) {
    std::free(name);
    name = nullptr;
  }
  char* names[QX_MAX_HDR_NAMES] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(list, names, ",", QX_MAX_HDR_NAMES);
  int kept = 0;
  for (int i = 0; i < n; ++i)
    if (char* copy = strdup(names[i])) s.hdrNameList[kept++] = copy;
  s.hdrNameListCount = kept;
}

static void setHeaderMode(QXHttpReqRespCaptureSettings& s, char* mode) {
  if (strcasecmp(mode, "ALL") == 0) {
    s.hdrMode = 0;
  } else if (strcasecmp(mode, "CONFIGURED") == 0) {
    s.hdrMode = 2;
  } else {
    s.hdrMode = 1;
    replaceHeaderNames(s, mode);
  }
}

void setHttpReqRespCaptureSettings(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  char buf[1024];
  if (!app || !value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  const bool response = keyword && std::strcmp(keyword, "captureHTTPRespFullFp") == 0;
  QXHttpReqRespCaptureSettings& s = response ? app->qxHttpRespCaptureSettings : app->qxHttpReqCaptureSettings;
  const int maxLevel = response ? 2 : 3;
  char* f[6] = {};
  int n = tokenize(buf, f, "%20", 3);
  int level = 0;
  if (!qxAcceptKeywordInt(keyword, f[0], 0, maxLevel, &level)) return;
  s.captureLevel = level;
  if (level == 0 || n < 2) return;
  setHeaderMode(s, f[1]);
  if (n < 3) return;
  int lengthMode = qxKeywordInt(f[2]);
  if (lengthMode != 0 && lengthMode != 1) return;
  s.hdrValueLengthMode = static_cast<char>(lengthMode);
  if (n < 4) return;
  qxAcceptKeywordInt(keyword, f[3], 0, &s.hdrValueMaxLength);
}
