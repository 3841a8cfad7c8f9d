// The BT monitor: every finished transaction is counted per BT into the
// transaction state's own model; each report interval the auto-sensor thread
// folds all models into one aggregate per BT and writes record 74 per BT and
// one for all transactions.
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>

#include "bt/QXBTMonitorDataCounters.h"
#include "bt/QXBTMonitorRecord.h"

struct QXPerThreadData_t;
struct QXMonitorDataModel;

constexpr int QX_BT_MONITOR_RECORD = 74;
// The largest aggregate array the keyword BTAggDataArraySize may ask for (about 20 MB of counters).
constexpr int QX_BT_AGG_ARRAY_KEYWORD_MAX = 1 << 16;

// The key of a BT in the map of dense counter indices.
struct QXBTKeyText {
  char text[16];
  explicit QXBTKeyText(int btId);
};
// The dense counter index of a key ("<bt id>", or "<bt id>-<tag id>" for a BT and tag sequence),
// or -1. With `add`, a missing key gets the next index. `entriesBefore` receives the number of
// entries before any addition.
int qxBTDenseIndex(const char* key, bool add, int* entriesBefore = nullptr);
// The model's counter record at a dense index, made (zeroed and initialised) when `create` is set and
// it is absent; null when it is absent or memory is short. Its unique_id is the index. Lock held.
QXBTMonitorDataCounters* qxModelBTRecord(QXMonitorDataModel* model, int index, bool create);
// The number of counter records the model holds. Lock held.
int qxModelBTRecordCount(const QXMonitorDataModel* model);

void QXBTMonitorInit();
void createVectorPrefix(QXBTMonitor_t* monitor);
// Makes room for the BT's aggregate entry and binds the BT to it; the entry's digests are released
// unless this BT was bound to it already.
void checkAndIncrementAggrBTDataArray(BTObject* bt);
void updatePropertiesOfBT(QXPerThreadData_t* state, int btID);
void updateBTDataCounters(QXPerThreadData_t* state);
void updateeachbtrecord(QXPerThreadData_t* state, QXBTMonitorDataCounters* record);
// The report of one interval, appended to `buff` (65,536 bytes) at *len. 1 when rows were written.
char generateAndDumpBTMonitoringRecord(char* buff, int* len);
void dump74RecordForEveryBT(char* buff, int* len, int bufLen, QXBTMonitorDataCounters* counterObj, int btID,
                            const char* btName);
// Empties the map of dense counter indices, releasing its keys and values.
void Free_BT_Tag_Map();
// Empties the tag map ("<name>=<value>" -> tag record).
void Free_Tag_Map();
// Releases, in every model, the BT's counter record, its tag-sequence records and lists and its
// resolved tags. The aggregate entry keeps its binding and digests; it gets no row until the BT is
// counted again. FreeSingleBT (exported, qxcore.h) also releases the BT's tag definitions first.
void freebtallinstances(int btid);
// No aggregate entry refers to a BT any more: the next run binds its own BTs. The report's buffers
// go with the run.
void unbindAggregateBTs();

// Keyword parsers of the BT monitor.
void parseBTMonitorKeyword(const char* value, const char* keyword, int kwIdx);
void parseMaxBTCount(const char* value, const char* keyword, int kwIdx);
void parseDoNotDiscardVal(const char* value, const char* keyword, int kwIdx);
void parseBTMonitorErrorLevel(const char* value, const char* keyword, int kwIdx);
void parseBTAggDataArraySize(const char* value, const char* keyword, int kwIdx);
