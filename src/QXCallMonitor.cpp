#include "QXCallMonitor.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QXBCISettings.h"
#include "QXDigest.h"
#include "QXInstance.h"
#include "QXMethodManager.h"
#include "QXReportBuffer.h"
#include "flowpath/QXPerThreadData.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_utiles.h"
#include "base/libkycore/kylb_t_digest_quantile.h"
#include "cdigest/pqlb_cdigest.h"

const QXCallKind kBackendCallKind{&QXMonitorDataModel::lockForIP, &QXMonitorDataModel::ipmDataArray,
                                  &QXMonitorDataModel::currentSizeOfBackendArray, true};
const QXCallKind kMethodCallKind{&QXMonitorDataModel::lockForMM, &QXMonitorDataModel::mmDataArray,
                                 &QXMonitorDataModel::currentSizeOfMethodArray, false};

void qxResetCallPeriod(QXCallCounters* c) {
  if (!c) return;
  c->count = 0;
  c->errorCount = 0;
  c->duration = 0;
  c->minDuration = QX_CALL_UNSET_MIN;
  c->maxDuration = 0;
  c->dataExist = 0;
}

void qxInitCallCounters(QXCallCounters* c) {
  if (!c) return;
  c->cumCount = 0;
  qxResetCallPeriod(c);
}

void qxReleaseCallCounters(void* record) {
  auto* c = static_cast<QXCallCounters*>(record);
  if (!c) return;
  qxDigestFeedRelease(&c->digestFeed);
  std::free(c);
}

namespace {

void releaseSlotDigests(QXCallCounters* slot) {
  td_free(slot->tdigest_key);
  pqlb_free_cdigest(slot->cdigest_key);
  slot->tdigest_key = nullptr;
  slot->cdigest_key = nullptr;
  slot->tdigestDataExist = 0;
  slot->cdigestDataExist = 0;
}

QXDigestSlot digestSlotOf(QXCallCounters* slot) {
  return QXDigestSlot{&slot->tdigest_key, &slot->tdigestDataExist, &slot->cdigest_key, &slot->cdigestDataExist};
}

// Grows the slots so that `id` fits; caller holds controlThreadTmpLock.
bool growSlots(QXCallAggregate* agg, int id) {
  if (id < agg->aggDataArraySize) return true;
  void* array = agg->slots;
  const int old = agg->slots ? agg->aggDataArraySize : 0;
  const int size = handleSizeDataArr(&array, old, id, sizeof(QXCallCounters));
  if (size <= id) return false;
  agg->slots = static_cast<QXCallCounters*>(array);
  for (int i = old; i < size; ++i) qxInitCallCounters(&agg->slots[i]);
  agg->aggDataArraySize = size;
  return true;
}

void addCall(QXCallCounters* c, long long duration, bool error) {
  c->minDuration = std::min(c->minDuration, duration);
  c->maxDuration = std::max(c->maxDuration, duration);
  ++c->count;
  ++c->cumCount;
  c->duration += duration;
  if (error) ++c->errorCount;
}

// The slot takes the thread record's period; the record keeps only its running total.
void foldInto(QXCallCounters* slot, QXCallCounters* record) {
  slot->minDuration = std::min(slot->minDuration, record->minDuration);
  slot->maxDuration = std::max(slot->maxDuration, record->maxDuration);
  slot->cumCount += record->cumCount;
  slot->count += record->count;
  slot->errorCount += record->errorCount;
  slot->duration += record->duration;
  qxResetCallPeriod(record);
  slot->dataExist = 1;
}

struct CallFold {
  QXCallAggregate* agg;
  const QXCallKind* kind;
  const QXDigestSettings_t* digests;  // null when the kind feeds none
};

// Ids beyond the aggregate stay in the model until the aggregate has grown to them.
void foldModel(QXMonitorDataModel* model, void* ctx) {
  auto* fold = static_cast<CallFold*>(ctx);
  const QXCallKind& k = *fold->kind;
  QXMutexGuard kindLock(model->*k.lock);
  void** records = model->*k.array;
  if (!records) return;
  const int ids = std::min(model->*k.length, fold->agg->aggDataArraySize);
  for (int id = 0; id < ids; ++id) {
    auto* record = static_cast<QXCallCounters*>(records[id]);
    if (!record) continue;
    QXCallCounters* slot = &fold->agg->slots[id];
    if (fold->digests) qxDigestFeedFold(&record->digestFeed, digestSlotOf(slot), *fold->digests);
    foldInto(slot, record);
  }
}

}  // namespace

void qxCallAggregateSetUp(QXCallAggregate* agg) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !agg) return;
  QXMutexGuard holding(app->controlThreadTmpLock);
  if (!agg->slots) {
    agg->aggDataArraySize = 0;
    growSlots(agg, QX_MONITOR_ARRAY_INITIAL_SIZE - 1);
  }
  for (int i = 0; agg->slots && i < agg->aggDataArraySize; ++i) qxInitCallCounters(&agg->slots[i]);
}

bool qxCallAggregateBind(QXCallAggregate* agg, methodPropProperties* record) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !agg || !record) return false;
  const int id = std::atomic_ref<int>(record->methodId).load(std::memory_order_relaxed);
  if (id < 0) return false;
  // The report names the slot by this record: it must outlive any table version.
  qxKeepMethodRecord(record);
  QXMutexGuard holding(app->controlThreadTmpLock);
  if (!growSlots(agg, id)) return false;
  QXCallCounters& slot = agg->slots[id];
  // Values fed while another record was bound are not this one's. Those of calls counted
  // before any binding, or under this record, stay, as the slot's counts do.
  if (slot.mpp && slot.mpp != record) releaseSlotDigests(&slot);
  slot.mpp = record;
  return true;
}

bool qxCountCall(QXPerThreadData_t* state, const QXCallKind& kind, int id, long long duration, bool error) {
  QXMonitorDataModel* model = state ? state->tlMonitorDataModel : nullptr;
  if (!model || id <= 0) return false;
  qxStampModel(model);
  if (!(model->*kind.lock) || !(model->*kind.array)) return false;
  QXMutexGuard kindLock(model->*kind.lock);
  int& length = model->*kind.length;
  if (id >= length) {
    void* array = model->*kind.array;
    length = handleSizeDataArr(&array, length, id, sizeof(void*));
    model->*kind.array = static_cast<void**>(array);
    if (id >= length) return false;
  }
  void*& slot = (model->*kind.array)[id];
  if (!slot) {
    auto* fresh = static_cast<QXCallCounters*>(std::calloc(1, sizeof(QXCallCounters)));
    if (!fresh) return false;
    qxInitCallCounters(fresh);
    slot = fresh;
  }
  auto* counters = static_cast<QXCallCounters*>(slot);
  addCall(counters, duration, error);
  if (kind.feedsDigests)
    if (QXProxyInstance_t* app = qxCurrentInstance())
      qxDigestFeedAdd(&counters->digestFeed, duration, app->TDigestPercentileIP);
  return true;
}

bool qxFoldAndWriteCalls(QXCallAggregate* agg, const QXCallKind& kind, char* buff, int* len, QXCallRowWriter row) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !agg || !buff || !len || !row) return false;
  if (monitorDataModelCount() == 0) return false;
  QXMutexGuard holding(app->controlThreadTmpLock);
  if (!agg->slots) return true;
  CallFold fold{agg, &kind, kind.feedsDigests ? &app->TDigestPercentileIP : nullptr};
  forEachMonitorDataModel(foldModel, &fold);
  for (int id = 1; id < agg->aggDataArraySize; ++id) {
    QXCallCounters& slot = agg->slots[id];
    // A slot that nothing is bound to keeps its period counts until a record is. Its
    // cumulative count is the threads' sum at this report, so the next fold adds them anew.
    if (!slot.mpp) slot.cumCount = 0;
    if (!slot.dataExist || !slot.mpp) continue;
    row(buff, len, &slot, id, slot.mpp);
    qxInitCallCounters(&slot);
  }
  return true;
}

double qxPerSecond(long long count, int seconds) {
  return count <= 0 || seconds <= 0 ? 0.0 : static_cast<double>(count) / seconds;
}

double qxAverage(long long sum, long long count) {
  return count <= 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
}

void qxWriteCallRowHead(QXReportAppender& out, int record, const char* prefixID, const char* prefix, int id,
                        const char* name, const QXCallCounters& c, int seconds) {
  const QXRecordHeaderName<QX_CALL_NAME_ROOM> escaped(name);
  out.roomForRow(std::strlen(prefixID) + std::strlen(prefix) + static_cast<size_t>(escaped.size()));
  out.integer(record);
  out.character(',');
  out.text(prefixID);
  out.integer(id);
  out.character(':');
  out.text(prefix);
  out.text(std::string_view(escaped.text(), static_cast<size_t>(escaped.size())));
  out.character('|');
  out.integer(c.cumCount);
  out.character(' ');
  out.fixed6(qxPerSecond(c.count, seconds));
  out.character(' ');
  out.fixed6(qxAverage(c.duration, c.count));
}

void qxFormatVectorPrefixes(char* prefix, int prefixSize, char* prefixID, int prefixIDSize) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !prefix || !prefixID || prefixSize <= 0 || prefixIDSize <= 0) return;
  const char sep = app->QXSettings.qxVectorSeperator;
  const char* tier = getTierName();
  const char* server = getAppServerName();
  const char* name = getAppName();
  std::snprintf(prefix, static_cast<size_t>(prefixSize), "%s%c%s%c%s%c", tier ? tier : "", sep,
                server ? server : "", sep, name ? name : "", sep);
  std::snprintf(prefixID, static_cast<size_t>(prefixIDSize), "%d|%d|", getTierID(), getAppID());
}
