#include "http/QXHttpCapture.h"

#include <cstdio>
#include <cstring>

#include "QXSys.h"
#include "Server.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

std::atomic<int> arrPropagationHeaders[HEADER_COUNT] = {};

// The list is kept whole; the header dictionary applies it when it is loaded.
void sethdrListForValueAsId(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxSetText(&app->qxHttpCapture.hdrListValue, value);
  QX_CTRL_LOG(0, "Info", "Header list for value as id '%s' stored", value ? value : "(null)");
}

static void setSessionCookieName(QXSys_t& s, const char* name) {
  char header[1024];
  std::snprintf(header, sizeof header, "X-%s", name);
  qxSetText(&s.qxSessionCookieName, name);
  qxSetText(&s.xSessionCookieName, header);
}

static bool isAbsentText(const char* v) { return !*v || std::strcmp(v, "-") == 0 || std::strcmp(v, "NA") == 0; }

void setEnableQXSession(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXSys_t& s = app->QXSys;
  s.enableQXSession = value ? qxKeywordInt(value) : 0;
  char buf[1024];
  if (s.enableQXSession == 0 || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* f[10] = {};
  int n = tokenize(buf, f, "%20", 7);
  if (n < 4) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in setting keyword for enableQXSession.Invalid Keyword.");
    return;
  }
  s.methodEntryDepth2SetCookie = qxKeywordInt(f[0]);
  s.methodExitDepth2SetCookie = qxKeywordInt(f[1]);
  s.cookieOnResponseCommit = qxKeywordInt(f[2]) != 0 ? 1 : 0;
  s.headerInResponse = qxKeywordInt(f[3]) != 0 ? 1 : 0;
  QX_CTRL_LOG(2, "Info", "Values set for first :%d,second:%d,third:%d,fourth:%d", s.methodEntryDepth2SetCookie,
              s.methodExitDepth2SetCookie, s.cookieOnResponseCommit, s.headerInResponse);
  if (n > 4) setSessionCookieName(s, f[4]);
  if (n > 5) qxSetText(&s.cookieDomainName, isAbsentText(f[5]) ? nullptr : f[5]);
  if (n > 6) {
    long long ms = qxKeywordLong(f[6]);
    s.qxSessionIdleTimeOutSecs = ms < 0 ? 1800 : ms / 1000;
  }
  if (n > 7) s.maxFPCountInSession = qxKeywordInt(f[7]);
}

void setYVCookie(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  qxSetText(&app->QXSys.YVCookieName, value);
  QX_CTRL_LOG(2, "Info", "Value of cookiename is : '%s' set.", value);
}
