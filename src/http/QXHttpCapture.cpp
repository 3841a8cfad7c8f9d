#include "http/QXHttpCapture.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "QXDataDispatcher.h"
#include "QXMain.h"
#include "QXSys.h"
#include "bt/QXBTTags.h"
#include "http/QXHttpHeaderDictionary.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_format.h"
#include "qxlb_mem_pool.h"
#include "qxlb_read_section.h"
#include "QXKeywordValues.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXTraceContext.h"
#include "QXInstance.h"
#include "QXFrameSend.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "http/QXHttpReqRespCaptureSettings.h"

std::atomic<int> arrPropagationHeaders[HEADER_COUNT] = {};
std::atomic<qx_cookie_func> qx_cookie_callback_func{nullptr};
std::atomic<yv_cookie_func> yv_cookie_callback_func{nullptr};

// The list is kept whole; the header dictionary applies it when it is loaded.
void sethdrListForValueAsId(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxSetText(&app->qxHttpCapture.hdrListValue, value);
  QX_CTRL_LOG(0, "Info", "Header list for value as id '%s' stored", value ? value : "(null)");
  updateHashMapForhdrListForValueAsId(app->qxHttpCapture.hdrListValue);
}

static bool isAbsentText(const char* v) { return !*v || std::strcmp(v, "-") == 0 || std::strcmp(v, "NA") == 0; }

// A cookie name goes into the host's Set-Cookie and response header: only token characters (RFC 6265).
static bool isCookieName(std::string_view name) {
  auto tokenChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  return !name.empty() && std::all_of(name.begin(), name.end(), tokenChar);
}

// A cookie domain: host name characters, with an optional leading dot.
static bool isCookieDomain(std::string_view domain) {
  auto hostChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.';
  };
  return !domain.empty() && std::all_of(domain.begin(), domain.end(), hostChar);
}

static void setSessionCookieName(QXSys_t& s, const char* name) {
  char header[1024];
  int n = std::snprintf(header, sizeof header, "X-%s", name);
  if (!isCookieName(name) || n < 0 || static_cast<size_t>(n) >= sizeof header) {
    QX_LOG("CONTROL_THREAD", "Error",
           "Session cookie name of %zu characters is no cookie token. Previous value will be used.", strlen(name));
    return;
  }
  qxSetText(&s.qxSessionCookieName, name);
  qxSetText(&s.xSessionCookieName, header);
}

static void setCookieDomainName(QXSys_t& s, const char* domain) {
  if (!isAbsentText(domain) && !isCookieDomain(domain)) {
    QX_LOG("CONTROL_THREAD", "Error",
           "Session cookie domain of %zu characters is no host name. Previous value will be used.", strlen(domain));
    return;
  }
  qxSetText(&s.cookieDomainName, isAbsentText(domain) ? nullptr : domain);
}

extern "C" QX_EXPORT int getCookieMethodPosition(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  const QXSys_t& s = app->QXSys;
  if (s.methodExitDepth2SetCookie) return 1;
  if (s.methodEntryDepth2SetCookie) return 2;
  return s.cookieOnResponseCommit ? 3 : 0;
}

std::atomic<qx_udp_session_cookie_push> qxUdpSessionCookiePush{nullptr};
std::atomic<qx_udp_yv_cookie_push> qxUdpYVCookiePush{nullptr};

static void tellHostCookieSettings(const QXSys_t& s, bool valid) {
  if (qx_udp_session_cookie_push push = qxUdpSessionCookiePush.load(std::memory_order_acquire)) {
    if (valid)
      push(qxCurrentInstance(), s.qxSessionCookieName, s.cookieDomainName, s.headerInResponse, getCookieMethodPosition());
    else
      push(qxCurrentInstance(), nullptr, nullptr, 0, 0);
  }
  qx_cookie_func callback = qx_cookie_callback_func.load(std::memory_order_acquire);
  if (!callback) return;
  if (valid)
    callback(s.qxSessionCookieName, s.cookieDomainName, s.headerInResponse, getCookieMethodPosition(),
             s.qxSessionIdleTimeOutSecs);
  else
    callback(nullptr, nullptr, 0, 0, 0);
}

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
  if (n > 5) setCookieDomainName(s, f[5]);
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
  if (qx_udp_yv_cookie_push push = qxUdpYVCookiePush.load(std::memory_order_acquire)) push(app, app->QXSys.YVCookieName);
  QX_CTRL_LOG(2, "Info", "Value of cookiename is : '%s' set.", value);
}

// ---- Request and response header capture ----

namespace {

constexpr size_t kHeaderCopySize = 4096;  // at most 4,095 characters of a header buffer are read
constexpr int kMaxHeaderEntries = 1024;
constexpr int kListSize = 2048;  // the captured-header list holds at most 2,047 characters
constexpr int kValueCut = 1023;   // longest value kept in length mode
constexpr int kEncodedSize = 3 * (kHeaderCopySize - 1) + 1;
constexpr int kRecordSize = 16384;
constexpr const char* kMaskedValue = "****";

// The two directions differ only in these.
struct CaptureSide {
  QXHttpReqRespCaptureSettings QXProxyInstance_t::*settings;
  qx_tag_namespace tagKind;
  int recordType;
  int topLevel;      // the level that writes the record
  int captureFrom;   // the lowest level at which headers enter the dictionary
  bool keepsServer;  // the response header "Server" always keeps its value as text
};
constexpr CaptureSide kRequestSide{&QXProxyInstance_t::qxHttpReqCaptureSettings, namespace_http_request_headers,
                                   QX_EV_HTTP_REQ_HEADERS, 3, 3, false};
constexpr CaptureSide kResponseSide{&QXProxyInstance_t::qxHttpRespCaptureSettings, namespace_http_response_headers,
                                    QX_EV_HTTP_RESP_HEADERS, 2, 0, true};

// Credentials travel masked unless the header list names them.
bool isSecretHeader(std::string_view name) {
  static constexpr const char* kSecrets[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
  for (const char* secret : kSecrets)
    if (name.size() == std::strlen(secret) && strncasecmp(name.data(), secret, name.size()) == 0) return true;
  return false;
}

struct HeaderList {
  char text[kListSize] = {};
  int len = 0;

  bool full() const { return len >= kListSize - 1; }
  // Appends one item, with '|' before it unless it is the first; an item that does not fit is cut.
  void addValue(int nameId, const char* value) {
    if (!full()) advance(qxlb_format(text + len, room(), "%s%d:<%s>", separator(), nameId, value));
  }
  void addValueId(int nameId, int valueId) {
    if (!full()) advance(qxlb_format(text + len, room(), "%s%d:%d", separator(), nameId, valueId));
  }

 private:
  int room() const { return kListSize - len; }
  const char* separator() const { return len > 0 ? "|" : ""; }
  void advance(int n) {
    if (n > 0) len += n < room() ? n : room() - 1;
  }
};

// Working buffers of one capture, per thread: nothing is allocated per header buffer.
struct CaptureScratch {
  char copy[kHeaderCopySize];
  char cut[kValueCut + 1];
  char encoded[kEncodedSize];
  HeaderList list;
};
thread_local CaptureScratch scratch;

int btIdOf(const QXPerThreadData_t* qxTD) { return qxTD->tlBTObj ? qxTD->tlBTObj->bt_id : 0; }

bool isDotNet(const QXProxyInstance_t* app) {
  const char* type = app->QXBCISetting.agentType;
  return type && strcasecmp(type, "DotNet") == 0;
}

bool headerTaken(const QXHttpReqRespCaptureSettings& s, const char* name) {
  const char mode = s.hdrMode;
  if (mode == 0) return true;
  return mode == 1 && qxHeaderNameListed(s, name);
}

// The value a capture sends, and gives a value id: credentials are masked unless mode 1 lists them.
// Call inside a QXReadSection.
const char* shownValue(const QXHttpReqRespCaptureSettings& s, const char* name, const char* value) {
  if (!isSecretHeader(name) || (s.hdrMode == 1 && qxHeaderNameListed(s, name))) return value;
  return kMaskedValue;
}

// One "name$value" entry: its tags, then its item.
void captureHeader(QXPerThreadData_t* qxTD, const CaptureSide& side, const QXHttpReqRespCaptureSettings& s,
                   char* entry, int btId, bool tags, bool capture, HeaderList& list) {
  char* dollar = std::strchr(entry, '$');
  if (!dollar) return;
  *dollar = '\0';
  const char* name = entry;
  const char* value = dollar + 1;
  if (tags) resolveTransactionTag(qxTD, name, value, btId, side.tagKind);
  if (!capture) return;
  QXHeaderId header;
  if (!searchAndUpdatehttpHashMapNode(name, true, &header) || !headerTaken(s, name)) return;
  checkHdrModeLengthAndEncodeHeadeValue(shownValue(s, name, value), s, scratch.encoded, sizeof scratch.encoded);
  if (!header.valueAsId || (side.keepsServer && std::strcmp(name, "Server") == 0)) {
    list.addValue(header.id, scratch.encoded);
    return;
  }
  QXHeaderId valueId;
  if (searchAndUpdatehttpHashMapNode(scratch.encoded, true, &valueId)) list.addValueId(header.id, valueId.id);
}

void captureHeaders(QXPerThreadData_t* qxTD, const char* buffer, int statusCode, const CaptureSide& side) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !buffer || !*buffer) return;
  const QXHttpReqRespCaptureSettings& s = app->*side.settings;
  const int level = s.captureLevel;
  const int btId = btIdOf(qxTD);
  const bool tags = btId > 0 && is_tag_applied_per_bt_or_globally(btId, side.tagKind);
  const bool capture = level >= side.captureFrom;
  if (!tags && level < side.topLevel) return;
  QXReadSection reading;
  const size_t copied = strnlen(buffer, sizeof scratch.copy - 1);
  std::memcpy(scratch.copy, buffer, copied);
  scratch.copy[copied] = '\0';
  HeaderList& list = scratch.list;
  list.len = 0;
  list.text[0] = '\0';
  int entries = 0;
  for (char* p = scratch.copy; *p && entries < kMaxHeaderEntries;) {
    char* end = std::strchr(p, '\x7f');
    if (end) *end = '\0';
    if (*p) {
      ++entries;
      captureHeader(qxTD, side, s, p, btId, tags, capture, list);
    }
    if (!end) break;
    p = end + 1;
  }
  if (level != side.topLevel || (isDotNet(app) && statusCode == -1)) return;
  dumpHttpReqRepRecord(qxTD, list.text, side.recordType, statusCode);
}

}  // namespace

void checkHdrModeLengthAndEncodeHeadeValue(const char* value, const QXHttpReqRespCaptureSettings& s, char* out,
                                           int size) {
  if (!s.hdrValueLengthMode) {
    escapeURLEncoding(out, size, value);
    return;
  }
  int keep = kValueCut;
  const int maxLength = s.hdrValueMaxLength;
  if (maxLength >= 0 && maxLength < keep) keep = maxLength;
  const size_t kept = strnlen(value, static_cast<size_t>(keep));
  std::memcpy(scratch.cut, value, kept);
  scratch.cut[kept] = '\0';
  escapeURLEncoding(out, size, scratch.cut);
}

void dumpHttpReqRepRecord(QXPerThreadData_t* qxTD, const char* httpBuffer, int recType, int statusCode) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || app->QXBCISetting.data_thread_running.load() != 1) return;
  char record[kRecordSize];
  int n = recType == QX_EV_HTTP_REQ_HEADERS
              ? qxlb_format(record, sizeof record, "%d,%lld,%s\n", QX_EV_HTTP_REQ_HEADERS, qxTD->flowpathInstance,
                              httpBuffer)
              : qxlb_format(record, sizeof record, "%d,%lld,%d,%s\n", QX_EV_HTTP_RESP_HEADERS,
                              qxTD->flowpathInstance, statusCode, httpBuffer);
  if (n <= 0) return;
  dumpData(record, n < kRecordSize ? n : kRecordSize - 1);
}

void sendHttpHdrReq(QXPerThreadData_t* qxTD, const char* buffer, const char* type, int statusCode) {
  if (!qxTD || !buffer || !*buffer) return;
  if (!QXProxy.proxyServerFlag) readTraceContextHeaders(qxTD, buffer, '\x7f');
  captureHeaders(qxTD, buffer, statusCode, kRequestSide);
}

void sendHttpHdrRep(QXPerThreadData_t* qxTD, const char* buffer, const char* type, int statusCode) {
  captureHeaders(qxTD, buffer, statusCode, kResponseSide);
}

void httpReqRespWrapper(QXPerThreadData_t* qxTD, const char* buffer, const char* type, int statusCode) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD) return;
  if (app->QXSys.enableOTELStandard != 0)
    formatSpanId(qxTD->trans_span_id, sizeof qxTD->trans_span_id, qxTD->flowpathInstance);
  const bool request = type && std::strcmp(type, "req") == 0;
  const bool proxyClient = qxWorksThroughProxy(app);
  if (proxyClient) {
    // The local proxy captures the headers when it replays the frame; here only the trace context is read.
    if (request) OTL_headers(qxTD, buffer);
    encodeHttpHeaderReq(qxTD->flowpathInstance, buffer, type, statusCode, qxTD);
  } else if (request) {
    sendHttpHdrReq(qxTD, buffer, type, statusCode);
  } else {
    sendHttpHdrRep(qxTD, buffer, type, statusCode);
  }
}

// Gives the values of the listed value-as-id headers of a "name=value&..." buffer their ids ahead of
// the capture, masked and encoded as the capture does it.
extern "C" QX_EXPORT void parseBufferAndGenerateHttpHeaderValueid(void* bt_handle, char* buffer) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buffer || !httpDictionaryExists()) return;
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state) return;
  QXReadSection reading;
  char* pairs[kMaxHeaderEntries] = {};
  const int n = qxlb_get_tokens_with_multi_delimiter(buffer, pairs, "&", kMaxHeaderEntries);
  for (int i = 0; i < n; ++i) {
    char* pieces[3] = {};
    if (qxlb_get_tokens_with_multi_delimiter(pairs[i], pieces, "=", 2) < 2) continue;
    char direction[16];
    QXHeaderId header;
    if (!httpHeaderDirection(pieces[0], direction, sizeof direction) ||
        !searchAndUpdatehttpHashMapNode(pieces[0], false, &header) || !header.valueAsId)
      continue;
    const bool request = strcasecmp(direction, "Req") == 0;
    if (!request && strcasecmp(direction, "Rep") != 0) continue;
    const QXHttpReqRespCaptureSettings& s = request ? app->qxHttpReqCaptureSettings : app->qxHttpRespCaptureSettings;
    char encoded[kEncodedSize];
    checkHdrModeLengthAndEncodeHeadeValue(shownValue(s, pieces[0], pieces[1]), s, encoded, sizeof encoded);
    QXHeaderId valueId;
    searchAndUpdatehttpHashMapNode(encoded, true, &valueId);
  }
}

extern "C" QX_EXPORT int getHttpReqCaptureLevel(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? app->qxHttpReqCaptureSettings.captureLevel : 0;
}

extern "C" QX_EXPORT int getHttpRespCaptureLevel(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? app->qxHttpRespCaptureSettings.captureLevel : 0;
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
