#include "QXMonitorCommon.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "QXCallMonitor.h"
#include "mm/QXMethodMonitor.h"
#include "bt/QXBTMonitor.h"
#include "bt/QXBTTags.h"
#include "bt/QXBTMonitorDataCounters.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxcore.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

bool isProxyMode(const QXProxyInstance_t* app) { return app->QXSys.proxyMode == 1; }

// The registry's lookups; caller holds controlThreadTmpLock.
QXMonitorDataModel* findModel(QXProxyInstance_t* app, long long threadId) {
  if (!app->threadBasedModelMap) return nullptr;
  return static_cast<QXMonitorDataModel*>(apr_hash_get(app->threadBasedModelMap, &threadId, sizeof threadId));
}

void fileModel(QXProxyInstance_t* app, QXMonitorDataModel* model) {
  if (app->threadBasedModelMap)
    apr_hash_set(app->threadBasedModelMap, &model->threadKey, sizeof model->threadKey, model);
}

void freeRecord(void* record) { std::free(record); }

std::atomic<const QXMonitorReleases*> gReleases{nullptr};

template <auto Release, class Record>
void releaseWith(Record record) {
  const QXMonitorReleases* releases = gReleases.load(std::memory_order_acquire);
  if (releases && releases->*Release) (releases->*Release)(record);
}

void releaseCallCounters(void* record) { releaseWith<&QXMonitorReleases::callCounters>(record); }
void releaseBTTags(QXMonitorDataModel* model) { releaseWith<&QXMonitorReleases::btTags>(model); }

void logModelThreads(const QXProxyInstance_t* app) {
  QX_MM_LOG(1, "Info", "Current number of threads inside threadModelMap : %d", app->QXMethodMonitor.numberOfThreads);
}

// The counter arrays of the backend, method and exception monitors with their lengths
// and how a record of each is released.
struct ModelArray {
  void** QXMonitorDataModel::*array;
  int QXMonitorDataModel::*length;
  void (*release)(void* record);
};
const ModelArray kRecordArrays[] = {
    {&QXMonitorDataModel::mmDataArray, &QXMonitorDataModel::currentSizeOfMethodArray, releaseCallCounters},
    {&QXMonitorDataModel::ipmDataArray, &QXMonitorDataModel::currentSizeOfBackendArray, releaseCallCounters},
    {&QXMonitorDataModel::excepDataArray, &QXMonitorDataModel::currentSizeOfExcepMonArray, freeRecord},
};
const ModelArray& kMethodRecords = kRecordArrays[0];
const ModelArray& kBackendRecords = kRecordArrays[1];
const ModelArray& kExceptionRecords = kRecordArrays[2];

void releaseRecords(QXMonitorDataModel* model, const ModelArray& a) {
  void** array = model->*a.array;
  if (!array) return;
  for (int i = 0; i < model->*a.length; ++i) {
    a.release(array[i]);
    array[i] = nullptr;
  }
}

void releaseTagSequences(BTTagSeqArray** lists, int length) {
  if (!lists) return;
  for (int i = 0; i < length; ++i) {
    for (BTTagSeqArray* e = lists[i]; e;) {
      BTTagSeqArray* next = e->next;
      std::free(e->tagSeq);
      std::free(e);
      e = next;
    }
    lists[i] = nullptr;
  }
}

// The table keeps its slots for the state's next records.
void releaseBTRecords(QXMonitorDataModel* model) {
  qxIndexForEach(model->btCounters, [](int, QXBTMonitorDataCounters*& record) {
    releaseWith<&QXMonitorReleases::btCounters>(record);
  });
  qxIndexClear(model->btCounters);
}

void releaseModel(QXMonitorDataModel* model) {
  releaseBTRecords(model);
  qxIndexRelease(model->btCounters);
  for (const ModelArray& a : kRecordArrays) {
    releaseRecords(model, a);
    std::free(model->*a.array);
  }
  releaseTagSequences(model->btTagSeqArray, model->currentSizeOfBTSeqArray);
  std::free(model->btTagSeqArray);
  releaseBTTags(model);
  std::free(model->btPerThreadArray);
  std::free(model);
}

void** newPointerArray() {
  return static_cast<void**>(std::calloc(QX_MONITOR_ARRAY_INITIAL_SIZE, sizeof(void*)));
}

}  // namespace

void qxSetMonitorReleases(const QXMonitorReleases* releases) { gReleases.store(releases, std::memory_order_release); }

void initThreadBasedModelMap() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->threadBasedModelMap = qxCreateInstanceMap(app);
}

extern "C" QX_EXPORT void initLock(apr_thread_mutex_t** lock) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !lock) return;
  qxEnsureInstanceMutex(app, lock);
}

void qxStampModelAt(QXMonitorDataModel* model, long long nowMs) {
  if (model) model->lastUpdateTimeStamp.store(nowMs, std::memory_order_relaxed);
}

void qxStampModel(QXMonitorDataModel* model) {
  if (model) qxStampModelAt(model, my_gettimeofday());
}

void initQXMonitorDataModel(QXPerThreadData_t* state) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !state) return;
  auto* model = static_cast<QXMonitorDataModel*>(std::calloc(1, sizeof(QXMonitorDataModel)));
  if (!model) return;
  qxStampModel(model);
  model->threadKey = state->tlThreadId;
  initLock(&model->lockForMM);
  initLock(&model->lockForBT);
  initLock(&model->lockForIP);
  initLock(&model->lockForEM);
  model->btTagSeqArray = reinterpret_cast<BTTagSeqArray**>(newPointerArray());
  model->btPerThreadArray = newPointerArray();
  model->mmDataArray = newPointerArray();
  model->ipmDataArray = newPointerArray();
  model->excepDataArray = newPointerArray();
  model->currentSizeOfBTSeqArray = model->btTagSeqArray ? QX_MONITOR_ARRAY_INITIAL_SIZE : 0;
  model->currentSizeOfBTPerThreadArray = model->btPerThreadArray ? QX_MONITOR_ARRAY_INITIAL_SIZE : 0;
  model->currentSizeOfMethodArray = model->mmDataArray ? QX_MONITOR_ARRAY_INITIAL_SIZE : 0;
  model->currentSizeOfBackendArray = model->ipmDataArray ? QX_MONITOR_ARRAY_INITIAL_SIZE : 0;
  model->currentSizeOfExcepMonArray = model->excepDataArray ? QX_MONITOR_ARRAY_INITIAL_SIZE : 0;
  state->tlMonitorDataModel = model;
  QXMutexGuard holding(app->controlThreadTmpLock);
  fileModel(app, model);
}

int checkAndInitMonitorDataModel(QXPerThreadData_t* state) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !state) return 0;
  QXMutexGuard holding(app->controlThreadTmpLock);
  if (QXMonitorDataModel* model = findModel(app, state->tlThreadId)) {
    if (!isProxyMode(app)) qxStampModel(model);
    state->tlMonitorDataModel = model;
    logModelThreads(app);
    return 1;
  }
  if (!isProxyMode(app)) return 0;
  initQXMonitorDataModel(state);
  if (!state->tlMonitorDataModel) return 0;
  // The counter is written under the registry lock held here.
  ++app->QXMethodMonitor.numberOfThreads;
  logModelThreads(app);
  return 1;
}

int handleSizeDataArr(void** array, int oldLength, int id, int sizeOfStruct) {
  if (!array || id < 0) return 0;
  const size_t element = sizeOfStruct > 0 ? static_cast<size_t>(sizeOfStruct) : sizeof(void*);
  const long long step = 2LL * (oldLength > 0 ? oldLength : 0) + 1;
  const long long newLength = (id / step + 1) * step;
  if (newLength > (1LL << 30)) return oldLength;
  const size_t bytes = element * static_cast<size_t>(newLength);
  if (!*array) {
    void* fresh = std::calloc(1, bytes);
    if (!fresh) return oldLength;
    *array = fresh;
    return static_cast<int>(newLength);
  }
  void* grown = std::realloc(*array, bytes);
  if (!grown) return oldLength;  // the old array and its length stay
  const size_t kept = element * static_cast<size_t>(oldLength > 0 ? oldLength : 0);
  std::memset(static_cast<char*>(grown) + kept, 0, bytes - kept);
  *array = grown;
  return static_cast<int>(newLength);
}

void resetMonitorCounters(QXMonitorDataModel* model) {
  if (!model) return;
  {
    QXMutexGuard bt(model->lockForBT);
    releaseBTRecords(model);
    releaseTagSequences(model->btTagSeqArray, model->currentSizeOfBTSeqArray);
    releaseBTTags(model);
  }
  {
    QXMutexGuard mm(model->lockForMM);
    releaseRecords(model, kMethodRecords);
  }
  {
    QXMutexGuard ip(model->lockForIP);
    releaseRecords(model, kBackendRecords);
  }
  {
    QXMutexGuard em(model->lockForEM);
    releaseRecords(model, kExceptionRecords);
  }
  // The arrays keep their allocation, which is at least the initial size.
  for (const ModelArray& a : kRecordArrays)
    if (model->*a.array) model->*a.length = QX_MONITOR_ARRAY_INITIAL_SIZE;
}

void free_threadBasedModelMap() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->threadBasedModelMap) return;
  apr_hash_t* map = app->threadBasedModelMap;
  std::vector<QXMonitorDataModel*> models;
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, map); hi; hi = apr_hash_next(hi)) {
    void* value = nullptr;
    apr_hash_this(hi, nullptr, nullptr, &value);
    if (value) models.push_back(static_cast<QXMonitorDataModel*>(value));
  }
  if (!isProxyMode(app)) {
    for (QXMonitorDataModel* model : models) resetMonitorCounters(model);
    return;
  }
  // The keys live in the models: the map is emptied before they go.
  apr_hash_clear(map);
  for (QXMonitorDataModel* model : models) releaseModel(model);
}

extern "C" QX_EXPORT void destroyQXMonitorDataModel(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXMutexGuard holding(app->controlThreadTmpLock);
  if (!app->threadBasedModelMap || apr_hash_count(app->threadBasedModelMap) == 0) {
    QX_CTRL_LOG(0, "Info",
                "Returning without destroying the MonitorDataModel, as no threads present in this.");
    return;
  }
  apr_hash_clear(app->threadBasedModelMap);
  QX_LOG("METHOD_MON", "Info", "Sucessfully destroyed the MonitorDataModel. %p",
         static_cast<void*>(app->threadBasedModelMap));
}

void forEachMonitorDataModel(void (*fn)(QXMonitorDataModel* model, void* ctx), void* ctx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->threadBasedModelMap || !fn) return;
  QXMutexGuard holding(app->controlThreadTmpLock);
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, app->threadBasedModelMap); hi; hi = apr_hash_next(hi)) {
    void* value = nullptr;
    apr_hash_this(hi, nullptr, nullptr, &value);
    if (value) fn(static_cast<QXMonitorDataModel*>(value), ctx);
  }
}

int monitorDataModelCount() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->threadBasedModelMap) return 0;
  QXMutexGuard holding(app->controlThreadTmpLock);
  return static_cast<int>(apr_hash_count(app->threadBasedModelMap));
}
