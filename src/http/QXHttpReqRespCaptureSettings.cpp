#include "http/QXHttpReqRespCaptureSettings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "QXInstance.h"
#include "QXKeywordValues.h"
#include "qxlb_mt_log.h"
#include "qxlb_read_section.h"
#include "qxlb_utiles.h"

void initQXHttpReqRespCaptureSettings(QXHttpReqRespCaptureSettings* settings) {
  if (!settings) return;
  settings->captureLevel = 0;
  settings->hdrMode = 0;
  settings->hdrValueLengthMode = 0;
  settings->hdrValueMaxLength = 0;
}

namespace {

QXHttpReqRespCaptureSettings* blockOf(int isRequest) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  return isRequest ? &app->qxHttpReqCaptureSettings : &app->qxHttpRespCaptureSettings;
}

void freeNameList(const QXHeaderNameList* list) {
  if (!list) return;
  for (char* name : list->names) std::free(name);
  delete list;
}

// Publishes the names as the block's new list; the old list goes once no capture can read it.
void replaceHeaderNames(QXHttpReqRespCaptureSettings& s, char** items, int n) {
  auto* next = new (std::nothrow) QXHeaderNameList{};
  if (!next) return;
  for (int i = 0; i < n && i < QX_MAX_HDR_NAMES; ++i)
    if ((next->names[next->count] = strdup(items[i]))) ++next->count;
  const QXHeaderNameList* old = s.hdrNameList.exchange(next, std::memory_order_seq_cst);
  qxWaitForReaders();
  freeNameList(old);
}

}  // namespace

bool qxHeaderNameListed(const QXHttpReqRespCaptureSettings& s, const char* name) {
  const QXHeaderNameList* list = s.hdrNameList.load(std::memory_order_seq_cst);
  if (!list) return false;
  for (int i = 0; i < list->count; ++i)
    if (std::strcmp(list->names[i], name) == 0) return true;
  return false;
}

// A field that does not begin with a decimal number is refused rather than read as 0.
bool isNumberField(const char* keyword, const char* text) {
  const char* digits = text && (*text == '-' || *text == '+') ? text + 1 : text;
  if (digits && *digits >= '0' && *digits <= '9') return true;
  qxRefuseKeywordValue(keyword, text, "the field is no number");
  return false;
}

int setCaptureLevel(const char* text, const char* keyword, int isRequest) {
  QXHttpReqRespCaptureSettings* s = blockOf(isRequest);
  if (!s || !isNumberField(keyword, text)) return 0;
  const int level = qxKeywordInt(text);
  if (level == 0) {
    s->captureLevel = 0;
    return 0;
  }
  if (level < 0 || level > (isRequest ? 3 : 2)) {
    QX_LOG("CONTROL_THREAD", "Error", "QXHttpCaptureSettings: Not set captureLevel for '%s' as value is less than 0. Value = %d",
                keyword ? keyword : "", level);
    return 0;
  }
  s->captureLevel = level;
  return 1;
}

int setHdrMode(char* text, const char* keyword, int isRequest) {
  QXHttpReqRespCaptureSettings* s = blockOf(isRequest);
  if (!s) return -1;
  char* items[QX_MAX_HDR_NAMES] = {};
  const int n = text ? qxlb_get_tokens_with_multi_delimiter(text, items, ",", QX_MAX_HDR_NAMES) : 0;
  if (n == 0) {
    qxRefuseKeywordValue(keyword, text, "the header field names no header");
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    if (strcasecmp(items[i], "ALL") == 0) {
      s->hdrMode = 0;
      return 0;
    }
    if (strcasecmp(items[i], "CONFIGURED") == 0) {
      s->hdrMode = 2;
      return 0;
    }
  }
  replaceHeaderNames(*s, items, n);
  s->hdrMode = 1;
  return 0;
}

int setHdrValueLengthMode(const char* text, const char* keyword, int isRequest) {
  QXHttpReqRespCaptureSettings* s = blockOf(isRequest);
  if (!s || !text || !*text) return -1;
  // The request block takes 0 or 1; the response block any number its one-byte field holds.
  long long mode = 0;
  if (isNumberField(keyword, text) && qxKeywordNumber(keyword, text, 0, isRequest ? 1 : 255, &mode))
    s->hdrValueLengthMode = static_cast<char>(mode);
  return 0;
}

int sethdrValueMaxLength(const char* text, const char* keyword, int isRequest) {
  QXHttpReqRespCaptureSettings* s = blockOf(isRequest);
  int length = s ? s->hdrValueMaxLength.load() : 0;
  if (!s || !qxAcceptKeywordInt(keyword, text, 0, &length)) return 0;
  s->hdrValueMaxLength = length;
  return 1;
}

namespace {

std::atomic<void (*)()> gCaptureOn{nullptr};

}  // namespace

void qxSetHeaderCaptureOnHook(void (*captureOn)()) { gCaptureOn.store(captureOn, std::memory_order_release); }

void setHttpReqRespCaptureSettings(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  const char* name = keyword ? keyword : "";
  char buf[1024];
  if (!value || !*value) {
    QX_LOG("CONTROL_THREAD", "Error",
                "QXHttpCaptureSettings: Retrurning without setting HttpCaptureSettings for '%s' as keyword value is not "
                "provided.",
                name);
    return;
  }
  if (!qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  const int isRequest = std::strcmp(name, "captureHTTPReqFullFp") == 0 ? 1 : 0;
  char* f[6] = {};
  const int n = tokenize(buf, f, "%20", 3);
  if (!setCaptureLevel(f[0], keyword, isRequest)) {
    QX_LOG("CONTROL_THREAD", "Info",
                "QXHttpCaptureSettings: Retrurning without setting HttpCaptureSettings for '%s' as keyword value is "
                "invalidi.Default value will be used",
                name);
    return;
  }
  if (app->qxHttpReqCaptureSettings.captureLevel != 0 || app->qxHttpRespCaptureSettings.captureLevel != 0)
    if (void (*captureOn)() = gCaptureOn.load(std::memory_order_acquire)) captureOn();
  if (n > 1) setHdrMode(f[1], keyword, isRequest);
  if (n > 2) setHdrValueLengthMode(f[2], keyword, isRequest);
  if (n > 3) sethdrValueMaxLength(f[3], keyword, isRequest);
}
