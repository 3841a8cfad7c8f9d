#include "dynamicDiagnostic/QXDynamicSettings.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "QXInstance.h"
#include "QXSys.h"
#include "QXKeywordValues.h"
#include "bt/QXBTManager.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxcore.h"
#include "qxlb_utiles.h"

namespace {

QXDynamicSettings_t* currentDD() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->qxDynamicSettings : nullptr;
}

float floatValue(const char* value) { return static_cast<float>(std::strtod(value, nullptr)); }

char retainValue(const char* value) { return qxKeywordInt(value) != 0 ? 1 : 0; }

// A list value: "NA" or nothing stands for no list.
const char* listValue(const char* value) { return !*value || std::strcmp(value, "NA") == 0 ? nullptr : value; }

// What one file's lines tell the lines after them.
struct FileState {
  bool btGiven = false;
};

enum class DDKey { Retain, AckModes, Int, Ignored, RemovePct, List, WhiteList, BT, Duration, SessionId };

struct DDRow {
  const char* name;
  DDKey kind;
  std::atomic<int> QXDynamicSettings_t::*intMember;
  std::atomic<char*> QXDynamicSettings_t::*textMember;
};

// Matching order: the first name a key begins with (any letter case) decides.
constexpr DDRow kRows[] = {
    {"DDRetainchanges", DDKey::Retain, nullptr, nullptr},
    {"DDAcknowledgemode", DDKey::AckModes, nullptr, nullptr},
    {"DDSampleInterval", DDKey::Int, &QXDynamicSettings_t::ddSampleInterval, nullptr},
    {"DDTraceLevel", DDKey::Int, &QXDynamicSettings_t::ddTraceLevel, nullptr},
    {"DDMaxMethods", DDKey::Int, &QXDynamicSettings_t::ddMaxmethods, nullptr},
    {"DDConcurrentAIThreshold", DDKey::Int, &QXDynamicSettings_t::ddConcurrentThresholdForAI, nullptr},
    {"DDExceptionWeigth", DDKey::Int, &QXDynamicSettings_t::exceptionWeight, nullptr},
    {"DDStackDepthFilter", DDKey::Ignored, nullptr, nullptr},
    {"DDMinAvgResponseTime", DDKey::Int, &QXDynamicSettings_t::ddMinAvgResponseTime, nullptr},
    {"DDInstrsampleThreshold", DDKey::Ignored, nullptr, nullptr},
    {"dump_data", DDKey::Int, &QXDynamicSettings_t::ddDumpdataMode, nullptr},
    {"DDInstrPct", DDKey::Ignored, nullptr, nullptr},
    {"DDRemoveInstrPct", DDKey::RemovePct, nullptr, nullptr},
    {"DDAIThreadBlackList", DDKey::List, nullptr, &QXDynamicSettings_t::blackListThreadCollectionForAI},
    {"DDAIBTBlackList", DDKey::List, nullptr, &QXDynamicSettings_t::blackListBTCollectionForAI},
    {"DDAIThreadWhiteList", DDKey::WhiteList, nullptr, &QXDynamicSettings_t::whiteListThreadCollectionForAI},
    {"DDAIBTWhiteList", DDKey::WhiteList, nullptr, &QXDynamicSettings_t::whiteListBTCollectionForAI},
    {"BT", DDKey::BT, nullptr, nullptr},
    {"duration", DDKey::Duration, nullptr, nullptr},
    {"sessionId", DDKey::SessionId, nullptr, nullptr},
};

const DDRow* rowOf(const char* key) {
  for (const DDRow& r : kRows)
    if (strncasecmp(key, r.name, std::strlen(r.name)) == 0) return &r;
  return nullptr;
}

void applyAckModes(QXDynamicSettings_t& dd, char* value) {
  std::atomic<int> QXDynamicSettings_t::*const modes[] = {&QXDynamicSettings_t::ddCompletionMode, &QXDynamicSettings_t::ddApplyMode,
                                             &QXDynamicSettings_t::ddOptionForQXC,
                                             &QXDynamicSettings_t::ddSaveFileOption};
  char* pieces[5] = {};
  const int n = qxlb_get_tokens_with_multi_delimiter(value, pieces, "%", 5);
  for (int i = 0; i < n && i < 4; ++i) dd.*modes[i] = qxKeywordInt(pieces[i]);
}

int countBTs(QXProxyInstance_t* app) {
  QXMutexGuard guard(app->manager.bt_obj_map_lock);
  const BTObjectMapTable* table = app->manager.bt_obj_map.hash.load(std::memory_order_acquire);
  return table ? static_cast<int>(table->used) : 0;
}

// "duration" in seconds, for the BT named by an earlier line of the file.
void applyDuration(QXProxyInstance_t* app, QXDynamicSettings_t& dd, const char* value, const FileState& fs) {
  if (!fs.btGiven) {
    QX_LOG("CONTROL_THREAD", "Error", "Dynamic diagnostics duration '%s' comes before any BT line: not applied", value);
    return;
  }
  const long long seconds = qxKeywordLong(value);
  if (seconds < 0 || seconds > LLONG_MAX / 1000) {
    QX_LOG("CONTROL_THREAD", "Error", "Dynamic diagnostics duration '%s' is out of range: not applied", value);
    return;
  }
  const long long ms = 1000 * seconds;
  const char* name = dd.btname.load();
  const char* bt = name ? name : "";
  if (strncasecmp(bt, "All_BT_Seq", 10) == 0) {
    if (!app->manager.bt_obj_map_lock) return;
    const int count = countBTs(app);
    if (count < 1) return;
    dd.ddAIInterval = ms / count;
    qxPublishText(dd.btname, nullptr);
  } else if (strncasecmp(bt, "All_BT", 6) == 0) {
    if (!app->manager.bt_obj_map_lock) return;
    dd.ddAIInterval = ms;
    qxPublishText(dd.btname, nullptr);
  } else {
    dd.ddAIInterval = ms;
  }
}

void applyRow(QXProxyInstance_t* app, const DDRow& row, char* value, FileState& fs) {
  QXDynamicSettings_t& dd = app->qxDynamicSettings;
  switch (row.kind) {
    case DDKey::Retain: dd.ddRetainChanges = retainValue(value); break;
    case DDKey::AckModes: applyAckModes(dd, value); break;
    case DDKey::Int: dd.*row.intMember = qxKeywordInt(value); break;
    case DDKey::Ignored: break;
    case DDKey::RemovePct: dd.ddRemoveInstrPct = floatValue(value); break;
    case DDKey::List: qxPublishText(dd.*row.textMember, listValue(value)); break;
    case DDKey::WhiteList:
      qxPublishText(dd.*row.textMember, listValue(value));
      if ((dd.*row.textMember).load()) dd.isWhiteListEnabled = 1;
      break;
    case DDKey::BT:
      qxPublishText(dd.btname, value);
      fs.btGiven = true;
      break;
    case DDKey::Duration: applyDuration(app, dd, value, fs); break;
    case DDKey::SessionId: dd.sessionID = qxKeywordInt(value); break;
  }
}

// Splits a line at its first '=', else at its first '|'; false when it has neither.
bool splitLine(char* line, char** key, char** value) {
  char* at = std::strchr(line, '=');
  if (!at) at = std::strchr(line, '|');
  if (!at) return false;
  *at = 0;
  *key = line;
  *value = at + 1;
  return true;
}

}  // namespace

void initQXDynamicSettings() {
  QXDynamicSettings_t* dd = currentDD();
  if (!dd) return;
  qxPublishText(dd->btname, nullptr);
  qxPublishText(dd->ddAISessionName, nullptr);
  qxPublishText(dd->blackListThreadCollectionForAI, nullptr);
  qxPublishText(dd->blackListBTCollectionForAI, nullptr);
  qxPublishText(dd->whiteListThreadCollectionForAI, nullptr);
  qxPublishText(dd->whiteListBTCollectionForAI, nullptr);
  dd->ddRetainChanges = 0;
  dd->ddCompletionMode = 2;
  dd->ddApplyMode = 2;
  dd->ddOptionForQXC = 1;
  dd->ddSaveFileOption = 1;
  dd->enableDDAI = 0;
  dd->ddDumpdataMode = 2;
  dd->ddInstrsampleThreshold = 1000;
  dd->ddInstrPct = 50.0f;
  dd->ddRemoveInstrPct = 60.0f;
  dd->sessionID = 1;
  dd->ddMinAvgResponseTime = 1;
  dd->ddTraceLevel = 1;
  dd->ddMaxmethods = 1000;
  dd->ddSampleInterval = 10;
  dd->ddConcurrentThresholdForAI = 5;
  dd->exceptionWeight = 10;
  dd->exitPointWeight = 10;
  dd->ddStackDepthFilter = 10;
  dd->isWhiteListEnabled = 0;
  dd->ddAIInterval = 0;
  dd->ddStartAITime = 0;
  dd->ddEndAITime = 0;
  dd->ddSwitchedOnAt = 0;
}

void setEnableDDKeywd(const char* value, const char* keyword, int kwIdx) {
  QXDynamicSettings_t* dd = currentDD();
  char buf[1024];
  if (!dd || !value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* fields[4] = {};  // only the switch and the session name are read
  const int n = tokenize(buf, fields, "%20", 2);
  const int on = qxKeywordInt(fields[0]);
  dd->enableDDAI = on;
  if (on <= 0) return;
  if (n < 2) {
    QX_LOG("CONTROL_THREAD", "Error", "Second Field is not available");
    dd->enableDDAI = 0;
    return;
  }
  if (!*fields[1] || std::strcmp(fields[1], "NA") == 0) {
    QX_LOG("CONTROL_THREAD", "Error", "Session name has been sent as either NA or NULL");
    dd->enableDDAI = 0;
    return;
  }
  qxPublishText(dd->ddAISessionName, fields[1]);
  dd->ddSwitchedOnAt = my_gettimeofday();
}

void parseDynamicSettingsFile(const char* buffer) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buffer) return;
  char* cursor = const_cast<char*>(buffer);  // read only: getNextLine copies each line out
  char line[1024];
  FileState fs;
  while (cursor && *cursor && getNextLine(line, sizeof line, &cursor)) {
    if (!line[0] || line[0] == '#' || line[0] == '\r') continue;
    char* key = nullptr;
    char* value = nullptr;
    if (!splitLine(line, &key, &value)) continue;
    if (const DDRow* row = rowOf(key)) applyRow(app, *row, value, fs);
  }
  const char* bt = app->qxDynamicSettings.btname.load();
  QX_CTRL_LOG(1, "Info", "Dynamic diagnostics settings applied: BT '%s', interval %lld ms", bt ? bt : "",
              app->qxDynamicSettings.ddAIInterval.load());
}

// ---- Accessors of the language agent ----
// Text values convert as the settings file's keys do; no bounds apply.

namespace {

template <auto Member>
auto readSetting() {
  const QXDynamicSettings_t* dd = currentDD();
  using Value = decltype((dd->*Member).load());
  return dd ? (dd->*Member).load(std::memory_order_relaxed) : Value{};
}

template <auto Member, class Value>
void writeSetting(Value value) {
  if (QXDynamicSettings_t* dd = currentDD()) (dd->*Member).store(value, std::memory_order_relaxed);
}

template <auto Member>
void writeIntText(const char* value) {
  if (value) writeSetting<Member>(qxKeywordInt(value));
}

template <auto Member>
void writeFloatText(const char* value) {
  if (value) writeSetting<Member>(floatValue(value));
}

}  // namespace

using DD = QXDynamicSettings_t;

extern "C" {
QX_EXPORT void setDdStartAITime(long long ms) { writeSetting<&DD::ddStartAITime>(ms); }
QX_EXPORT void setDdEndAITime(long long ms) { writeSetting<&DD::ddEndAITime>(ms); }
QX_EXPORT long long getDdEndAITime(void) { return readSetting<&DD::ddEndAITime>(); }
QX_EXPORT void setDdIntervalTime(long long ms) { writeSetting<&DD::ddAIInterval>(ms); }
QX_EXPORT long long getDdIntervalTime(void) { return readSetting<&DD::ddAIInterval>(); }
QX_EXPORT void setBtName(const char* name) {
  if (QXDynamicSettings_t* dd = currentDD()) qxPublishText(dd->btname, name);
}
QX_EXPORT void setDdRetainChanges(const char* value) {
  if (value) writeSetting<&DD::ddRetainChanges>(retainValue(value));
}
QX_EXPORT int isRemoveAutoInstrMethods(void) { return readSetting<&DD::ddRetainChanges>(); }
QX_EXPORT void setDdCompletionMode(const char* value) { writeIntText<&DD::ddCompletionMode>(value); }
QX_EXPORT int getDdCompletionMode(void) { return readSetting<&DD::ddCompletionMode>(); }
QX_EXPORT void setDdApplyMode(const char* value) { writeIntText<&DD::ddApplyMode>(value); }
QX_EXPORT int getDdApplyMode(void) { return readSetting<&DD::ddApplyMode>(); }
QX_EXPORT void setDdOptionForQXC(const char* value) { writeIntText<&DD::ddOptionForQXC>(value); }
QX_EXPORT int getDdOptionForQXC(void) { return readSetting<&DD::ddOptionForQXC>(); }
QX_EXPORT void setDdSaveFileOption(const char* value) { writeIntText<&DD::ddSaveFileOption>(value); }
QX_EXPORT int getDdSaveFileOption(void) { return readSetting<&DD::ddSaveFileOption>(); }
QX_EXPORT void setDdDumpdataMode(const char* value) { writeIntText<&DD::ddDumpdataMode>(value); }
QX_EXPORT int getDdDumpdataMode(void) { return readSetting<&DD::ddDumpdataMode>(); }
QX_EXPORT void setDdInstrsampleThreshold(const char* value) { writeIntText<&DD::ddInstrsampleThreshold>(value); }
QX_EXPORT int getAutoInstrSampleInterval(void) { return readSetting<&DD::ddInstrsampleThreshold>(); }
QX_EXPORT void setDdInstrPct(const char* value) { writeFloatText<&DD::ddInstrPct>(value); }
QX_EXPORT float getAutoInstrPct(void) { return readSetting<&DD::ddInstrPct>(); }
QX_EXPORT void setDdRemoveInstrPct(const char* value) { writeFloatText<&DD::ddRemoveInstrPct>(value); }
QX_EXPORT float getAutoDeInstrPct(void) { return readSetting<&DD::ddRemoveInstrPct>(); }
QX_EXPORT void setDdAISessionId(const char* value) { writeIntText<&DD::sessionID>(value); }
QX_EXPORT void setDdMinAvgResponseTime(const char* value) { writeIntText<&DD::ddMinAvgResponseTime>(value); }
QX_EXPORT int getAutoInstrDurationThreshold(void) { return readSetting<&DD::ddMinAvgResponseTime>(); }
QX_EXPORT void setDdTraceLevel(const char* value) { writeIntText<&DD::ddTraceLevel>(value); }
QX_EXPORT int getDdTraceLevel(void) { return readSetting<&DD::ddTraceLevel>(); }
QX_EXPORT void setDdMaxmethods(const char* value) { writeIntText<&DD::ddMaxmethods>(value); }
QX_EXPORT int getAutoInstrMapSize(void) { return readSetting<&DD::ddMaxmethods>(); }
QX_EXPORT void setDdSampleInterval(const char* value) { writeIntText<&DD::ddSampleInterval>(value); }
QX_EXPORT int getDdSampleInterval(void) { return readSetting<&DD::ddSampleInterval>(); }
QX_EXPORT void setDdConcurrentThresholdForAI(const char* value) {
  writeIntText<&DD::ddConcurrentThresholdForAI>(value);
}
QX_EXPORT int getDdConcurrentThresholdForAI(void) { return readSetting<&DD::ddConcurrentThresholdForAI>(); }
QX_EXPORT void setExceptionWeight(const char* value) { writeIntText<&DD::exceptionWeight>(value); }
QX_EXPORT int getExceptionWeight(void) { return readSetting<&DD::exceptionWeight>(); }
QX_EXPORT void setExitPointWeight(const char* value) { writeIntText<&DD::exitPointWeight>(value); }
QX_EXPORT int getExitPointWeight(void) { return readSetting<&DD::exitPointWeight>(); }
QX_EXPORT void setDdStackDepthFilter(const char* value) { writeIntText<&DD::ddStackDepthFilter>(value); }
QX_EXPORT int getMinAutoInstrStackDepth(void) { return readSetting<&DD::ddStackDepthFilter>(); }
}
