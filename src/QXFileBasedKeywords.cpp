#include "QXFileBasedKeywords.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "QXDebugSessionBlackList.h"
#include "QXInstrumentationFiles.h"
#include "backend/QXBackendNaming.h"
#include "QXKeywordFileFetch.h"
#include "QXMethodManager.h"
#include "QXBCISettings.h"
#include "QXPrivateFile.h"
#include "QXSys.h"
#include "Server.h"
#include "QXKeywordValues.h"
#include "QXInstance.h"
#include "dynamicDiagnostic/QXDynamicSettings.h"
#include "qx_agent_protocols.h"
#include "http/QXHttpHeaderDictionary.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "QXExceptionMonitor.h"

namespace {

constexpr mode_t kCacheFileMode = 0600;
constexpr mode_t kAgentFileMode = 0640;

}  // namespace

int makeDir(const char*) { return 1; }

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
  *size = static_cast<int>(std::clamp<long long>(std::strtoll(s + std::strlen("size%3D"), nullptr, 10), INT32_MIN,
                                                 INT32_MAX));
  const char* l = std::strstr(rest, "lmd%3D");
  if (!l) return -1;
  *lmd = std::strtoll(l + std::strlen("lmd%3D"), nullptr, 10);
  return 0;
}

// ---- Files written for others ----

void dumpDataInFile(const char* fileName, const char* buff, size_t len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const char* home = QXProxy.qxHomePath;
  if (!app || !home || !fileName || !buff) return;
  if (!app->agentName || !qxIsPlainFileName(app->agentName) || !qxIsPlainFileName(fileName)) {
    QX_LOG("CONTROL_THREAD", "Error", "Cache file '%s' of agent '%s' is not a plain name: not written", fileName,
           app->agentName ? app->agentName : "");
    return;
  }
  std::string homeDir = std::string(home) + "/";
  mkdir_ex(homeDir.c_str());
  // The cache holds what the collector sent for the agents of this user: its folders must be this
  // user's own and writable by no one else, or another user could put or read files there.
  bool refused = false;
  QXDirHandle cache = qxOpenOwnedSubdir(qxOpenDir(home), ".cache", true, &refused);
  QXDirHandle dir;
  if (cache.valid()) dir = qxOpenOwnedSubdir(cache, app->agentName, true, &refused);
  if (refused) {
    QX_LOG("CONTROL_THREAD", "Error",
           "Cache folder '%s/.cache%s%s' is refused: it is a link, another user's, or writable by others; cache file "
           "'%s' not written",
           home, cache.valid() ? "/" : "", cache.valid() ? app->agentName : "", fileName);
    return;
  }
  if (qxWriteFileReplacing(dir, fileName, buff, len, kCacheFileMode))
    QX_CTRL_LOG(0, "Info", "File written Success: cache file '%s', %zu bytes", fileName, len);
  else
    QX_LOG("CONTROL_THREAD", "Error", "Cache file '%s' of agent '%s' could not be written", fileName, app->agentName);
}

char* get_proces_name() {
  QXProxyInstance_t* app = qxCurrentInstance();
  char* name = static_cast<char*>(std::calloc(256, 1));
  if (!name) return nullptr;
  const long long pid = app && app->processID > 0 ? app->processID : static_cast<long long>(getpid());
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/comm", pid);
  if (FILE* fp = std::fopen(path, "r")) {
    size_t n = std::fread(name, 1, 255, fp);
    std::fclose(fp);
    name[n] = 0;
    if (n > 0 && name[n - 1] == '\n') name[n - 1] = 0;
  }
  return name;
}

void dumpFileforGoAgent(const char* fileName, const char* fileData, size_t len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !fileName || !fileData) return;
  if (!app->QXSys.AgentprocessName) {
    char* name = get_proces_name();
    if (!name) return;
    // The process name becomes part of a file name: anything but a plain character turns into "_".
    for (char* p = name; *p; ++p)
      if (!qxIsPlainFileName(std::string_view(p, 1)) || *p == '.') *p = '_';
    app->QXSys.AgentprocessName = name;
  }
  char file[1024];
  const long long pid = app->processID > 0 ? app->processID : static_cast<long long>(getpid());
  std::snprintf(file, sizeof file, "%s_%s_%lld", fileName, app->QXSys.AgentprocessName, pid);
  QXDirHandle dir = qxOpenPrivateSubdir(qxOpenDir(app->QXSys.qxHomePath), ".cache", false);
  if (!qxWriteFileReplacing(dir, file, fileData, len, kCacheFileMode))
    QX_LOG("CONTROL_THREAD", "Error", "Copy '%s' for the language agent could not be written", file);
}

namespace {

struct AgentFile {
  int row;
  const char* dir;
  const char* name;
};
constexpr AgentFile kAgentFiles[] = {
    {75, "dll_32", "ProfilerHelperMscorlibInput32.il"},
    {76, "config", "modules.conf"},
    {77, "config", "processes.conf"},
    {78, "config", "pools.conf"},
};

// Files that configure what the language agent loads come only from a collector whose
// certificate was verified: a secure websocket connection.
bool overVerifiedConnection(const QXProxyInstance_t* app) {
  return app->lws_active == 1 && app->ActiveAgentProtocolIndex == QX_PROTOCOL_WSS;
}

}  // namespace

void parseAgentFile(const char* buffer, int keyword_id) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buffer) return;
  const AgentFile* file = nullptr;
  for (const AgentFile& f : kAgentFiles)
    if (f.row == keyword_id) file = &f;
  if (!file) return;
  if (!overVerifiedConnection(app)) {
    QX_LOG("CONTROL_THREAD", "Error", "Agent file %s/%s is written only over a secure websocket: not written",
           file->dir, file->name);
    qxAppendStartReplyError(app, "Agent file '%s' not written: the collector connection is not a secure websocket.",
                            file->name);
    return;
  }
  size_t len = std::strlen(buffer);
  if (len > 0 && buffer[len - 1] == '\n') --len;
  QXDirHandle dir = qxOpenPrivateSubdir(qxOpenDir(app->QXSys.qxHomePath), file->dir, false);
  if (!qxWriteFileReplacing(dir, file->name, buffer, len, kAgentFileMode))
    QX_LOG("CONTROL_THREAD", "Error", "Agent file %s/%s could not be written", file->dir, file->name);
}

// ---- Interface instrumentation and the delay-method setting ----

void parseInterfaceInstrumentation(const char* val) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  const bool on = val && std::strcmp(val, "1") == 0;
  app->QXInterfaceProcessor.isInterfacesTargeted = on ? 1 : 0;
  QX_CTRL_LOG(0, "Info", "InterfaceInstrumentation : interface instrumentation %s", on ? "enabled" : "disabled");
}

void DelayMethodPropPropertiesInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  DelayMethodPropProperties& d = app->delayMethodProp;
  std::free(d.methodName);
  d.methodName = nullptr;
  d.fromRange = 0;
  d.toRange = -1;
}

namespace {

constexpr size_t kDelayMethodNameMax = 1023;

// Leading decimal digits, a sign allowed; 0 when there are none. Held to 32 bits.
int leadingInt(std::string_view s) {
  const std::string text(s);
  return static_cast<int>(std::clamp<long long>(std::strtoll(text.c_str(), nullptr, 10), INT32_MIN, INT32_MAX));
}

}  // namespace

void setDelayMethodKeyword(const char* keyValue, const char* keyword, int index) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !keyValue) return;
  std::string_view value(keyValue);
  const size_t blank = value.find("%20");
  if (blank == std::string_view::npos) {
    QX_LOG("CONTROL_THREAD", "Error", "Invalid Keyword putDelayInMethod [%s].", keyValue);
    return;
  }
  const std::string_view method = value.substr(blank + 3, kDelayMethodNameMax);
  value = value.substr(0, blank);
  if (method.empty()) {
    QX_LOG("CONTROL_THREAD", "Error", "Invalid Keyword putDelayInMethod [%.*s]. MethodName is not given",
           static_cast<int>(value.size()), value.data());
    return;
  }
  std::string_view parts[4];
  int count = 0;
  for (size_t at = 0; at <= value.size() && count < 4;) {
    const size_t end = std::min(value.find(':', at), value.size());
    if (end > at) parts[count++] = value.substr(at, end - at);
    at = end + 1;
  }
  if (count < 3) {
    QX_LOG("CONTROL_THREAD", "Error",
           "Invalid number fields provided for keyword - putDelayInMethod,expected value is "
           "putDelayInMethod=<from:to:IsAutoInstrument>%%20<FQM>.");
    return;
  }
  DelayMethodPropProperties& d = app->delayMethodProp;
  d.fromRange = leadingInt(parts[0]);
  d.toRange = std::max(leadingInt(parts[1]), d.fromRange);
  const std::string name(method);
  qxSetText(&d.methodName, name.c_str());
  QX_CTRL_LOG(0, "Info", "Delay of %d to %d set for method '%s'", d.fromRange, d.toRange, d.methodName);
}

// ---- Critical-file list ----

void setqxCriticalFileList(const char* buffer) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buffer || !*buffer) return;
  std::string_view names[QX_MAX_CRITICAL_FILES];
  int count = 0;
  std::string_view rest(buffer);
  while (!rest.empty() && count < QX_MAX_CRITICAL_FILES) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty()) names[count++] = line;
  }
  if (count == 0) {
    QX_LOG("CONTROL_THREAD", "Error", "setqxCriticalFileList : Critical files are not provided in file. numFields = %d",
           count);
    return;
  }
  Server_t& s = app->server;
  s.numcriticalFile = 0;
  for (int i = 0; i < count; ++i) {
    if (names[i][0] == '#') continue;
    std::string name(names[i]);
    qxSetText(&s.criticalFileList[s.numcriticalFile], name.c_str());
    if (s.criticalFileList[s.numcriticalFile]) ++s.numcriticalFile;
  }
}

void setDefaultCriticalFile() { setqxCriticalFileList("QXEntryPointsFile\nBTRuleConfig"); }

// ---- BT error rules file ----

namespace {

constexpr int kBtErrorFields = 6;
constexpr int kBtErrorLine = 1024;
constexpr int kLowestStatus = 0;
constexpr int kHighestStatus = 599;

}  // namespace

// Lines "apply|failure|-|low|high|-"; the first bad line ends the parse.
void parseBtError(const char* content) {
  QXProxyInstance_t* a = qxCurrentInstance();
  if (!a || !content) return;
  static_assert(sizeof(QXBCISetting_t::btErrorArray) == kHighestStatus + 1);
  char* cursor = const_cast<char*>(content);  // only read: getNextLine moves the cursor
  char line[kBtErrorLine];
  while (getNextLine(line, sizeof line, &cursor)) {
    char copy[kBtErrorLine];
    std::snprintf(copy, sizeof copy, "%s", line);
    char* f[kBtErrorFields] = {};
    if (qxlb_get_tokens_with_multi_delimiter(line, f, "|", kBtErrorFields) < kBtErrorFields) {
      QX_LOG("CONTROL_THREAD", "Error", "Content '%s' is not in proper format.", copy);
      return;
    }
    const int low = qxKeywordInt(f[3]);
    const int high = qxKeywordInt(f[4]);
    if (low < kLowestStatus || high > kHighestStatus) {
      QX_LOG("CONTROL_THREAD", "Error", "out of range, Range should be in between 0-599");
      return;
    }
    if (std::strcmp(f[0], "0") != 0) continue;
    const char mark = std::strcmp(f[1], "1") == 0 ? 'F' : 'T';
    for (int code = low; code <= high; ++code) a->QXBCISetting.btErrorArray[code] = mark;
  }
}

// ---- Dispatch ----

namespace {

using FileReader = void (*)(const char* text, size_t len, int kwIdx);

// Readers that live with other parts of the agent: what arrived is told in the trace log.
void noteOnly(const char* what, size_t len) {
  QX_CTRL_LOG(0, "Info", "%s received: %zu bytes", what, len);
}

void readBtRules(const char* text, size_t, int) { qxbt_read_rule_file(text); }
void readBtThresholds(const char* text, size_t, int) { qxbt_read_threshold_file(text); }
void readBtErrors(const char* text, size_t, int) { parseBtError(text); }
void readExceptionList(const char* text, size_t, int) { parseExceptionMonFile(text); }
void readBackendRules(const char* text, size_t, int) { parseBackendRuleFile(text); }
void readHeaderList(const char* text, size_t, int) { setHttpHashMapNode(text); }
void readBlackList(const char* text, size_t, int) { setblackListForDebugSession(text); }
void readDynamicSettings(const char* text, size_t, int) { parseDynamicSettingsFile(text); }
void readAgentFile(const char* text, size_t, int kwIdx) { parseAgentFile(text, kwIdx); }
void readCriticalList(const char* text, size_t, int) { setqxCriticalFileList(text); }
void readMethodMonitorList(const char* text, size_t, int) {
  parseMethodMonitor(text);
  qxCurrentInstance()->isModifiedHashmap = 1;
}
void readEntryPoints(const char* text, size_t, int) {
  parseEntryFile(text);
  qxCurrentInstance()->isModifiedHashmap = 1;
}
void readProfile(const char* text, size_t, int) {
  setMethodHashMapNode(text);
  qxCurrentInstance()->isModifiedHashmap = 1;
}

enum class GoCopy { None, Before, After };

struct FileRow {
  int row;
  FileReader reader;
  GoCopy goCopy;  // a go language agent also gets the text, under the row's keyword
  const char* goName;
};

constexpr FileRow kFileRows[] = {
    {0, readBtRules, GoCopy::None, nullptr},
    {1, readBtThresholds, GoCopy::None, nullptr},
    {2, readBtErrors, GoCopy::None, nullptr},
    {6, readExceptionList, GoCopy::None, nullptr},
    {7, readMethodMonitorList, GoCopy::Before, "qxMethodMonFile"},
    {10, readBackendRules, GoCopy::None, nullptr},
    {13, readEntryPoints, GoCopy::Before, "QXEntryPointsFile"},
    {QX_KW_INSTR_PROFILE, readProfile, GoCopy::After, "instrProfile"},
    {63, readHeaderList, GoCopy::None, nullptr},
    {75, readAgentFile, GoCopy::None, nullptr},
    {76, readAgentFile, GoCopy::None, nullptr},
    {77, readAgentFile, GoCopy::None, nullptr},
    {78, readAgentFile, GoCopy::None, nullptr},
    {90, readCriticalList, GoCopy::None, nullptr},
    {95, readBlackList, GoCopy::None, nullptr},
    {112, readDynamicSettings, GoCopy::None, nullptr},
};
constexpr int kCriticalListRow = 90;
constexpr int kDynamicSettingsRow = 112;

const FileRow* rowOf(int kwIdx) {
  for (const FileRow& r : kFileRows)
    if (r.row == kwIdx) return &r;
  return nullptr;
}

bool isGoAgent(const QXProxyInstance_t* app) {
  const char* type = app->QXBCISetting.agentType;
  return type && strcasecmp(type, "go") == 0;
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The method-monitor marks go when the list is withdrawn, on a new version.
void withdrawMonitorMarks() {
  QXProxyInstance_t* app = qxCurrentInstance();
  getMethodHashMapLock();
  if (app->methodHashMapNode.load(std::memory_order_acquire))
    if (node_t* next = qxCopyCurrentMethodVersion(2)) qxPublishMethodVersion(next);
  releaseMethodHashMapLock();
}

}  // namespace

namespace {

std::atomic<const QXKeywordFileFetches*> gFetches{nullptr};

template <auto Fetch>
char* fetch(char* keyword, int kwIdx) {
  const QXKeywordFileFetches* fetches = gFetches.load(std::memory_order_acquire);
  return fetches && fetches->*Fetch ? (fetches->*Fetch)(keyword, kwIdx) : nullptr;
}

}  // namespace

void qxSetKeywordFileFetches(const QXKeywordFileFetches* fetches) { gFetches.store(fetches, std::memory_order_release); }

void useFileBasedKeyword(const char* fileData, size_t len, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !fileData || !keyword) return;
  if (std::memchr(fileData, 0, len)) {
    QX_LOG("CONTROL_THREAD", "Error", "The file of keyword %s (%zu bytes) holds a NUL byte: not applied", keyword, len);
    return;
  }
  const keywordInfo* entry = qxKeywordInfo(app, kwIdx);
  dumpDataInFile(kwIdx == QX_KW_INSTR_PROFILE && entry ? baseName(entry->fileName) : keyword, fileData, len);
  const FileRow* row = rowOf(kwIdx);
  if (!row) return;
  const bool go = row->goCopy != GoCopy::None && isGoAgent(app);
  if (go && row->goCopy == GoCopy::Before) dumpFileforGoAgent(row->goName, fileData, len);
  row->reader(fileData, len, kwIdx);
  if (go && row->goCopy == GoCopy::After) dumpFileforGoAgent(row->goName, fileData, len);
}

void handleFileBasedKeyword(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  keywordInfo* entry = qxKeywordInfo(app, kwIdx);
  if (!value || !keyword || !entry) return;
  if (strcasecmp(value, "NA") == 0) {
    QX_CTRL_LOG(0, "Info", "Found =NA for keyword '%s', returning ", keyword);
    if (strcasecmp(keyword, "qxMethodMonFile") == 0) withdrawMonitorMarks();
    return;
  }
  char buf[QX_KYWD_FILE_NAME_SIZE];
  if (!qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* name = nullptr;
  int size = 0;
  long long lmd = 0;
  getFileSizeAndLmd(buf, &name, &size, &lmd);
  QX_CTRL_LOG(0, "Info", "Inside handleFileBasedKeywords for keyword %s (row %d), line=[%s]; FileName = %s, size = %d, lmd = %lld",
              keyword, kwIdx, value, name, size, lmd);
  if (std::strcmp(name, entry->fileName) == 0 && size == entry->size && lmd == entry->lmd) {
    QX_CTRL_LOG(0, "Info", "file based keyword info (%s) did match with previous info, returning", keyword);
    // A start resets the critical list to its default: the list the collector gave is applied again.
    if (kwIdx == kCriticalListRow && entry->content) setqxCriticalFileList(entry->content);
    // So are the dynamic-diagnostics settings, which a start resets to their defaults.
    if (kwIdx == kDynamicSettingsRow && entry->content) parseDynamicSettingsFile(entry->content);
    return;
  }
  char kw[256];
  std::snprintf(kw, sizeof kw, "%s", keyword);
  const char* text = size > 0 ? fetch<&QXKeywordFileFetches::file>(kw, kwIdx) : nullptr;
  // A critical file that did not come closes the connection: nothing more of the command is applied.
  if (app->QXSys.closeCtrlConFlag == 1) return;
  if (!text || entry->size <= 0) {
    QX_LOG("CONTROL_THREAD", "Error", "Content of file is not present");
    return;
  }
  useFileBasedKeyword(text, static_cast<size_t>(entry->size), keyword, kwIdx);
  std::snprintf(entry->fileName, sizeof entry->fileName, "%s", name);
}

// ---- Instrumentation-profile set ----

namespace {

// Appends a profile's text to the set, on a line of its own.
bool appendToSet(Server_t& s, const char* text, size_t len) {
  const size_t used = s.instrProfFileData ? static_cast<size_t>(std::max(0, s.instrProfBytesWritten)) : 0;
  const bool join = used > 0 && s.instrProfFileData[used - 1] != '\n';
  const size_t total = used + (join ? 1 : 0) + len;
  if (total > static_cast<size_t>(QX_MAX_FETCHED_FILE_SIZE) * 4) {
    QX_LOG("CONTROL_THREAD", "Error", "Instrumentation profile set of %zu bytes is too large", total);
    return false;
  }
  auto* grown = static_cast<char*>(std::realloc(s.instrProfFileData, total + 1));
  if (!grown) return false;
  if (join) grown[used] = '\n';
  std::memcpy(grown + used + (join ? 1 : 0), text, len);
  grown[total] = 0;
  s.instrProfFileData = grown;
  s.instrProfBytesWritten = static_cast<int>(total);
  return true;
}

void dropSet(Server_t& s) {
  std::free(s.instrProfFileData);
  s.instrProfFileData = nullptr;
  s.instrProfBytesWritten = 0;
}

}  // namespace

void handleInstrProfileKeyword(InstrProfile* e, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  keywordInfo* entry = qxKeywordInfo(app, kwIdx);
  if (!e || !keyword || !entry) return;
  Server_t& s = app->server;
  if (s.isModifiedInstrProf == 1) app->InstrFileData_flag = 1;
  std::snprintf(entry->fileName, sizeof entry->fileName, "%s", e->filepath);
  entry->lmd = e->lmd;
  entry->size = e->size;
  const bool proxy = QXProxy.proxyServerFlag != 0;
  if ((app->InstrFileData_flag == 1 && s.InstrProfIdx == 0) || proxy) {
    dropSet(s);
    app->InstrFileData_flag = 0;
  }
  QX_CTRL_LOG(0, "Info", "Instrumentation profile '%s': size %d, lmd %lld (%d of %d)", e->filepath, e->size, e->lmd,
              s.InstrProfIdx + 1, s.numInstrProfile);
  char kw[256];
  std::snprintf(kw, sizeof kw, "%s", keyword);
  const char* text = fetch<&QXKeywordFileFetches::instrProfile>(kw, kwIdx);
  const bool last = s.InstrProfIdx + 1 == s.numInstrProfile;
  if (!text || entry->size <= 0) {
    QX_LOG("CONTROL_THREAD", "Error",
           "Content of file is not present or all instrumentation file is not been parsed yet");
    // What arrived of the set is applied; with nothing, the table stays as it is.
    if (last && !proxy && s.instrProfBytesWritten > 0)
      useFileBasedKeyword(s.instrProfFileData, static_cast<size_t>(s.instrProfBytesWritten), keyword, kwIdx);
    return;
  }
  const size_t len = static_cast<size_t>(entry->size);
  if (proxy) {
    if (appendToSet(s, text, len))
      useFileBasedKeyword(s.instrProfFileData, static_cast<size_t>(s.instrProfBytesWritten), keyword, kwIdx);
    return;
  }
  if (s.isModifiedInstrProf == 1 && s.numInstrProfile == 0) {
    useFileBasedKeyword(text, len, keyword, kwIdx);
    return;
  }
  if (!appendToSet(s, text, len)) return;
  if (last) useFileBasedKeyword(s.instrProfFileData, static_cast<size_t>(s.instrProfBytesWritten), keyword, kwIdx);
}
