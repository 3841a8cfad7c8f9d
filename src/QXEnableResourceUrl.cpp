#include "QXEnableResourceUrl.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string_view>

#include "QXDataDispatcher.h"
#include "QXDataPool.h"
#include "QXKeywordValues.h"
#include "QXInstance.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr int kMaxUrl = 1023;

// The URL of a callout's backend text: the text itself when it has no "|", else the field the agent kind names.
std::string_view urlOfBackendText(const char* text, char* copy, size_t size, bool php) {
  std::snprintf(copy, size, "%s", text ? text : "");
  bool hasBar = std::strchr(copy, '|') != nullptr;
  char* fields[1024] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(copy, fields, "|", 1024);
  if (n == 1 && !hasBar) return fields[0];
  if (php) return n > 5 ? fields[5] : "";
  return n > 3 ? fields[3] : "";
}

}  // namespace

void parseFormatIPResourceURL(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  char buf[1024];
  if (!app || !value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  std::string_view rest(buf);
  std::string_view f[3];
  int n = 0;
  while (n < 3) {
    size_t at = rest.find("%20");
    f[n++] = rest.substr(0, at);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 3);
  }
  auto number = [](std::string_view v) { return qxKeywordInt(std::string(v).c_str()); };
  QXEnableResource_t& r = app->getenableResource;
  r.formatIPResourceURLCaptureMode = number(f[0]);
  if (n < 3) {
    r.urlOffsetValue = 0;
    r.maxURLChar = QX_DEFAULT_MAX_URL_CHAR;
  } else {
    r.urlOffsetValue = number(f[1]);
    r.maxUrlLength = number(f[2]);
    // Both numbers come from the collector: their sum is held at the largest int rather than wrapping.
    const long long reach = static_cast<long long>(r.urlOffsetValue) + r.maxUrlLength;
    r.maxURLChar = r.maxUrlLength >= 1 ? static_cast<int>(std::min<long long>(reach, INT_MAX)) : QX_DEFAULT_MAX_URL_CHAR;
  }
  QX_FP_LOG(0, "Info", "Resource URL format: mode %d, offset %d, max length %d, max chars %d",
            r.formatIPResourceURLCaptureMode, r.urlOffsetValue, r.maxUrlLength, r.maxURLChar);
}

void getFormattedUrlIpResource(const char* url, char* out, int size) {
  if (!out || size < 1) return;
  QXProxyInstance_t* app = qxCurrentInstance();
  std::string_view u(url ? url : "");
  QXEnableResource_t r = app ? app->getenableResource : QXEnableResource_t{};
  int offset = std::max(0, r.urlOffsetValue);
  int window = std::min(std::max(0, r.maxUrlLength), kMaxUrl);
  bool windowed = window != 0;
  if (r.formatIPResourceURLCaptureMode != 0) {
    size_t q = u.find('?');
    windowed = windowed && q != std::string_view::npos;
    u = u.substr(0, q);
  }
  if (windowed) u = static_cast<size_t>(offset) >= u.size() ? std::string_view() : u.substr(offset, window);
  std::snprintf(out, static_cast<size_t>(size), "%.*s", static_cast<int>(std::min<size_t>(u.size(), kMaxUrl)), u.data());
}

int qxFormatResourceRecord(int64_t id, const char* name, char* line, int size) {
  return qxFormatRecordLine(line, size, "%d,%lld,%s\n", QX_EV_RESOURCE_DISCOVERY, static_cast<long long>(id),
                            QXRecordText<QX_RESOURCE_RECORD_SIZE>(name).text());
}

bool dumpResourceMetaRecord(int64_t id, const char* name) {
  char line[QX_RESOURCE_RECORD_SIZE];
  return qxDumpAnnouncement(line, qxFormatResourceRecord(id, name, line, sizeof line));
}

void getenableResourceLock() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && app->qxenableResourceLock) apr_thread_mutex_lock(app->qxenableResourceLock);
}

void releaseenableResourceLock() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && app->qxenableResourceLock) apr_thread_mutex_unlock(app->qxenableResourceLock);
}

int64_t getIDForIPResourceURL(const char* backendText) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->resourceHashMap) return 0;
  const char* type = app->QXBCISetting.agentType;
  char copy[kMaxUrl + 1];
  std::string_view url = urlOfBackendText(backendText, copy, sizeof copy, type && strcasecmp(type, "php") == 0);
  char raw[kMaxUrl + 1];
  std::snprintf(raw, sizeof raw, "%.*s", static_cast<int>(url.size()), url.data());
  char formatted[kMaxUrl + 1];
  getFormattedUrlIpResource(raw, formatted, sizeof formatted);

  getenableResourceLock();
  auto* found = static_cast<QXEnableResource_t*>(apr_hash_get(app->resourceHashMap, formatted, APR_HASH_KEY_STRING));
  int64_t id = found ? found->resourceID : 0;
  if (!found) {
    auto* entry = static_cast<QXEnableResource_t*>(std::calloc(1, sizeof(QXEnableResource_t)));
    char* key = strdup(formatted);
    // A URL whose record the pool refused gets no id (0) this time; its next call tries again.
    if (entry && key && (entry->resourceName = strdup(raw)) &&
        dumpResourceMetaRecord(app->resourceMetaID, formatted)) {
      id = entry->resourceID = app->resourceMetaID++;
      apr_hash_set(app->resourceHashMap, key, APR_HASH_KEY_STRING, entry);
    } else {
      if (entry) std::free(entry->resourceName);
      std::free(entry);
      std::free(key);
    }
  }
  releaseenableResourceLock();
  return id;
}

void qxForgetResourceUrls() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->resourceHashMap) return;
  getenableResourceLock();
  // The map compares its keys while it is cleared: they are freed after it.
  std::vector<std::pair<void*, void*>> entries;
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, app->resourceHashMap); hi; hi = apr_hash_next(hi)) {
    const void* key = nullptr;
    void* value = nullptr;
    apr_hash_this(hi, &key, nullptr, &value);
    entries.emplace_back(const_cast<void*>(key), value);
  }
  apr_hash_clear(app->resourceHashMap);
  releaseenableResourceLock();
  for (auto& [key, value] : entries) {
    if (auto* entry = static_cast<QXEnableResource_t*>(value)) std::free(entry->resourceName);
    std::free(value);
    std::free(key);
  }
}
