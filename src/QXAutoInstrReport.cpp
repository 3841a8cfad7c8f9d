#include "QXAutoInstrReport.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QXAutoInstrState.h"
#include "QXAutoInstrumentation.h"
#include "QXBCISettings.h"
#include "QXControlSend.h"
#include "QXInstance.h"
#include "QXMethodManager.h"
#include "QXPrivateFile.h"
#include "qxlb_mt_log.h"
#include "qxlb_read_section.h"
#include "qxlb_utiles.h"

namespace {

constexpr mode_t kReportFileMode = 0640;
constexpr mode_t kLogsDirMode = 0750;

// ---- Report files ----

// The base of both file names: the session name when it is one plain name of bounded length,
// the default when there is none; empty when the name cannot name a file.
std::string reportBaseName(const char* sessionName) {
  if (!sessionName || !*sessionName) return QX_DEFAULT_AI_SESSION_NAME;
  std::string_view name(sessionName);
  if (name.size() > static_cast<size_t>(QX_MAX_AI_SESSION_NAME) || !qxIsPlainFileName(name)) return {};
  return std::string(name);
}

QXDirHandle openLogsDir(const char* home) {
  QXDirHandle dir = home ? qxOpenDir(home) : QXDirHandle();
  if (!dir.valid()) return dir;
  if (::mkdirat(dir.fd(), "logs", kLogsDirMode) != 0 && errno != EEXIST) return QXDirHandle();
  return qxOpenPrivateSubdir(dir, "logs", false);
}

// Report paths are the instance's own: two instances of one process that name the same
// files (same home, same session name) do not overwrite each other's report.
bool claimReportPath(const QXProxyInstance_t* app, const std::string& path) {
  static std::mutex lock;
  static auto& owners = *new std::map<std::string, const QXProxyInstance_t*>();
  std::lock_guard<std::mutex> guard(lock);
  auto [it, added] = owners.emplace(path, app);
  return added || it->second == app;
}

std::string headerLine(const char* title, int before, int after) {
  return "#" + std::string(static_cast<size_t>(before), '*') + title + std::string(static_cast<size_t>(after), '*') +
         "\n";
}

const std::string& aiFileHeader() {
  static const std::string text =
      headerLine("/  AUTO-INSTRUMENTATION / ", 36, 40) +
      "#Module Name | Class Name | Method Name | <I:(instrumented) C:(Considered) R:(Removed)> | < Total Count > | < "
      "Total Duration > | < Added TimeStamp > | < Remove TimeStamp >\n";
  return text;
}

const std::string& instrFileHeader() {
  static const std::string text = headerLine(" INSTRUMENTATION FILE ", 35, 40);
  return text;
}

void appendFormatted(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendFormatted(std::string& out, const char* format, ...) {
  char line[4096];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n > 0) out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

// ---- Ranking ----

std::string fullNameOf(const autoInstrumentationStruct_t& e) {
  return e.hasClass ? e.className + "." + e.methodName : e.methodName;
}

bool sameMethod(const autoInstrumentationStruct_t& a, const autoInstrumentationStruct_t& b) {
  return a.methodName == b.methodName && a.hasClass == b.hasClass && (!a.hasClass || a.className == b.className);
}

bool blackListed(const methodProperties& entry, const autoInstrumentationStruct_t& e) {
  const bool byClass = !entry.className.empty();
  const bool byMethod = !entry.methodName.empty();
  if (byClass && (!e.hasClass || e.className != entry.className)) return false;
  if (byMethod && e.methodName != entry.methodName) return false;
  return byClass || byMethod;
}

int markBlackListed(const QXBlackList* list, std::vector<autoInstrumentationStruct_t>& selected) {
  int marks = 0;
  if (!list) return 0;
  for (const methodProperties& entry : *list)
    for (autoInstrumentationStruct_t& e : selected)
      if (blackListed(entry, e)) {
        e.isInBlackListFlg = 1;
        ++marks;
      }
  return marks;
}

std::vector<autoInstrumentationStruct_t> considered(const QXAutoInstrState_t& st, float threshold) {
  std::vector<autoInstrumentationStruct_t> out;
  out.reserve(st.timing.size());
  for (const auto& [name, t] : st.timing) {
    const float avg = static_cast<float>(t.duration) / static_cast<float>(t.count);
    if (avg >= threshold)
      out.push_back({0, 0, 'C', t.hasClass, t.className, t.methodName, t.count, t.duration, t.addedTimeStamp, avg});
  }
  return out;
}

// The share of `n`, cut toward zero and kept within 0 and n.
int shareOf(double pct, int n) {
  const double share = pct / 100 * n;
  return share <= 0 ? 0 : std::min(n, static_cast<int>(share));
}

// ---- Selected tables ----

// Host threads read the table inside a reader section: the replaced one goes once every section
// that may have seen it has ended, however long a reader pauses in it.
void publishSelected(QXProxyInstance_t* app, std::unique_ptr<const QXSelectedTable> table) {
  std::unique_ptr<const QXSelectedTable> old(app->autoInstrSelected.exchange(table.release(), std::memory_order_seq_cst));
  if (old) qxWaitForReaders();
}

struct Ranking {
  std::unique_ptr<QXSelectedTable> selected = std::make_unique<QXSelectedTable>();
  std::vector<autoInstrumentationStruct_t> ranked;
  int kept = 0;  // ranked entries 0 to kept - 1 stay instrumented
};

Ranking rank(const QXAutoInstrState_t& st, const qxAutoInstrumentation_t& ai) {
  Ranking r;
  std::vector<autoInstrumentationStruct_t>& sel = r.selected->entries;
  sel = considered(st, static_cast<float>(ai.autoInstrDurationThreshold.load()));
  const int marks = markBlackListed(st.blackList.get(), sel);
  QX_AI_LOG(1, "Info", "Total number of blacklisted methods are '%d'", marks);
  for (const autoInstrumentationStruct_t& e : sel)
    if (!e.isInBlackListFlg) r.ranked.push_back(e);
  std::sort(r.ranked.begin(), r.ranked.end(),
            [](const autoInstrumentationStruct_t& a, const autoInstrumentationStruct_t& b) { return compare(&a, &b) < 0; });
  const int n = static_cast<int>(r.ranked.size());
  const int instrumented = shareOf(ai.autoInstrPct.load(), n);
  const int removed = shareOf(ai.autoUnInstrPct.load(), instrumented);
  for (int k = 0; k < n; ++k) r.ranked[k].ICRFlag = k < instrumented ? 'I' : 'C';
  for (int k = instrumented - 1; k >= instrumented - removed; --k) {
    r.ranked[k].ICRFlag = 'R';
    for (autoInstrumentationStruct_t& e : sel)
      if (sameMethod(e, r.ranked[k])) e.autoDeInstrFlg = 1;
  }
  for (const autoInstrumentationStruct_t& e : sel)
    if (e.autoDeInstrFlg) r.selected->removed.emplace(fullNameOf(e), 1);
  r.kept = instrumented - removed;
  return r;
}

void writeReport(const QXDirHandle& logs, const std::string& aiName, const std::string& instrName,
                 const std::string& aiText, const std::string& instrText) {
  if (!qxWriteFileReplacing(logs, instrName.c_str(), instrText.data(), instrText.size(), kReportFileMode) ||
      !qxWriteFileReplacing(logs, aiName.c_str(), aiText.data(), aiText.size(), kReportFileMode))
    QX_LOG("CONTROL_THREAD", "Error", "Error in writing file %s or %s", instrName.c_str(), aiName.c_str());
}

// ---- Status exchange ----

constexpr const char* kAIStatusError = "qx_meta_data_rep:action=auto_instr_status;result=Error\n";
constexpr const char* kAIIdle = "Status=AI_PROCESS_NOT_RUNNING;";

struct SessionView {
  bool running;
  long long start, end, interval;
  std::string name;
  bool hasName;
};

SessionView viewOf(const qxAutoInstrumentation_t& ai) {
  return {ai.isDebugSessionMode.load() != 0, ai.autoInstrStartTime, ai.autoInstrTotalDuration,
          ai.autoInstrSessionInterval, ai.autoInstrSessionName ? ai.autoInstrSessionName : "",
          ai.autoInstrSessionName != nullptr};
}

std::string runningStatus(const SessionView& v, long long now) {
  long long seconds = 0;
  if (v.end > 0 && v.end - now > 0) seconds = (now - v.start) / 1000;
  char text[256];
  std::snprintf(text, sizeof text, "Status=RUNNING;elapsedTime=%.2lld:%.2lld:%.2lld;Duration=%lldsec",
                seconds / 3600, seconds / 60 % 60, seconds % 60, v.interval);
  return text;
}

std::string statusPrefix() {
  char text[1024];
  std::snprintf(text, sizeof text, "%s;%s;%s;", getTierName(), getAppServerName(), getAppName());
  return text;
}

bool sessionType(const QXProxyInstance_t* app) {
  return qxAgentTypeIs(app, "php") || qxAgentTypeIs(app, "DotNet") || qxAgentTypeIs(app, "go");
}

}  // namespace

int compare(const autoInstrumentationStruct_t* a, const autoInstrumentationStruct_t* b) {
  const float x = 100 * a->avgTimeTaken;
  const float y = 100 * b->avgTimeTaken;
  if (x != y) return x > y ? -1 : 1;
  if (a->hasClass != b->hasClass) return a->hasClass ? 1 : -1;
  if (int c = a->className.compare(b->className)) return c < 0 ? -1 : 1;
  if (int c = a->methodName.compare(b->methodName)) return c < 0 ? -1 : 1;
  return 0;
}

void qxWriteAutoInstrReportLocked(QXProxyInstance_t* app, QXAutoInstrState_t& st) {
  const qxAutoInstrumentation_t& ai = app->qxAutoInstrumentation;
  const char* home = app->QXSys.qxHomePath;
  const std::string base = reportBaseName(ai.autoInstrSessionName);
  const std::string aiName = base + "_AI.txt";
  const std::string instrName = base + ".txt";
  char aiPath[1024], instrPath[1024];
  std::snprintf(aiPath, sizeof aiPath, "%s/logs/%s", home ? home : "", aiName.c_str());
  std::snprintf(instrPath, sizeof instrPath, "%s/logs/%s", home ? home : "", instrName.c_str());
  QXDirHandle logs = base.empty() ? QXDirHandle() : openLogsDir(home);
  if (!logs.valid() || !claimReportPath(app, aiPath) || !claimReportPath(app, instrPath)) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in opening file %s or %s", instrPath, aiPath);
    return;
  }
  std::string aiText = aiFileHeader();
  std::string instrText = instrFileHeader();
  st.hash_count = st.timingCreated ? static_cast<int>(st.timing.size()) : 0;
  if (!st.timingCreated) {
    publishSelected(app, nullptr);
    QX_AI_LOG(1, "Info", "AutoInstrumentHashMap is NULL...");
    writeReport(logs, aiName, instrName, aiText, instrText);
    return;
  }
  Ranking r = rank(st, ai);
  for (int k = 0; k < r.kept; ++k)
    appendFormatted(instrText, "|%s|%s|0|0|\n", r.ranked[k].className.c_str(), r.ranked[k].methodName.c_str());
  for (const autoInstrumentationStruct_t& e : r.ranked)
    appendFormatted(aiText, "|%s|%s|%c|%d|%lld|%lld|0\n", e.className.c_str(), e.methodName.c_str(), e.ICRFlag,
                    e.count, e.duration, e.addedTimeStamp);
  writeReport(logs, aiName, instrName, aiText, instrText);
  publishSelected(app, std::move(r.selected));
  QX_AI_LOG(1, "Info", "AutoInstrument file dumped successfully.");
}

void dumpDataAutoInstrumentation() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXAutoInstrState_t& st = qxAutoInstrState(app);
  std::lock_guard<std::mutex> guard(st.lock);
  qxWriteAutoInstrReportLocked(app, st);
}

namespace {

std::atomic<void (*)(const char*)> gReplySender{nullptr};

void sendReply(const char* text) {
  if (void (*send)(const char*) = gReplySender.load(std::memory_order_acquire)) send(text);
}

}  // namespace

void qxAutoInstrSetReplySender(void (*send)(const char* text)) { gReplySender.store(send, std::memory_order_release); }

void parseAutoInstrClientMsgAndSendResp(char* clientMsg) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !clientMsg) return;
  const char* mode = std::strstr(clientMsg, "mode=");
  if (!mode) {
    QX_LOG("CONTROL_THREAD", "Error", "Invalid message received '%s'", clientMsg);
    sendReply(kAIStatusError);
    return;
  }
  mode += 5;
  const char* modeEnd = std::strchr(mode, ';');
  if (!modeEnd) {
    QX_LOG("CONTROL_THREAD", "Error", "Invalid message received '%s'", clientMsg);
    return;
  }
  const std::string_view m(mode, static_cast<size_t>(modeEnd - mode));
  const bool dumpFile = m == "dumpFile";
  const bool statusOnly = m == "statusOnly";
  qxAutoInstrumentation_t& ai = app->qxAutoInstrumentation;
  QXAutoInstrState_t& st = qxAutoInstrState(app);
  std::string result;
  bool callEnd = false;
  SessionView v{};
  {
    std::lock_guard<std::mutex> guard(st.lock);
    v = viewOf(ai);
    const long long now = my_gettimeofday();
    const bool running = v.running && sessionType(app);
    if (dumpFile) {
      result = statusPrefix();
      if (running && qxAgentTypeIs(app, "php")) qxWriteAutoInstrReportLocked(app, st);
      callEnd = running && qxAgentTypeIs(app, "go");
      result += running ? runningStatus(v, now) : kAIIdle;
    } else if (statusOnly) {
      result = running ? statusPrefix() + runningStatus(v, now) : kAIIdle;
      if (running && qxAgentTypeIs(app, "DotNet") && QXProxy.proxyServerFlag && now > v.end) ai.isDebugSessionMode = 0;
    }
  }
  if (callEnd)
    if (ai_end_func end = ai_end_callback_func.load()) end(v.hasName ? v.name.c_str() : nullptr);
  if (result.size() > 1024) result.resize(1024);
  char reply[1100];
  std::snprintf(reply, sizeof reply, "qx_meta_data_rep:action=auto_instr_status;result=%s;\n", result.c_str());
  sendReply(reply);
}
