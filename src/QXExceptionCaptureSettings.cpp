#include "QXExceptionCaptureSettings.h"

#include <cstdlib>
#include <cstring>

#include "Server.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

static QXException_t* currentException() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->qxException : nullptr;
}

int getExceptionCaptureMode() {
  QXException_t* e = currentException();
  return e ? e->exceptionCaptureMode : 0;
}

static void clearFilterList(QXException_t& e) {
  for (int i = 0; i < e.filterSizeCount; ++i) std::free(e.currElement[i]);
  std::free(e.currElement);
  e.currElement = nullptr;
  e.filterSizeCount = 0;
}

void setdefaultValuesForException() {
  QXException_t* e = currentException();
  if (!e) return;
  e->exceptionCaptureMode = 1;
  e->stackTraceCaptureMode = 1;
  e->exceptionCauseCaptureMode = 1;
  e->exceptionType = 0;
  e->stackTraceMaxDepth = 9999;
  e->exceptionCaptureTraceLevel = 0;
  e->enableLogger = 1;
  e->enableTrycatch = 1;
  e->isFilteringEnabled = 0;
  clearFilterList(*e);
}

// 0 neither logger nor try-catch detection, 1 logger, 2 try-catch, 3 both.
void setBackendErrorDetectionMode(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  int mode = qxKeywordInt(value);
  if (mode < 0 || mode > 3) {
    qxRefuseKeywordValue(keyword, value, "not 0 to 3");
    return;
  }
  app->QXSys.backendErrorDetectionMode = mode;
  app->qxException.enableLogger = (mode & 1) ? 1 : 0;
  app->qxException.enableTrycatch = (mode & 2) ? 1 : 0;
}

// "capture%20stackTrace%20type%20depth%20cause": type and depth only while capture is on.
void setExceptionCaptureSettings(const char* value, const char* keyword, int kwIdx) {
  QXException_t* e = currentException();
  char buf[1024];
  if (!e || !value || !*value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* fields[10] = {};
  int n = tokenize(buf, fields, "%20", 7);
  if (!qxAcceptKeywordInt(keyword, fields[0], 0, &e->exceptionCaptureMode) || n < 2) return;
  if (!qxAcceptKeywordInt(keyword, fields[1], 0, &e->stackTraceCaptureMode) || n < 3) return;
  if (e->exceptionCaptureMode != 0) {
    if (!qxAcceptKeywordInt(keyword, fields[2], 0, &e->exceptionType) || n < 4) return;
    if (!qxAcceptKeywordInt(keyword, fields[3], 1, &e->stackTraceMaxDepth)) return;
  }
  if (n >= 5) qxAcceptKeywordInt(keyword, fields[4], 0, &e->exceptionCauseCaptureMode);
}

static bool filterListHas(const QXException_t& e, const char* name) {
  for (int i = 0; i < e.filterSizeCount; ++i)
    if (std::strcmp(e.currElement[i], name) == 0) return true;
  return false;
}

void parseExceptionFilteringList(const char* value, const char* keyword, int kwIdx) {
  QXException_t* e = currentException();
  if (!e) return;
  if (!value || !*value) {
    e->isFilteringEnabled = 0;
    return;
  }
  char* list = strdup(value);
  if (!list) return;
  if (!e->currElement)
    e->currElement = static_cast<char**>(std::calloc(QX_MAX_EXCEPTION_FILTERS, sizeof(char*)));
  if (e->currElement) {
    char* names[QX_MAX_EXCEPTION_FILTERS] = {};
    int n = qxlb_get_tokens_with_multi_delimiter(list, names, ",", QX_MAX_EXCEPTION_FILTERS);
    for (int i = 0; i < n && e->filterSizeCount < QX_MAX_EXCEPTION_FILTERS; ++i) {
      if (filterListHas(*e, names[i])) continue;
      if (char* copy = strdup(names[i])) e->currElement[e->filterSizeCount++] = copy;
    }
  }
  std::free(list);
  e->isFilteringEnabled = e->filterSizeCount > 0 ? 1 : 0;
}

void setEnableExceptionInSeqBlob(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* app = qxCurrentInstance())
    app->QXSys.enableExceptionInSeqBlob = value && qxKeywordInt(value) == 1 ? 1 : 0;
}
