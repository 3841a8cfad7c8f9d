#include "QXFileBasedKeywords.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "QXSys.h"
#include "Server.h"
#include "lws_handler.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

constexpr size_t kMaxDirPath = 8000;
// Directories of the agent are never world-writable.
constexpr mode_t kDirMode = 0755;

static bool makeOne(const char* dir) {
  if (mkdir(dir, kDirMode) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "mkdir_ex: cannot create %s: %s\n", dir, std::strerror(errno));
  return false;
}

int mkdir_ex(const char* path) {
  if (!path) return 0;
  size_t len = std::strlen(path);
  if (len == 0 || len > kMaxDirPath) return 0;
  char buf[kMaxDirPath + 1];
  std::memcpy(buf, path, len + 1);
  for (size_t i = 1; i < len; ++i) {
    if (buf[i] != '/') continue;
    buf[i] = 0;
    if (!makeOne(buf)) return 0;
    buf[i] = '/';
  }
  return makeOne(buf) ? 1 : 0;
}

// The value of a file keyword: the file name, ";size=" and the size, ";lmd=" and the time.
struct FileKeywordValue {
  const char* fileName;
  long long size;
  long long lmd;
};

static bool readFileKeywordValue(char* text, FileKeywordValue* out) {
  char* parts[5] = {};
  if (tokenize(text, parts, "%3B", 2) != 3) return false;
  constexpr const char* kSize = "size%3D";
  constexpr const char* kLmd = "lmd%3D";
  if (std::strncmp(parts[1], kSize, std::strlen(kSize)) != 0 || std::strncmp(parts[2], kLmd, std::strlen(kLmd)) != 0)
    return false;
  out->fileName = parts[0];
  out->size = qxKeywordLong(parts[1] + std::strlen(kSize));
  out->lmd = qxKeywordLong(parts[2] + std::strlen(kLmd));
  return true;
}

keywordInfo* qxKeywordInfo(QXProxyInstance_t* app, int kwIdx) {
  if (!app || kwIdx < 0 || kwIdx >= QX_KYWD_INFO_COUNT) return nullptr;
  if (!app->kywdInfo)
    app->kywdInfo = static_cast<keywordInfo*>(std::calloc(QX_KYWD_INFO_COUNT, sizeof(keywordInfo)));
  return app->kywdInfo ? &app->kywdInfo[kwIdx] : nullptr;
}

int getFileSizeAndLmd(char* text, char** name, int* size, long long* lmd) {
  if (!text || !name || !size || !lmd) return -1;
  *name = text;
  *size = 0;
  *lmd = 0;
  char* sep = std::strstr(text, "%3B");
  if (!sep) return -1;
  *sep = 0;
  const char* rest = sep + 3;
  const char* s = std::strstr(rest, "size%3D");
  if (!s) return -1;
  *size = std::atoi(s + std::strlen("size%3D"));
  const char* l = std::strstr(rest, "lmd%3D");
  if (!l) return -1;
  *lmd = std::strtoll(l + std::strlen("lmd%3D"), nullptr, 10);
  return 0;
}

// The file of a keyword is fetched over a websocket control connection; the plain TCP fetch is not part of this agent yet.
void handleFileBasedKeyword(const char* value, const char* keyword, int kwIdx) {
  if (!value || !keyword) return;
  if (strcasecmp(value, "NA") == 0) {
    QX_CTRL_LOG(0, "Info", "File based keyword %s is NA", keyword);
    return;
  }
  char buf[2048];
  if (!qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  FileKeywordValue file{};
  if (!readFileKeywordValue(buf, &file)) {
    QX_CTRL_LOG(0, "Error", "Value '%s' of file based keyword %s is not in proper format", value, keyword);
    return;
  }
  QXProxyInstance_t* app = qxCurrentInstance();
  keywordInfo* entry = qxKeywordInfo(app, kwIdx);
  if (!entry || app->lws_active != 1) {
    QX_CTRL_LOG(0, "Info", "File based keyword %s (index %d): file '%s', size %lld, lmd %lld; not fetched", keyword,
                kwIdx, file.fileName, file.size, file.lmd);
    return;
  }
  std::snprintf(entry->fileName, sizeof entry->fileName, "%s", file.fileName);
  char name[256];
  std::snprintf(name, sizeof name, "%s", keyword);
  const char* content = get_file_from_QXC_lws(name, kwIdx);
  if (content)
    QX_CTRL_LOG(0, "Info", "File based keyword %s: file '%s' of %lld bytes fetched", keyword, entry->fileName,
                static_cast<long long>(entry->size));
  else
    QX_LOG("CONTROL_THREAD", "Error", "File based keyword %s: file '%s' could not be fetched", keyword, file.fileName);
}

void handleInstrProfileKeyword(InstrProfile* entry, const char* keyword, int kwIdx) {
  if (!entry) return;
  QX_CTRL_LOG(0, "Info", "Instrumentation profile %s (index %d): file '%s', size %d, lmd %lld; not fetched",
              keyword ? keyword : "", kwIdx, entry->filepath, entry->size, entry->lmd);
}

void setDefaultCriticalFile() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  Server_t& s = app->server;
  constexpr const char* kDefaults[] = {"QXEntryPointsFile", "BTRuleConfig"};
  constexpr int kCount = static_cast<int>(std::size(kDefaults));
  for (int i = 0; i < QX_MAX_CRITICAL_FILES; ++i) qxSetText(&s.criticalFileList[i], i < kCount ? kDefaults[i] : nullptr);
  s.numcriticalFile = kCount;
}
