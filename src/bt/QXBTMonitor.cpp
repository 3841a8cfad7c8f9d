#include "bt/QXBTMonitor.h"

#include "qxlb_text_writer.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "QXMonitorCommon.h"
#include "bt/QXBTTagSequences.h"
#include "bt/QXBTTags.h"
#include "QXReportBuffer.h"
#include "QXKeywordValues.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxbt/QXBTObject.h"
#include "qxcore.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "QXBCISettings.h"
#include "bt/QXBTManager.h"

namespace {

QXBTMonitor_t* currentBTMonitor() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXBTMonitor : nullptr;
}

// ---- Dense counter indices: "<bt id>" or "<bt id>-<tag id>" -> index, in order of first appearance ----

using BTKey = QXBTKeyText;

int denseIndexOf(QXProxyInstance_t* app, const char* key, bool add, int* entriesBefore = nullptr) {
  QXBTTagManager& tags = app->tagManager;
  if (!tags.bt_tag_obj_map) return -1;
  QXMutexGuard holding(tags.bt_tag_obj_map_lock);
  int entries = static_cast<int>(apr_hash_count(tags.bt_tag_obj_map));
  if (entriesBefore) *entriesBefore = entries;
  if (const int* found = static_cast<const int*>(search_hashmap(key, tags.bt_tag_obj_map))) return *found;
  if (!add) return -1;
  char* keyCopy = strdup(key);
  int* value = static_cast<int*>(std::malloc(sizeof(int)));
  if (!keyCopy || !value) {
    std::free(keyCopy);
    std::free(value);
    return -1;
  }
  *value = entries;
  modify_hashmap(keyCopy, value, tags.bt_tag_obj_map);
  return entries;
}

int denseIndexOf(QXProxyInstance_t* app, const BTKey& key, bool add, int* entriesBefore = nullptr) {
  return denseIndexOf(app, key.text, add, entriesBefore);
}

// Grows the aggregate array to `size` entries; caller holds controlThreadTmpLock.
bool growAggregates(QXBTMonitor_t* m, int size) {
  if (size <= m->aggDataArraySize) return true;
  auto* grown = static_cast<QXBTMonitorDataCounters*>(
      std::realloc(m->aggBTDataArr, sizeof(QXBTMonitorDataCounters) * static_cast<size_t>(size)));
  if (!grown) return false;
  int old = m->aggBTDataArr ? m->aggDataArraySize : 0;
  std::memset(grown + old, 0, sizeof(QXBTMonitorDataCounters) * static_cast<size_t>(size - old));
  for (int i = old; i < size; ++i) initQXBTMonitorDataCounters(&grown[i]);
  m->aggBTDataArr = grown;
  m->aggDataArraySize = size;
  return true;
}

QXBTMonitorDataCounters* newCounterRecord(int index) {
  auto* r = static_cast<QXBTMonitorDataCounters*>(std::calloc(1, sizeof(QXBTMonitorDataCounters)));
  if (!r) return nullptr;
  initQXBTMonitorDataCounters(r);
  r->unique_id = index;
  return r;
}

double perSecond(long long count, int seconds) {
  // A monitor interval below one second gives no rate rather than a division by zero.
  return count <= 0 || seconds <= 0 ? 0.0 : static_cast<double>(count) / seconds;
}

double average(long long sum, long long count) {
  return count <= 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
}

// The body of record 74: each value after the first is preceded by one blank.
void writeCategory(QXReportAppender& out, int count, long long sum, long long min, long long max) {
  out.character(' ');
  out.fixed6(average(sum, count));
  out.character(' ');
  out.fixed6(checkAndGetIntMinValue(min));
  out.character(' ');
  out.integer(max);
  out.character(' ');
  out.integer(count);
}

void writeSample(QXReportAppender& out, int count, long long sum, long long min, long long max) {
  out.character(' ');
  out.fixed6(average(sum, count));
  out.character(' ');
  out.integer(min);
  out.character(' ');
  out.integer(max);
  out.character(' ');
  out.integer(count);
}

void write74Body(QXReportAppender& out, const QXBTMonitorDataCounters& c, int seconds) {
  out.fixed6(perSecond(c.count, seconds));
  writeCategory(out, c.count, c.duration, c.minDuration, c.maxDuration);
  out.text(" 0.0 ");
  out.fixed6(perSecond(c.errorCount, seconds));
  writeCategory(out, c.normalCount, c.normalDuration, c.minNormalDuration, c.maxNormalDuration);
  writeCategory(out, c.slowCount, c.slowDuration, c.minSlowDuration, c.maxSlowDuration);
  writeCategory(out, c.verySlowCount, c.verySlowDuration, c.minVerySlowDuration, c.maxVerySlowDuration);
  writeCategory(out, c.errorCount, c.errorDuration, c.minErrorDuration, c.maxErrorDuration);
  out.character(' ');
  out.fixed6(c.count <= 0 ? 0.0 : static_cast<double>(c.slowCount + c.verySlowCount) * 100.0 / c.count);
  out.character(' ');
  out.fixed6(average(c.cpuTime, c.count) / 1000000.0);
  out.character(' ');
  out.fixed6(checkAndGetLongMinValue(c.minCpuTime) / 1000000.0);
  out.character(' ');
  out.fixed6(static_cast<double>(c.maxCpuTime) / 1000000.0);
  out.character(' ');
  out.integer(c.count);
  writeSample(out, c.syncCount, c.cumSyncTime, c.minSyncTime, c.maxSyncTime);
  writeSample(out, c.waitCount, c.cumWaitTime, c.minWaitTime, c.maxWaitTime);
  writeSample(out, c.queueCount, c.cumQueueTime, c.minQueueTime, c.maxQueueTime);
  out.character('\n');
}

bool tagsSupportOn(const QXProxyInstance_t* app) { return app->QXSys.enableTagsSupport != 0; }

}  // namespace

// What one report folds: the dense index of every aggregate entry, looked up once, and the tag
// aggregates. The monitor keeps it from one report to the next; the report holds controlThreadTmpLock.
struct QXBTReportScratch {
  QXProxyInstance_t* app = nullptr;
  QXBTMonitor_t* monitor = nullptr;
  std::vector<int> denseOfEntry;
  QXTagAggregates tags{};
  std::vector<int> tagOrder;
};

namespace {

void foldModel(QXMonitorDataModel* model, void* ctx) {
  auto* fold = static_cast<QXBTReportScratch*>(ctx);
  QXMutexGuard bt(model->lockForBT);
  if (model->btCounters.count == 0) return;
  QXBTMonitorDataCounters* agg = fold->monitor->aggBTDataArr;
  for (int i = 0; i < fold->monitor->aggDataArraySize; ++i) {
    int index = fold->denseOfEntry[static_cast<size_t>(i)];
    if (index < 0) continue;
    QXBTMonitorDataCounters* record = qxModelBTRecord(model, index, false);
    if (!record) {
      QX_BT_LOG(0, "Info",
                "Current Thread, ID : %lld doesnot have any counters for current BT. btID  %d so ignoring it",
                model->threadKey, i);
      continue;
    }
    qxDigestFeedFold(&record->digestFeed,
                     QXDigestSlot{&agg[i].tdigest_key, &agg[i].tdigestDataExist, &agg[i].cdigest_key,
                                  &agg[i].cdigestDataExist},
                     fold->app->TDigestPercentileBT);
    updateBTDataCountersForAggregate(&agg[i], record);
    agg[i].dataExist = 1;
    agg[i].unique_id = index;
  }
  if (tagsSupportOn(fold->app)) foldTagSequences(model, &fold->tags);
}

}  // namespace

QXBTKeyText::QXBTKeyText(int btId) { qxlb_format_to<"%d">(text, sizeof text, btId); }

int qxBTDenseIndex(const char* key, bool add, int* entriesBefore) {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app && key ? denseIndexOf(app, key, add, entriesBefore) : -1;
}

QXBTMonitorDataCounters* qxModelBTRecord(QXMonitorDataModel* model, int index, bool create) {
  if (!model || index < 0) return nullptr;
  QXBTMonitorDataCounters** slot =
      create ? qxIndexFindOrAdd(model->btCounters, index, static_cast<QXBTMonitorDataCounters*>(nullptr))
             : qxIndexFind(model->btCounters, index);
  if (!slot) return nullptr;
  if (!*slot) *slot = newCounterRecord(index);
  if (!*slot) {
    // No memory for the record: the index leaves the table again, as if never counted.
    qxIndexRetain(model->btCounters, [index](int key, QXBTMonitorDataCounters* const&) { return key != index; });
    return nullptr;
  }
  (*slot)->unique_id = index;
  return *slot;
}

int qxModelBTRecordCount(const QXMonitorDataModel* model) { return model ? model->btCounters.count : 0; }

// ---- Set-up ----

void createVectorPrefix(QXBTMonitor_t* m) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !m) return;
  char sep = app->QXSettings.qxVectorSeperator;
  const char* tier = getTierName();
  const char* server = getAppServerName();
  const char* name = getAppName();
  std::snprintf(m->vectorPrefix, sizeof m->vectorPrefix, "%s%c%s%c%s%c", tier ? tier : "", sep, server ? server : "",
                sep, name ? name : "", sep);
  std::snprintf(m->vectorPrefixID, sizeof m->vectorPrefixID, "%d|%d|", getTierID(), getAppID());
}

void QXBTMonitorInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBTMonitor_t* m = &app->QXBTMonitor;
  createVectorPrefix(m);
  m->currentReportingCount = 0;
  {
    QXMutexGuard holding(app->controlThreadTmpLock);
    if (!m->aggBTDataArr) {
      m->aggDataArraySize = 0;
      growAggregates(m, QX_MONITOR_ARRAY_INITIAL_SIZE);
    }
    for (int i = 0; m->aggBTDataArr && i < m->aggDataArraySize; ++i) initQXBTMonitorDataCounters(&m->aggBTDataArr[i]);
  }
  m->currentSizeOfBTTagArray = QX_MONITOR_ARRAY_INITIAL_SIZE;
  if (!m->btGlobalTag_lock) initLock(&m->btGlobalTag_lock);
  m->maxBTCount = QX_BT_DEFAULT_MAX_COUNT;
  m->numberOfThreads = 0;
  m->isBTMonitorOn = 1;
  QX_BT_LOG(0, "Info", "QXBTMonitorInit: aggDataArraySize = %d, btMonitorErrorLevel = %d, currentReportingCount = %d",
            m->aggDataArraySize, m->btMonitorErrorLevel, m->currentReportingCount);
}

void checkAndIncrementAggrBTDataArray(BTObject* bt) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !bt || bt->bt_id < 0) return;
  QXBTMonitor_t* m = &app->QXBTMonitor;
  QXMutexGuard holding(app->controlThreadTmpLock);
  if (m->aggDataArraySize <= bt->bt_id) {
    long long step = 2LL * m->aggDataArraySize + 1;
    long long wanted = (bt->bt_id / step + 1) * step;
    int size = wanted > INT_MAX ? 0 : static_cast<int>(wanted);
    if (size <= bt->bt_id || !growAggregates(m, size)) {
      QX_BT_LOG(0, "Error", "Could not grow the BT aggregate array for BT id %d", bt->bt_id);
      return;
    }
  }
  QXBTMonitorDataCounters& entry = m->aggBTDataArr[bt->bt_id];
  // Every re-read of a rule file binds the same BT again: its period's values stay. Values held for
  // another BT, or for none (a previous run's), are not this one's.
  if (entry.tlBTObj != bt) releaseAggregateDigests(&entry);
  entry.tlBTObj = bt;
}

// ---- Counting at transaction end ----

namespace {

// The transaction's count under its BT and tag sequence; the sequence's rows feed no digest.
void countTagSequence(QXPerThreadData_t* state, int btId, bool create) {
  if (QXBTMonitorDataCounters* record = tagSequenceRecord(state, btId, create))
    updateCountersForCategory(record, state->tlCategory, state->tlDuration, state->tlFpCPUTime, state->syncTime,
                              state->waitTime, state->qTimeInMS);
}

}  // namespace

char updateCounterAndDurationForBT(QXPerThreadData_t* state) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !state || !state->tlBTObj || state->tlBTObj->bt_id < 0) return 0;
  if (!app->QXBTMonitor.isBTMonitorOn.load(std::memory_order_relaxed)) return 0;
  if (!state->tlMonitorDataModel) {
    if (!checkAndInitMonitorDataModel(state)) return 0;
    if (app->QXSys.proxyMode != 1) resetMonitorCounters(state->tlMonitorDataModel);
  }
  if (tagsSupportOn(app)) UpdateTagSeqForBT(state);
  updatePropertiesOfBT(state, state->tlBTObj->bt_id);
  return 1;
}

namespace {

// The model's noted index of the BT, or -1; the caller holds the model's lockForBT.
int notedDenseIndex(const QXMonitorDataModel* model, int btID, unsigned epoch) {
  return model->lastBTIndexPlusOne != 0 && model->lastBTId == btID && model->lastBTIndexEpoch == epoch
             ? model->lastBTIndexPlusOne - 1
             : -1;
}

}  // namespace

void updatePropertiesOfBT(QXPerThreadData_t* state, int btID) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXMonitorDataModel* model = state ? state->tlMonitorDataModel : nullptr;
  if (!app || !model || !model->lockForBT) return;
  qxStampModel(model);
  // The epoch is read before the map: an index found in a map emptied meanwhile is noted as stale.
  const unsigned epoch = app->tagManager.btIndexEpoch.load(std::memory_order_acquire);
  int index;
  {
    QXMutexGuard bt(model->lockForBT);
    index = notedDenseIndex(model, btID, epoch);
  }
  if (index < 0) index = denseIndexOf(app, BTKey(btID), true);
  QXMutexGuard bt(model->lockForBT);
  if (index >= 0) {
    model->lastBTId = btID;
    model->lastBTIndexPlusOne = index + 1;
    model->lastBTIndexEpoch = epoch;
  }
  if (tagsSupportOn(app)) countTagSequence(state, btID, true);
  if (QXBTMonitorDataCounters* record = qxModelBTRecord(model, index, true)) updateeachbtrecord(state, record);
}

void updateBTDataCounters(QXPerThreadData_t* state) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXMonitorDataModel* model = state ? state->tlMonitorDataModel : nullptr;
  if (!app || !model || !state->tlBTObj) return;
  int index = denseIndexOf(app, BTKey(state->tlBTObj->bt_id), true);
  QXMutexGuard bt(model->lockForBT);
  if (tagsSupportOn(app)) countTagSequence(state, state->tlBTObj->bt_id, false);
  if (QXBTMonitorDataCounters* record = qxModelBTRecord(model, index, false)) updateeachbtrecord(state, record);
}

void updateeachbtrecord(QXPerThreadData_t* state, QXBTMonitorDataCounters* record) {
  if (!state || !record) return;
  if (updateCountersForCategory(record, state->tlCategory, state->tlDuration, state->tlFpCPUTime, state->syncTime,
                                state->waitTime, state->qTimeInMS))
    if (QXProxyInstance_t* app = qxCurrentInstance())
      qxDigestFeedAdd(&record->digestFeed, state->tlDuration, app->TDigestPercentileBT);
}

bool keepsEveryTransaction() {
  QXBTMonitor_t* m = currentBTMonitor();
  return m && m->doNotDisacrdAnyTransaction.load(std::memory_order_relaxed) != 0;
}

// ---- The report ----

void dump74RecordForEveryBT(char* buff, int* len, int bufLen, QXBTMonitorDataCounters* c, int btID,
                            const char* btName) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len || !c) return;
  const QXBTMonitor_t& m = app->QXBTMonitor;
  QXReportAppender out{buff, len, bufLen};
  bool tags = tagsSupportOn(app);
  // A sequence's text travels once, in the first row that carries it; the row goes whole.
  std::string_view tagText;
  if (tags && btID != 0 && c->tagName && takeUnsentTagText(c->tagName)) tagText = c->tagName;
  const QXRecordHeaderName<3 * QX_BT_NAME_SIZE> escaped(btName);
  out.roomForRow(std::strlen(m.vectorPrefixID) + std::strlen(m.vectorPrefix) + static_cast<size_t>(escaped.size()) +
                 tagText.size());
  out.integer(QX_BT_MONITOR_RECORD);
  out.character(',');
  out.text(m.vectorPrefixID);
  out.integer(tags && btID != 0 ? c->unique_id + 1 : btID);
  out.character(':');
  out.text(m.vectorPrefix);
  out.text(std::string_view(escaped.text(), static_cast<size_t>(escaped.size())));
  out.character('|');
  if (tags) {
    if (!tagText.empty()) out.text(tagText);
    out.character('|');
  }
  write74Body(out, *c, app->QXSettings.qxMonitorIntervalInSecs.load(std::memory_order_relaxed));
  out.handOnWhenFull();
}

char generateAndDumpBTMonitoringRecord(char* buff, int* len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len) return 0;
  if (monitorDataModelCount() == 0) {
    QX_BT_LOG(0, "Info", "Returning without dumping any monitoring record, as no threads executed any BT yet.");
    return 0;
  }
  int btCount = 0;
  {
    QXMutexGuard registry(app->manager.bt_obj_map_lock);
    btCount = app->config.total_bt_count;
  }
  if (btCount == 0) {
    QX_BT_LOG(0, "Info",
              "Returning without dumping any monitoring record, as no business transactions discovered yet.");
    return 0;
  }
  QXBTMonitor_t* m = &app->QXBTMonitor;
  QXMutexGuard holding(app->controlThreadTmpLock);
  if (!m->aggBTDataArr) return 0;
  if (!m->reportScratch) m->reportScratch = new (std::nothrow) QXBTReportScratch;
  QXBTReportScratch* fold = m->reportScratch;
  if (!fold) return 0;
  fold->app = app;
  fold->monitor = m;
  fold->denseOfEntry.assign(static_cast<size_t>(m->aggDataArraySize), -1);
  for (int i = 0; i < m->aggDataArraySize; ++i) fold->denseOfEntry[static_cast<size_t>(i)] = denseIndexOf(app, BTKey(i), false);
  beginTagAggregates(&fold->tags);
  forEachMonitorDataModel(foldModel, fold);
  QXBTMonitorDataCounters* agg = m->aggBTDataArr;
  for (int i = 1; i < m->aggDataArraySize; ++i) {
    if (!agg[i].dataExist || !agg[i].tlBTObj) continue;
    dump74RecordForEveryBT(buff, len, QX_REPORT_BUFFER_SIZE, &agg[i], i, agg[i].tlBTObj->bt_name);
    if (!agg[i].tagName) updateBTDataCountersForAggregate(&agg[0], &agg[i]);
    agg[i].dataExist = 0;
  }
  tagAggregateOrder(fold->tags, &fold->tagOrder);
  for (int p : fold->tagOrder) {
    QXBTMonitorDataCounters& t = fold->tags.counters[static_cast<size_t>(p)];
    if (!t.dataExist || !t.tlBTObj) continue;
    t.tagName = fold->tags.texts[static_cast<size_t>(p)].data();
    dump74RecordForEveryBT(buff, len, QX_REPORT_BUFFER_SIZE, &t, t.tlBTObj->bt_id, t.tlBTObj->bt_name);
  }
  dump74RecordForEveryBT(buff, len, QX_REPORT_BUFFER_SIZE, &agg[0], 0, "AllTransactions");
  initOnStartInstrumentation(&agg[0]);
  trimTagAggregates(&fold->tags);
  if (fold->tagOrder.capacity() > 4 * fold->tagOrder.size() + 256) std::vector<int>().swap(fold->tagOrder);
  return 1;
}

namespace {

// One model's share of freebtallinstances: everything it holds for the BT; its lock held.
void releaseBTOfModel(QXMonitorDataModel* model, int btId, int index) {
  qxIndexForEach(model->btCounters, [&](int key, QXBTMonitorDataCounters*& r) {
    if (key == index || (r && r->tagName && r->btId == btId)) {
      releaseBTCounterRecord(r);
      r = nullptr;
    }
  });
  qxIndexRetain(model->btCounters, [](int, QXBTMonitorDataCounters* const& r) { return r != nullptr; });
  // After the records: they point at the list's texts.
  Free_BTTagSeqArray(btId, model);
  Free_BTPerThreadArray(btId, model);
}

}  // namespace

void freebtallinstances(int btid) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || btid < 0) return;
  const int index = denseIndexOf(app, BTKey(btid), false);
  if (index < 0) return;
  QXMutexGuard holding(app->controlThreadTmpLock);
  if (btid >= app->QXBTMonitor.aggDataArraySize) return;
  struct Release {
    int btId, index;
  } release{btid, index};
  forEachMonitorDataModel(
      [](QXMonitorDataModel* model, void* ctx) {
        const auto* r = static_cast<const Release*>(ctx);
        QXMutexGuard bt(model->lockForBT);
        releaseBTOfModel(model, r->btId, r->index);
      },
      &release);
}

extern "C" QX_EXPORT void FreeSingleBT(int btid) {
  if (!qxCurrentInstance()) return;
  Free_BTTagArray(btid);
  freebtallinstances(btid);
}

namespace {

// Empties a map whose keys and values are heap blocks of its own, under the map's lock.
void freeOwnedEntries(apr_hash_t* map, apr_thread_mutex_t* lock) {
  if (!map) return;
  QXMutexGuard holding(lock);
  std::vector<void*> blocks;
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, map); hi; hi = apr_hash_next(hi)) {
    const void* key = nullptr;
    void* value = nullptr;
    apr_hash_this(hi, &key, nullptr, &value);
    blocks.push_back(const_cast<void*>(key));
    blocks.push_back(value);
  }
  iterate_hashtable_and_free_hashmap(map);
  for (void* b : blocks) std::free(b);
}

}  // namespace

void Free_BT_Tag_Map() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  freeOwnedEntries(app->tagManager.bt_tag_obj_map, app->tagManager.bt_tag_obj_map_lock);
  app->tagManager.btIndexEpoch.fetch_add(1, std::memory_order_acq_rel);
}

void Free_Tag_Map() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app) freeOwnedEntries(app->tagManager.tag_obj_map, app->tagManager.tag_obj_map_lock);
}

void unbindAggregateBTs() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBTMonitor_t* m = &app->QXBTMonitor;
  // The report reads the bound BT's name under this lock.
  QXMutexGuard holding(app->controlThreadTmpLock);
  for (int i = 0; m->aggBTDataArr && i < m->aggDataArraySize; ++i) m->aggBTDataArr[i].tlBTObj = nullptr;
  // The report's buffers were sized by the ending run's keys.
  if (QXBTReportScratch* scratch = std::exchange(m->reportScratch, nullptr)) {
    qxIndexRelease(scratch->tags.positionOf);
    delete scratch;
  }
}

// ---- Keywords ----

void parseBTMonitorKeyword(const char* value, const char* keyword, int kwIdx) {
  if (QXBTMonitor_t* m = currentBTMonitor()) m->isBTMonitorOn = value && qxKeywordInt(value) >= 1 ? 1 : 0;
}

// The BT configuration model enforces the count when requests are named. BT ids index the
// aggregate array, so the count is held to the largest array the keywords may ask for.
void parseMaxBTCount(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && qxAcceptKeywordInt(keyword, value, 1, QX_BT_AGG_ARRAY_KEYWORD_MAX, &app->QXBTMonitor.maxBTCount))
    app->config.max_bt_count.store(app->QXBTMonitor.maxBTCount, std::memory_order_relaxed);
}

void parseDoNotDiscardVal(const char* value, const char* keyword, int kwIdx) {
  QXBTMonitor_t* m = currentBTMonitor();
  if (m && value && qxKeywordInt(value) >= 1) m->doNotDisacrdAnyTransaction = 1;
}

void parseBTMonitorErrorLevel(const char* value, const char* keyword, int kwIdx) {
  if (QXBTMonitor_t* m = currentBTMonitor()) qxAcceptKeywordInt(keyword, value, 0, &m->btMonitorErrorLevel);
}

// The aggregate array only grows; the report walks it, so it grows under the model registry's lock.
// The keyword only sizes the array ahead of need (BT ids grow it on their own), so a size no real
// BT table reaches is refused rather than committing the host to gigabytes of counters.
void parseBTAggDataArraySize(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  QXBTMonitor_t* m = &app->QXBTMonitor;
  int wanted = 0;
  if (!qxAcceptKeywordInt(keyword, value, INT_MIN, QX_BT_AGG_ARRAY_KEYWORD_MAX, &wanted)) return;
  QXMutexGuard holding(app->controlThreadTmpLock);
  if (wanted <= m->aggDataArraySize) {
    QX_BT_LOG(0, "Info",
              "parseBTAggDataArraySize - Could not decrease size of array, as targeted size is less or equal than "
              "current size.Where current size : %d,  specified size : %d",
              m->aggDataArraySize, wanted);
    return;
  }
  if (!growAggregates(m, wanted)) qxRefuseKeywordValue(keyword, value, "no memory for the array");
}
