#include "http/QXHttpCapture.h"

#include <cstdio>
#include <cstring>

#include "QXSys.h"
#include "Server.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXTraceContext.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

std::atomic<int> arrPropagationHeaders[HEADER_COUNT] = {};
std::atomic<qx_cookie_func> qx_cookie_callback_func{nullptr};
std::atomic<yv_cookie_func> yv_cookie_callback_func{nullptr};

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

extern "C" QX_EXPORT int getCookieMethodPosition(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  const QXSys_t& s = app->QXSys;
  if (s.methodExitDepth2SetCookie) return 1;
  if (s.methodEntryDepth2SetCookie) return 2;
  return s.cookieOnResponseCommit ? 3 : 0;
}

static void tellHostCookieSettings(const QXSys_t& s, bool valid) {
  qx_cookie_func callback = qx_cookie_callback_func.load(std::memory_order_acquire);
  if (!callback) return;
  if (valid)
    callback(s.qxSessionCookieName, s.cookieDomainName, s.headerInResponse, getCookieMethodPosition(),
             s.qxSessionIdleTimeOutSecs);
  else
    callback(nullptr, nullptr, 0, 0, 0);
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
    tellHostCookieSettings(s, false);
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
  tellHostCookieSettings(s, true);
}

void setYVCookie(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  qxSetText(&app->QXSys.YVCookieName, value);
  if (yv_cookie_func callback = yv_cookie_callback_func.load(std::memory_order_acquire))
    callback(app->QXSys.YVCookieName);
  QX_CTRL_LOG(2, "Info", "Value of cookiename is : '%s' set.", value);
}

void sendHttpHdrReq(QXPerThreadData_t* qxTD, const char* buffer, const char* type, int statusCode) {
  if (!qxTD || !buffer || !*buffer || QXProxy.proxyServerFlag) return;
  readTraceContextHeaders(qxTD, buffer, '\x7f');
}

void httpReqRespWrapper(QXPerThreadData_t* qxTD, const char* buffer, const char* type, int statusCode) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD) return;
  if (app->QXSys.enableOTELStandard != 0)
    formatSpanId(qxTD->trans_span_id, sizeof qxTD->trans_span_id, qxTD->flowpathInstance);
  if (!type || std::strcmp(type, "req") != 0) return;
  bool proxyClient = app->QXSys.proxyMode != 0 && !QXProxy.proxyServerFlag;
  if (proxyClient)
    OTL_headers(qxTD, buffer);
  else
    sendHttpHdrReq(qxTD, buffer, type, statusCode);
}

// ---- Session-cookie getters for the host ----

namespace {

const QXSys_t* currentSys() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXSys : nullptr;
}

}  // namespace

extern "C" {
QX_EXPORT const char* getQXSessionCookieName(void) { return currentSys() ? currentSys()->qxSessionCookieName : nullptr; }
QX_EXPORT const char* getXSessionCookieName(void) { return currentSys() ? currentSys()->xSessionCookieName : nullptr; }
QX_EXPORT const char* getCookieDomainName(void) { return currentSys() ? currentSys()->cookieDomainName : nullptr; }
QX_EXPORT int setCookieOnResponseCommit(void) { return currentSys() ? currentSys()->cookieOnResponseCommit : 0; }
QX_EXPORT int setHeaderInResponse(void) { return currentSys() ? currentSys()->headerInResponse : 0; }
QX_EXPORT int getMethodEntryDepth2SetCookie(void) {
  return currentSys() ? currentSys()->methodEntryDepth2SetCookie : 0;
}
QX_EXPORT int getMethodExitDepth2SetCookie(void) { return currentSys() ? currentSys()->methodExitDepth2SetCookie : 0; }
QX_EXPORT const char* getYVSessionCookieName(void) { return currentSys() ? currentSys()->YVCookieName : nullptr; }
QX_EXPORT void register_qx_cookie_callback(qx_cookie_func callback) {
  qx_cookie_callback_func.store(callback, std::memory_order_release);
}
QX_EXPORT void register_yv_cookie_callback(yv_cookie_func callback) {
  yv_cookie_callback_func.store(callback, std::memory_order_release);
}
}  // extern "C"
