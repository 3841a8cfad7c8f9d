#include "bt/QXBTTagSequences.h"

#include <apr_hash.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "QXBCISettings.h"
#include "QXChunkPool.h"
#include "QXDataDispatcher.h"
#include "QXInstance.h"
#include "QXMonitorCommon.h"
#include "bt/QXBTManager.h"
#include "bt/QXBTMonitor.h"
#include "bt/QXBTMonitorDataCounters.h"
#include "bt/QXBTTags.h"
#include "flowpath/QXPerThreadData.h"
#include "qxbt/QXBTObject.h"
#include "qxcore.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

struct PairKey {
  char text[32];
  PairKey(int btId, int tagId) { std::snprintf(text, sizeof text, "%d-%d", btId, tagId); }
};

BTTagArray* resolvedList(QXMonitorDataModel* model, int btId) {
  if (!model || !model->btPerThreadArray || btId < 0 || btId >= model->currentSizeOfBTPerThreadArray) return nullptr;
  return static_cast<BTTagArray*>(model->btPerThreadArray[btId]);
}

void freeEntry(BTTagSeqArray* e) {
  if (!e) return;
  std::free(e->tagSeq);
  std::free(e);
}

struct Decimal {
  char text[16];
  size_t size;
  explicit Decimal(int v) : size(static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text)) {}
  std::string_view view() const { return {text, size}; }
};

// Record 112 goes whole with its newline, or the pool drops and counts it.
void announce(int tagId, std::string_view text) {
  const Decimal head(QX_TAG_SEQUENCE_RECORD), id(tagId);
  const std::string_view parts[] = {head.view(), ",", id.view(), ",", text, "\n"};
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  QXProxyInstance_t* app = qxCurrentInstance();
  // The pool would cut a record longer than a chunk: such a record is dropped whole.
  const bool tooLong = app && app->server.testRunRunning.load(std::memory_order_relaxed) &&
                       app->dataChunkSize > 0 && total > static_cast<size_t>(app->dataChunkSize);
  int rc = tooLong ? qxCountDroppedRecord(app, QX_APPEND_RECORD_TOO_LONG) : dumpDataPieces(parts, std::size(parts));
  if (rc != QX_APPEND_OK) QX_BT_LOG(0, "Error", "Record 112 of tag id %d was dropped (%d)", tagId, rc);
}

// The tag id of the text, adding it (and announcing it) when new; -1 when the map is full or
// missing. The data pool's locks nest inside the tag map lock.
int tagIdOf(QXProxyInstance_t* app, const char* text) {
  QXBTTagManager& tags = app->tagManager;
  if (!tags.tag_obj_map || !tags.tag_obj_map_lock) return -1;
  QXMutexGuard holding(tags.tag_obj_map_lock);
  if (const auto* found = static_cast<const UniqueTagRecord*>(search_hashmap(text, tags.tag_obj_map)))
    return found->tagid;
  const int entries = static_cast<int>(apr_hash_count(tags.tag_obj_map));
  if (entries >= QX_TAG_MAP_MAX_ENTRIES) {
    QX_BT_LOG(1, "Warning", "The tag map holds %d sequences; a new one counts under its BT only", entries);
    return -1;
  }
  auto* record = static_cast<UniqueTagRecord*>(std::calloc(1, sizeof(UniqueTagRecord)));
  char* key = strdup(text);
  if (!record || !key) {
    std::free(record);
    std::free(key);
    return -1;
  }
  record->tagid = entries;
  modify_hashmap(key, record, tags.tag_obj_map);
  announce(entries, text);
  return entries;
}

// "112," before the id, "," and "\n" around the text.
bool fitsRecord112(int tagId, size_t textLength) {
  return textLength + Decimal(tagId).size + 6 <= QX_TAG_SEQUENCE_RECORD_MAX;
}

bool growSequenceLists(QXMonitorDataModel* model, int btId) {
  if (btId < model->currentSizeOfBTSeqArray) return true;
  if (btId >= QX_BT_AGG_ARRAY_KEYWORD_MAX) return false;
  int size = model->currentSizeOfBTSeqArray > 0 ? model->currentSizeOfBTSeqArray : QX_MONITOR_ARRAY_INITIAL_SIZE;
  while (btId >= size) size *= 2;
  auto* grown = static_cast<BTTagSeqArray**>(std::realloc(model->btTagSeqArray, sizeof(BTTagSeqArray*) * size));
  if (!grown) return false;
  const int old = model->btTagSeqArray ? model->currentSizeOfBTSeqArray : 0;
  std::memset(grown + old, 0, sizeof(BTTagSeqArray*) * static_cast<size_t>(size - old));
  model->btTagSeqArray = grown;
  model->currentSizeOfBTSeqArray = size;
  return true;
}

// The state's model, attached when the state has none yet.
QXMonitorDataModel* modelOf(QXPerThreadData_t* state) {
  if (!state) return nullptr;
  if (!state->tlMonitorDataModel) checkAndInitMonitorDataModel(state);
  return state->tlMonitorDataModel;
}

}  // namespace

BTTagSeqArray* get_json_bt_per_thread(QXPerThreadData_t* slot, int btID) {
  QXMonitorDataModel* model = slot ? slot->tlMonitorDataModel : nullptr;
  char* keys[QX_TAG_SEQUENCE_MAX_PAIRS];
  char* values[QX_TAG_SEQUENCE_MAX_PAIRS];
  int n = 0;
  for (BTTagArray* e = resolvedList(model, btID); e && n < QX_TAG_SEQUENCE_MAX_PAIRS; e = e->next) {
    if (!e->key || !e->resolvedValue) continue;
    keys[n] = e->key;
    values[n] = e->resolvedValue;
    ++n;
  }
  if (n == 0) return nullptr;
  sortTags(keys, values, n);
  for (int i = 0; i < n; ++i) {
    check_and_remove_slash_n(values[i]);
    EncodeTagsandAttributes(keys[i]);
    EncodeTagsandAttributes(values[i]);
  }
  std::string json = qxTagPairsToJson(keys, values, n);
  if (json.size() <= 4) return nullptr;  // "{}" or nothing
  auto* entry = static_cast<BTTagSeqArray*>(std::calloc(1, sizeof(BTTagSeqArray)));
  if (!entry) return nullptr;
  entry->tagSeq = strdup(json.c_str());
  if (!entry->tagSeq) {
    std::free(entry);
    return nullptr;
  }
  return entry;
}

void Free_BTTagSeqArray(int btID, QXMonitorDataModel* model) {
  if (!model || !model->btTagSeqArray || btID < 0 || btID >= model->currentSizeOfBTSeqArray) return;
  for (BTTagSeqArray* e = model->btTagSeqArray[btID]; e;) {
    BTTagSeqArray* next = e->next;
    freeEntry(e);
    e = next;
  }
  model->btTagSeqArray[btID] = nullptr;
}

void Free_BTResolvedValue(QXPerThreadData_t* qxTl, int btID) {
  for (BTTagArray* e = resolvedList(qxTl ? qxTl->tlMonitorDataModel : nullptr, btID); e; e = e->next) {
    std::free(e->resolvedValue);
    e->resolvedValue = nullptr;
  }
}

void insert_tag_per_thread(QXMonitorDataModel* model, int btId, BTTagSeqArray* entry) {
  if (!entry) return;
  if (!model || btId < 0 || !growSequenceLists(model, btId)) {
    freeEntry(entry);
    return;
  }
  BTTagSeqArray** tail = &model->btTagSeqArray[btId];
  for (; *tail; tail = &(*tail)->next)
    if ((*tail)->tagId == entry->tagId) {
      // Counter records point at the filed text, so the filed entry stays.
      (*tail)->flowpathInstance = entry->flowpathInstance;
      freeEntry(entry);
      return;
    }
  entry->next = nullptr;
  *tail = entry;
}

void UpdateTagSeqForBT(QXPerThreadData_t* qxTl) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTl || !qxTl->tlBTObj) return;
  const int bt = qxTl->tlBTObj->bt_id;
  QXMonitorDataModel* model = modelOf(qxTl);
  if (bt < 0 || !model || !model->lockForBT) return;
  resolveInlineTag(qxTl, bt);
  BTTagSeqArray* entry = nullptr;
  {
    // A start resets the model's lists while requests still run.
    QXMutexGuard holding(model->lockForBT);
    entry = get_json_bt_per_thread(qxTl, bt);
    // The next transaction resolves afresh.
    Free_BTResolvedValue(qxTl, bt);
  }
  if (!entry) return;
  entry->flowpathInstance = qxTl->flowpathInstance;
  const size_t length = std::strlen(entry->tagSeq);
  int tagId = -1;
  if (fitsRecord112(QX_TAG_MAP_MAX_ENTRIES, length))
    tagId = tagIdOf(app, entry->tagSeq);
  else
    QX_BT_LOG(0, "Warning", "A tag sequence of %zu characters for BT %d is counted under its BT only", length, bt);
  if (tagId < 0) {
    freeEntry(entry);
    return;
  }
  qxBTDenseIndex(PairKey(bt, tagId).text, true);
  entry->tagId = tagId;
  QXMutexGuard holding(model->lockForBT);
  insert_tag_per_thread(model, bt, entry);
}

int searchBTTag(int bt_id, int tagid, int len) {
  int index = qxBTDenseIndex(PairKey(bt_id, tagid).text, false);
  return index >= 0 && index < len ? index : -1;
}

const BTTagSeqArray* currentTagSequence(const QXMonitorDataModel* model, int btId, long long flowpathInstance) {
  if (!model || !model->btTagSeqArray || btId < 0 || btId >= model->currentSizeOfBTSeqArray) return nullptr;
  for (const BTTagSeqArray* e = model->btTagSeqArray[btId]; e; e = e->next)
    if (e->flowpathInstance == flowpathInstance) return e;
  return nullptr;
}

QXBTMonitorDataCounters* tagSequenceRecord(QXPerThreadData_t* state, int btId, bool create) {
  QXMonitorDataModel* model = state ? state->tlMonitorDataModel : nullptr;
  const BTTagSeqArray* entry = currentTagSequence(model, btId, state ? state->flowpathInstance : 0);
  if (!entry) return nullptr;
  QXBTMonitorDataCounters* record = qxModelBTRecord(model, searchBTTag(btId, entry->tagId, INT_MAX), create);
  if (!record) return nullptr;
  record->tagName = entry->tagSeq;
  record->btId = btId;
  return record;
}

void updateChildCPUTime(QXBTMonitorDataCounters* record, long long cpuTime) {
  if (record) record->cpuTime += cpuTime;
}

void beginTagAggregates(QXTagAggregates* aggregates) {
  qxIndexClear(aggregates->positionOf);
  aggregates->used = 0;
}

namespace {

// The aggregate of dense index `j`, taken into use (initialised, with the record's text) when new.
QXBTMonitorDataCounters* aggregateOf(QXTagAggregates* a, int j, const char* text) {
  bool added = false;
  int* position = qxIndexFindOrAdd(a->positionOf, j, a->used, &added);
  if (!position) return nullptr;
  if (!added) return &a->counters[static_cast<size_t>(*position)];
  const auto p = static_cast<size_t>(a->used++);
  if (a->counters.size() <= p) {
    a->counters.emplace_back();
    a->texts.emplace_back();
    a->denseIndex.push_back(j);
  }
  a->counters[p] = QXBTMonitorDataCounters{};
  initQXBTMonitorDataCounters(&a->counters[p]);
  a->texts[p].assign(text);
  a->denseIndex[p] = j;
  return &a->counters[p];
}

}  // namespace

void foldTagSequences(QXMonitorDataModel* model, QXTagAggregates* aggregates) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !model || !aggregates) return;
  const QXBTMonitor_t& m = app->QXBTMonitor;
  qxIndexForEach(model->btCounters, [&](int j, QXBTMonitorDataCounters* r) {
    if (!r || !r->tagName || r->btId < 0 || r->btId >= m.aggDataArraySize) return;
    BTObject* bt = m.aggBTDataArr[r->btId].tlBTObj;
    if (!bt) return;  // kept for a later report
    QXBTMonitorDataCounters* a = aggregateOf(aggregates, j, r->tagName);
    if (!a) return;  // no room this time: kept for a later report
    const int btId = r->btId;
    updateBTDataCountersForAggregate(a, r);  // r keeps its text and BT
    a->tagName = nullptr;
    a->tlBTObj = bt;
    a->btId = btId;
    a->dataExist = 1;
    a->unique_id = j;
  });
}

void tagAggregateOrder(const QXTagAggregates& aggregates, std::vector<int>* order) {
  order->resize(static_cast<size_t>(aggregates.used));
  for (int p = 0; p < aggregates.used; ++p) (*order)[static_cast<size_t>(p)] = p;
  std::sort(order->begin(), order->end(), [&](int a, int b) {
    return aggregates.denseIndex[static_cast<size_t>(a)] < aggregates.denseIndex[static_cast<size_t>(b)];
  });
}

void trimTagAggregates(QXTagAggregates* aggregates) {
  const auto used = static_cast<size_t>(aggregates->used);
  constexpr size_t kSlack = 256;
  if (aggregates->counters.size() > 4 * used + kSlack) {
    aggregates->counters.resize(used);
    aggregates->counters.shrink_to_fit();
    aggregates->texts.resize(used);
    aggregates->texts.shrink_to_fit();
    aggregates->denseIndex.resize(used);
    aggregates->denseIndex.shrink_to_fit();
  }
  if (static_cast<size_t>(aggregates->positionOf.capacity) > 8 * used + kSlack) qxIndexRelease(aggregates->positionOf);
}

namespace {

size_t textBytes(const char* text) { return text ? std::strlen(text) + 1 : 0; }

}  // namespace

size_t qxModelBTBytes(QXMonitorDataModel* model) {
  if (!model) return 0;
  size_t bytes = sizeof(QXMonitorDataModel);
  bytes += static_cast<size_t>(model->btCounters.capacity) * sizeof(*model->btCounters.slots);
  bytes += static_cast<size_t>(model->btCounters.count) * sizeof(QXBTMonitorDataCounters);
  bytes += sizeof(void*) * static_cast<size_t>(model->currentSizeOfBTSeqArray + model->currentSizeOfBTPerThreadArray);
  for (int b = 0; model->btTagSeqArray && b < model->currentSizeOfBTSeqArray; ++b)
    for (const BTTagSeqArray* e = model->btTagSeqArray[b]; e; e = e->next)
      bytes += sizeof(BTTagSeqArray) + textBytes(e->tagSeq);
  for (int b = 0; b < model->currentSizeOfBTPerThreadArray; ++b)
    for (const BTTagArray* e = resolvedList(model, b); e; e = e->next)
      bytes += sizeof(BTTagArray) + textBytes(e->key) + textBytes(e->tagField) + textBytes(e->resolvedValue);
  return bytes;
}

bool takeUnsentTagText(const char* tagText) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !tagText || !app->tagManager.tag_obj_map) return false;
  QXMutexGuard holding(app->tagManager.tag_obj_map_lock);
  auto* record = static_cast<UniqueTagRecord*>(search_hashmap(tagText, app->tagManager.tag_obj_map));
  if (!record || record->dumpTagValue != 0) return false;
  record->dumpTagValue = 1;
  return true;
}

void qxAddChildCpuTime(QXPerThreadData_t* state, int btID, long long cpuTime) {
  QXMonitorDataModel* model = btID < 0 ? nullptr : modelOf(state);
  if (!model || !model->lockForBT) return;
  qxStampModel(model);
  const int btIndex = qxBTDenseIndex(QXBTKeyText(btID).text, true);
  QXMutexGuard holding(model->lockForBT);
  // Once under the transaction's own sequence and once under the BT.
  updateChildCPUTime(tagSequenceRecord(state, btID, true), cpuTime);
  updateChildCPUTime(qxModelBTRecord(model, btIndex, true), cpuTime);
}

extern "C" QX_EXPORT void updateChildFPCpuTimeOfBT(qxBTHandle tlData, int btID, int duration, char category,
                                                   long long fpCPUTime) {
  (void)duration;
  (void)category;
  if (!tlData || !qxCurrentInstance()) return;
  QXStateHold hold(qxAcquireState(tlData));
  qxAddChildCpuTime(hold.state, btID, fpCPUTime);
}
