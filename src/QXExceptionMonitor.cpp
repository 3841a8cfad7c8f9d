#include "QXExceptionMonitor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "QXExceptionCaptureSettings.h"
#include "QXInstance.h"
#include "QXMain.h"
#include "QXMonitorCommon.h"
#include "QXReportBuffer.h"
#include "QXTextIdCopies.h"
#include "flowpath/QXPerThreadData.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

struct MonitoredClass {
  int id;
  std::string name;
  std::string alias;  // display name
  bool monitored;     // listed by the file in force
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// A class keeps its id for the life of the instance, so that ids and the arrays they index grow
// only with the distinct classes ever listed.
struct QXExceptionMonitorState {
  std::recursive_mutex lock;
  std::unordered_map<std::string, MonitoredClass, TextHash, std::equal_to<>> classes;
  int nextId = 1;
  // Moves on, under the lock, with each file: the threads' copies of class ids are dropped.
  std::atomic<unsigned long long> generation{qxTextIdCopiesNewGeneration()};
  std::vector<QXExceptionMonitorDataCounters> agg;  // slot = id; slot 0 sums the "OverAll" record
};

namespace {

constexpr size_t kMaxFileLine = 1023;

QXExceptionMonitor_t* currentMonitor() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->qxExceptionMonitor : nullptr;
}

QXExceptionMonitorState* currentState() {
  QXExceptionMonitor_t* m = currentMonitor();
  return m ? m->state : nullptr;
}

// Grows the aggregate so that `id` has a slot; the caller holds the map's and the registry's locks.
bool makeSlot(QXExceptionMonitorState& s, int id) {
  if (id < static_cast<int>(s.agg.size())) return true;
  const long long step = 2LL * static_cast<long long>(s.agg.size()) + 1;
  const long long wanted = (id / step + 1) * step;
  try {
    s.agg.resize(static_cast<size_t>(wanted), QXExceptionMonitorDataCounters{});
  } catch (...) {
    return false;
  }
  return true;
}

// Binds a class to its slot; the caller holds the map's lock.
void bindSlot(QXProxyInstance_t* app, QXExceptionMonitorState& s, const MonitoredClass& c) {
  if (c.id < 0) return;
  QXMutexGuard registry(app->controlThreadTmpLock);
  if (!makeSlot(s, c.id)) {
    QX_EX_LOG(0, "Error", "No memory for the aggregate slot of exception id %d", c.id);
    return;
  }
  s.agg[static_cast<size_t>(c.id)].expData = &c;
}

void unbindAll(QXProxyInstance_t* app, QXExceptionMonitorState& s) {
  QXMutexGuard registry(app->controlThreadTmpLock);
  for (QXExceptionMonitorDataCounters& slot : s.agg) slot.expData = nullptr;
  for (auto& [name, c] : s.classes) c.monitored = false;
}

void addLine(QXProxyInstance_t* app, QXExceptionMonitorState& s, std::string_view line) {
  if (line.empty() || line[0] == '#' || line[0] == '\r') return;
  const size_t bar1 = line.find('|');
  const size_t bar2 = bar1 == std::string_view::npos ? bar1 : line.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return;
  const std::string_view display = line.substr(0, bar1);
  const std::string_view name = line.substr(bar1 + 1, bar2 - bar1 - 1);
  qxWriteSetting(app->QXSys.enableExceptionMonitor, 1);
  auto found = s.classes.find(name);
  if (found == s.classes.end()) {
    MonitoredClass c{s.nextId, std::string(name), std::string(display.empty() ? name : display), true};
    found = s.classes.emplace(c.name, std::move(c)).first;
    ++s.nextId;
  } else {
    found->second.alias.assign(display);
    found->second.monitored = true;
  }
  bindSlot(app, s, found->second);
}

// What one report folds into: the aggregate slots.
struct ExceptionFold {
  std::vector<QXExceptionMonitorDataCounters>* agg;
};

void foldModel(QXMonitorDataModel* model, void* ctx) {
  auto* fold = static_cast<ExceptionFold*>(ctx);
  if (!model->lockForEM) return;
  QXMutexGuard em(model->lockForEM);
  if (!model->excepDataArray) return;
  // A model grows in its own steps and can be longer than the aggregate: ids beyond it are
  // never counted, since a class is counted only once its slot is bound.
  const int size = std::min(model->currentSizeOfExcepMonArray, static_cast<int>(fold->agg->size()));
  for (int i = 0; i < size; ++i) {
    auto* record = static_cast<QXExceptionMonitorDataCounters*>(model->excepDataArray[i]);
    if (!record) continue;
    QXExceptionMonitorDataCounters& slot = (*fold->agg)[static_cast<size_t>(i)];
    updateExceptionDataCountersForAggregate(&slot, record);
    slot.dataExist = 1;
  }
}

void countInModel(QXMonitorDataModel* model, int id, long long nowMs) {
  qxStampModelAt(model, nowMs);
  if (!model->lockForEM || !model->excepDataArray) return;
  QXMutexGuard em(model->lockForEM);
  if (id >= model->currentSizeOfExcepMonArray) {
    void* array = model->excepDataArray;
    model->currentSizeOfExcepMonArray =
        handleSizeDataArr(&array, model->currentSizeOfExcepMonArray, id, sizeof(void*));
    model->excepDataArray = static_cast<void**>(array);
  }
  if (id >= model->currentSizeOfExcepMonArray) return;
  auto*& record = reinterpret_cast<QXExceptionMonitorDataCounters*&>(model->excepDataArray[id]);
  if (!record) record = static_cast<QXExceptionMonitorDataCounters*>(std::calloc(1, sizeof *record));
  if (!record) return;
  ++record->count;
  ++record->cumCount;
}

// Each thread keeps copies of the ids (or -1, for a class not monitored) of the classes it has
// counted, so that counting takes no lock shared by the threads.
thread_local QXTextIdCopies classIdCopies;

int lookUpMonitoredId(QXExceptionMonitorState& s, std::string_view name) {
  std::lock_guard<std::recursive_mutex> map(s.lock);
  auto found = s.classes.find(name);
  return found != s.classes.end() && found->second.monitored ? found->second.id : -1;
}

int monitoredIdOf(QXExceptionMonitorState& s, std::string_view name) {
  qxTextIdCopiesFollow(classIdCopies, &s, s.generation.load(std::memory_order_acquire));
  int id;
  if (qxTextIdCopiesFind(classIdCopies, name, &id)) return id;
  id = lookUpMonitoredId(s, name);
  qxTextIdCopiesKeep(classIdCopies, name, id);
  return id;
}

double perSecond(int count, int seconds) { return seconds <= 0 ? 0.0 : static_cast<double>(count) / seconds; }

}  // namespace

void qxCreateExceptionMonitor(QXProxyInstance_t* app) {
  if (app && !app->qxExceptionMonitor.state) app->qxExceptionMonitor.state = new (std::nothrow) QXExceptionMonitorState();
}

void getExcepMonHashMapLock() {
  if (QXExceptionMonitorState* s = currentState()) s->lock.lock();
}

void releaseExcepMonHashMapLock() {
  if (QXExceptionMonitorState* s = currentState()) s->lock.unlock();
}

void resetQXExceptionMonitorDataCounters(QXExceptionMonitorDataCounters* c) {
  if (!c) return;
  c->count = 0;
  c->dataExist = 0;
}

void initQXExceptionMonitorDataCounters(QXExceptionMonitorDataCounters* c) {
  if (!c) return;
  c->cumCount = 0;
  resetQXExceptionMonitorDataCounters(c);
}

void updateExceptionDataCountersForAggregate(QXExceptionMonitorDataCounters* target,
                                             QXExceptionMonitorDataCounters* source) {
  if (!target || !source) return;
  target->count += source->count;
  target->cumCount += source->cumCount;
  resetQXExceptionMonitorDataCounters(source);
}

void QXExceptionMonitorInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXExceptionMonitorState* s = currentState();
  if (!app || !s) return;
  {
    std::lock_guard<std::recursive_mutex> map(s->lock);
    QXMutexGuard registry(app->controlThreadTmpLock);
    if (s->agg.empty()) makeSlot(*s, QX_MONITOR_ARRAY_INITIAL_SIZE - 1);
    for (QXExceptionMonitorDataCounters& slot : s->agg) initQXExceptionMonitorDataCounters(&slot);
  }
  app->qxExceptionMonitor.numberOfThreads = 0;
  app->qxExceptionMonitor.isExceptionMonitorOn = 1;
}

void createVectorPrefixException(QXExceptionMonitor_t* m) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !m) return;
  // The same names as the BT monitor's.
  QXBTMonitor_t names{};
  createVectorPrefix(&names);
  std::snprintf(m->vectorPrefix, sizeof m->vectorPrefix, "%s", names.vectorPrefix);
  std::snprintf(m->vectorPrefixID, sizeof m->vectorPrefixID, "%s", names.vectorPrefixID);
}

char updateCounterAndDurationForException(QXPerThreadData_t* qxTD, const char* exceptionClassName) {
  if (!exceptionClassName) return 0;
  return qxCountMonitoredException(qxCurrentInstance(), qxTD, exceptionClassName, my_gettimeofday());
}

char qxCountMonitoredException(QXProxyInstance_t* app, QXPerThreadData_t* qxTD, std::string_view exceptionClassName,
                               long long nowMs) {
  QXExceptionMonitorState* s = app ? app->qxExceptionMonitor.state : nullptr;
  if (!s || !qxTD) return 0;
  const int id = monitoredIdOf(*s, exceptionClassName);
  if (id < 0) {
    QX_EX_LOG(0, "Error", "exceptionClassName not found in the map %p", static_cast<void*>(s));
    return 0;
  }
  if (!app->qxExceptionMonitor.isExceptionMonitorOn.load(std::memory_order_relaxed) || id <= 0) {
    QX_EX_LOG(1, "Info", "Exception %.*s (id %d) is not counted: the monitor is off",
              static_cast<int>(exceptionClassName.size()), exceptionClassName.data(), id);
    return 0;
  }
  if (!qxTD->tlMonitorDataModel) {
    if (!checkAndInitMonitorDataModel(qxTD)) return 0;
    if (app->QXSys.proxyMode != 1) resetMonitorCounters(qxTD->tlMonitorDataModel);
  }
  countInModel(qxTD->tlMonitorDataModel, id, nowMs);
  return 1;
}

void dump63RecordForEveryMethod(char* buff, int* len, const QXExceptionMonitorDataCounters* c, int id,
                                const char* name) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len || !c) return;
  const QXExceptionMonitor_t& m = app->qxExceptionMonitor;
  QXReportAppender out{buff, len, QX_REPORT_BUFFER_SIZE};
  const QXRecordHeaderName<3 * 1024> escaped(name);
  out.roomForRow(std::strlen(m.vectorPrefixID) + std::strlen(m.vectorPrefix) + static_cast<size_t>(escaped.size()));
  out.integer(QX_EV_EXCEPTION_MON_COUNT);
  out.character(',');
  out.text(m.vectorPrefixID);
  out.integer(id);
  out.character(':');
  out.text(m.vectorPrefix);
  out.text(std::string_view(escaped.text(), static_cast<size_t>(escaped.size())));
  out.character('|');
  out.integer(c->cumCount);
  out.character(' ');
  out.fixed6(perSecond(c->count, app->QXSettings.qxMonitorIntervalInSecs.load(std::memory_order_relaxed)));
  out.text(" \n");
  out.handOnWhenFull();
}

char generateAndDumpExceptionMonitoringRecord(char* buff, int* len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXExceptionMonitorState* s = currentState();
  if (!app || !s || !buff || !len) return 0;
  if (monitorDataModelCount() == 0) {
    QX_EX_LOG(0, "Error", "Returning without dumping any monitoring record, as no threads executed any Method yet.");
    return 0;
  }
  std::lock_guard<std::recursive_mutex> map(s->lock);
  QXMutexGuard registry(app->controlThreadTmpLock);
  if (s->agg.empty()) {
    QX_EX_LOG(0, "Error", "overallData is empty");
    return 0;
  }
  ExceptionFold fold{&s->agg};
  forEachMonitorDataModel(foldModel, &fold);
  QXExceptionMonitorDataCounters& overall = s->agg[0];
  for (size_t i = 1; i < s->agg.size(); ++i) {
    QXExceptionMonitorDataCounters& slot = s->agg[i];
    const auto* c = static_cast<const MonitoredClass*>(slot.expData);
    // A class no longer listed is not reported; the fold sums its records' totals anew at each
    // report, so a class listed again shows its true total.
    if (!c) initQXExceptionMonitorDataCounters(&slot);
    if (!slot.dataExist || !c) continue;
    dump63RecordForEveryMethod(buff, len, &slot, c->id, c->alias.empty() ? c->name.c_str() : c->alias.c_str());
    updateExceptionDataCountersForAggregate(&overall, &slot);
    initQXExceptionMonitorDataCounters(&slot);
  }
  dump63RecordForEveryMethod(buff, len, &overall, 0, "OverAll");
  initQXExceptionMonitorDataCounters(&overall);
  return 1;
}

void parseExceptionMonFile(const char* buffer) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXExceptionMonitorState* s = currentState();
  if (!app || !s) return;
  if (!buffer) {
    app->qxExceptionMonitor.isExceptionMonitorOn = 0;
    QX_EX_LOG(1, "Info", "buffer is = %s, Hence Setting ExceptionMon keyword False", "(null)");
  }
  std::lock_guard<std::recursive_mutex> map(s->lock);
  if (app->isRunTime) unbindAll(app, *s);
  std::string_view rest = buffer ? std::string_view(buffer) : std::string_view();
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    addLine(app, *s, line.substr(0, kMaxFileLine));
  }
  s->generation.store(qxTextIdCopiesNewGeneration(), std::memory_order_release);
}

int qxMonitoredExceptionId(const char* className) {
  QXExceptionMonitorState* s = currentState();
  return s && className ? lookUpMonitoredId(*s, className) : -1;
}
