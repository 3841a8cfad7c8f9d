#include "QXAutoInstrumentation.h"

#include <strings.h>

#include <time.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QXAutoInstrReport.h"
#include "QXAutoInstrState.h"
#include "QXInstance.h"
#include "QXKeywordValues.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

std::atomic<ai_start_func> ai_start_callback_func{nullptr};
std::atomic<ai_end_func> ai_end_callback_func{nullptr};

namespace {

qxAutoInstrumentation_t* currentAI() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->qxAutoInstrumentation : nullptr;
}

constexpr long long kMsPerSecond = 1000;

// The end of a session that starts at `start` and lasts `seconds`; 0 when the start is unknown.
long long sessionEnd(long long start, long long seconds) { return start >= 0 ? start + kMsPerSecond * seconds : 0; }

// What a start callback is handed, copied under the session lock and called after it.
struct StartNotice {
  int mode = 0;
  long long start = 0;
  long long interval = 0;
  std::string name;
  bool hasName = false;
};

void callStart(const StartNotice& n) {
  if (ai_start_func start = ai_start_callback_func.load())
    start(n.mode, n.start, n.interval, n.hasName ? n.name.c_str() : nullptr);
}

StartNotice noticeOf(const qxAutoInstrumentation_t& ai, int mode) {
  StartNotice n;
  n.mode = mode;
  n.start = ai.autoInstrStartTime;
  n.interval = ai.autoInstrSessionInterval;
  n.hasName = ai.autoInstrSessionName != nullptr;
  if (n.hasName) n.name = ai.autoInstrSessionName;
  return n;
}

void setDefaultsLocked(qxAutoInstrumentation_t& ai) {
  ai.autoInstrMapSize = 100000;
  ai.autoInstrPct = 60.0;
  ai.autoInstrDurationThreshold = 0;
  ai.autoUnInstrPct = 80.0;
  ai.autoInstrSessionInterval = 1800;
  ai.exceptionWeight = 5;
  ai.exitPointWeight = 5;
  ai.autoInstrTotalDuration = 0;
  ai.autoInstrStartTime = 0;
  ai.isDebugSessionMode = 0;
  ai.AutoInstrRetainChanges = 1;
  std::free(ai.autoInstrSessionName);
  ai.autoInstrSessionName = nullptr;
  ai.minStackDepthDebugSession = 10;
}

bool sessionAgent(const QXProxyInstance_t* app) {
  return qxAgentTypeIs(app, "php") || qxAgentTypeIs(app, "DotNet") || qxAgentTypeIs(app, "go");
}

// Files one exit; the caller holds the session lock.
// Wall-clock ms from the kernel's tick-resolution clock (the fixed clock of tests first): every insert
// checks the session's end, and a few ms of resolution do for that at a fraction of a precise read.
long long coarseNowMs() {
  const long long fixed = qxFixedClockMs.load(std::memory_order_relaxed);
  if (fixed != 0) return fixed;
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return my_gettimeofday();
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void recordExit(QXProxyInstance_t* app, QXAutoInstrState_t& st, std::string_view name, int duration) {
  if (auto it = st.timing.find(name); it != st.timing.end()) {
    // A count at its top stays there with its duration: the average stays that of the exits counted.
    if (it->second.count == INT_MAX) return;
    ++it->second.count;
    it->second.duration += duration;
    return;
  }
  const long long entries = static_cast<long long>(st.timing.size());
  const int capacity = app->qxAutoInstrumentation.autoInstrMapSize.load(std::memory_order_relaxed);
  if (entries >= capacity) {
    QX_AI_LOG(1, "Info", "Ignoring method '%.*s' since count is'%lld' size '%d'", static_cast<int>(name.size()),
                name.data(), entries, capacity);
    return;
  }
  const QXMethodNameParts parts = qxSplitMethodName(name);
  st.timing.emplace(std::string(name), autoInstrumentation_t{std::string(parts.className),
                                                             std::string(parts.methodName), parts.hasClass,
                                                             my_gettimeofday(), 1, duration});
}

}  // namespace

QXAutoInstrState_t& qxAutoInstrState(QXProxyInstance_t* app) {
  QXAutoInstrState_t* st = app->autoInstrState.load(std::memory_order_acquire);
  if (st) return *st;
  auto* made = new QXAutoInstrState_t();
  if (app->autoInstrState.compare_exchange_strong(st, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *st;
}

int qxAutoInstrTraceLevel() {
  const qxAutoInstrumentation_t* ai = currentAI();
  return ai ? ai->autoInstrTraceLevel.load(std::memory_order_relaxed) : 0;
}

QXMethodNameParts qxSplitMethodName(std::string_view fullName) {
  const size_t dot = fullName.rfind('.');
  if (dot == std::string_view::npos) return {{}, fullName, false};
  return {fullName.substr(0, dot), fullName.substr(dot + 1), true};
}

void setClassWeight(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  int weight = 0;
  if (!app || !value || !qxAcceptKeywordInt(keyword, value, INT_MIN, &weight)) return;
  std::lock_guard<std::mutex> guard(qxAutoInstrState(app).lock);
  app->qxAutoInstrumentation.exceptionWeight = app->qxAutoInstrumentation.exitPointWeight = weight;
}

void setAutoInstrSessionInterval(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  long long seconds = 0;
  if (!qxKeywordNumber(keyword, value, 0, 1000LL * 1000 * 1000 * 1000, &seconds)) return;
  qxAutoInstrumentation_t& ai = app->qxAutoInstrumentation;
  std::lock_guard<std::mutex> guard(qxAutoInstrState(app).lock);
  ai.autoInstrSessionInterval = seconds;
  if (ai.autoInstrStartTime >= 0) ai.autoInstrTotalDuration = sessionEnd(ai.autoInstrStartTime, seconds);
}

void setRetainAutoInstrMethods(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  std::lock_guard<std::mutex> guard(qxAutoInstrState(app).lock);
  app->qxAutoInstrumentation.AutoInstrRetainChanges = qxKeywordInt(value) != 0 ? 1 : 0;
}

// "mode[%20name]": mode 1 starts (or re-arms) a session on a php, DotNet or go agent; anything else stops it.
void setDebugSessionMode(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  char buf[1024];
  if (!app || !value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* fields[4] = {};  // only the mode and the name are read
  const int n = tokenize(buf, fields, "%20", 2);
  qxAutoInstrumentation_t& ai = app->qxAutoInstrumentation;
  StartNotice notice;
  bool call = false;
  {
    std::lock_guard<std::mutex> guard(qxAutoInstrState(app).lock);
    if (n >= 2 && fields[1]) {
      if (std::strcmp(fields[1], "NA") == 0) {
        QX_LOG("CONTROL_THREAD", "Error", " Keyword cannot be set");
      } else {
        std::free(ai.autoInstrSessionName);
        ai.autoInstrSessionName = strdup(fields[1]);
      }
    }
    const int mode = n >= 1 && fields[0] ? qxKeywordInt(fields[0]) : 0;
    if (mode == 1 && sessionAgent(app)) {
      ai.autoInstrStartTime = my_gettimeofday();
      if (!ai.isDebugSessionMode.load()) {
        ai.isDebugSessionMode = 1;
        ai.autoInstrTotalDuration = sessionEnd(ai.autoInstrStartTime, ai.autoInstrSessionInterval);
        call = qxAgentTypeIs(app, "go") && ai.autoInstrSessionName && ai.autoInstrSessionInterval > 0;
        notice = noticeOf(ai, 1);
      }
      QX_AI_LOG(1, "Info", "Auto-instrumentation session '%s' runs until %lld",
                  ai.autoInstrSessionName ? ai.autoInstrSessionName : "", ai.autoInstrTotalDuration);
    } else {
      ai.isDebugSessionMode = 0;
      call = true;
      notice = noticeOf(ai, 0);
      QX_AI_LOG(1, "Info", "Auto-instrumentation session stopped (mode %d)", mode);
    }
  }
  if (call) callStart(notice);
}

void setMinStackDepthForDebugSession(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  int depth = 0;
  if (!app || !value || !qxAcceptKeywordInt(keyword, value, INT_MIN, &depth)) return;
  std::lock_guard<std::mutex> guard(qxAutoInstrState(app).lock);
  app->qxAutoInstrumentation.minStackDepthDebugSession = depth;
}

void setdefaultValues() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  std::lock_guard<std::mutex> guard(qxAutoInstrState(app).lock);
  setDefaultsLocked(app->qxAutoInstrumentation);
}

void addMethodInHash(const char* methodName, int duration) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !methodName) return;
  QXAutoInstrState_t& st = qxAutoInstrState(app);
  qxAutoInstrumentation_t& ai = app->qxAutoInstrumentation;
  std::lock_guard<std::mutex> guard(st.lock);
  st.timingCreated = true;
  recordExit(app, st, methodName, duration);
  if (ai.autoInstrTotalDuration > 0 && coarseNowMs() >= ai.autoInstrTotalDuration) {
    QX_AI_LOG(1, "Info", "Auto-instrumentation session '%s' has ended: writing its report",
                ai.autoInstrSessionName ? ai.autoInstrSessionName : "");
    qxWriteAutoInstrReportLocked(app, st);
    st.timing.clear();
    setDefaultsLocked(ai);
  }
}

QX_EXPORT void resetDebugSession(void) {
  if (qxAutoInstrumentation_t* ai = currentAI()) ai->isDebugSessionMode = 0;
}

QX_EXPORT void register_AI_start_callback(ai_start_func callback) { ai_start_callback_func = callback; }
QX_EXPORT void register_AI_end_callback(ai_end_func callback) { ai_end_callback_func = callback; }

void qxTellSessionStopped() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !ai_start_callback_func.load()) return;
  StartNotice notice;
  {
    std::lock_guard<std::mutex> guard(qxAutoInstrState(app).lock);
    notice = noticeOf(app->qxAutoInstrumentation, 0);
  }
  callStart(notice);
}
