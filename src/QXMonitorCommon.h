// The monitor data model of each transaction state and the registry of
// models. Application threads count into their own state's model under the
// model's kind lock; the auto-sensor thread walks the registry and folds the
// models into the monitors' aggregates.
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>

#include "bt/QXIndexTable.h"
#include "qxcore.h"

struct QXPerThreadData_t;
struct QXBTMonitorDataCounters;

// One tag sequence of a BT, as sent in record 112.
struct BTTagSeqArray {
  char* tagSeq;
  int tagId;
  long long flowpathInstance;
  BTTagSeqArray* next;
};

constexpr int QX_MONITOR_ARRAY_INITIAL_SIZE = 128;

// The monitor counters of one transaction state.
struct QXMonitorDataModel {
  int currentSizeOfBackendArray;
  int currentSizeOfMethodArray;
  int currentSizeOfExcepMonArray;
  int currentSizeOfBTSeqArray;
  int currentSizeOfBTPerThreadArray;
  std::atomic<long long> lastUpdateTimeStamp;  // ms; stamped by every state that counts into the model
  apr_thread_mutex_t* lockForBT;
  apr_thread_mutex_t* lockForMM;
  apr_thread_mutex_t* lockForIP;
  apr_thread_mutex_t* lockForEM;
  // The BT counter records by dense counter index: only the indices this state counted, so that
  // a state's counters follow what its own transactions carried, not how many BT and tag-sequence
  // keys all transactions together have made.
  QXIndexTable<QXBTMonitorDataCounters*> btCounters;
  void** btPerThreadArray;                 // per BT id, the resolved tags of the state's transactions
  BTTagSeqArray** btTagSeqArray;           // per BT id, the tag sequences of the state's transactions
  void** mmDataArray;
  void** ipmDataArray;
  void** excepDataArray;
  long long threadKey;  // its key in the model registry: the state's thread id
  // The dense counter index of the last BT the model counted, so that a BT counted again finds its record
  // without the instance's index map; valid while the map's epoch is the one noted. Guarded by lockForBT.
  int lastBTId;
  int lastBTIndexPlusOne;  // 0: none noted
  unsigned lastBTIndexEpoch;
};

// How a model releases the records the monitors keep in it: a method or backend record, a BT
// record, and the state's resolved BT tags. Start-up registers the monitors' releases; until then
// such records are only dropped from the model, not freed.
struct QXMonitorReleases {
  void (*callCounters)(void* record);
  void (*btCounters)(QXBTMonitorDataCounters* record);
  void (*btTags)(QXMonitorDataModel* model);
};
// The table lives as long as the process.
void qxSetMonitorReleases(const QXMonitorReleases* releases);

void initThreadBasedModelMap();
// Gives the state a new model and files it under its thread id.
void initQXMonitorDataModel(QXPerThreadData_t* state);
// Attaches the model filed under the state's thread id (proxy mode: a new one
// when none is filed). 1 when the state has a model afterwards.
int checkAndInitMonitorDataModel(QXPerThreadData_t* state);
// Grows `*array` so that index `id` fits; returns the new length (the old one
// when growing fails, 0 for a negative id).
int handleSizeDataArr(void** array, int oldLength, int id, int sizeOfStruct);
// Stamps the model's last update with the current time.
void qxStampModel(QXMonitorDataModel* model);
// Stamps it with `nowMs`, a reading of the same clock the caller has already taken.
void qxStampModelAt(QXMonitorDataModel* model, long long nowMs);
// Drops every counter record of the model, keeping the model filed.
void resetMonitorCounters(QXMonitorDataModel* model);
// Caller holds controlThreadTmpLock.
void free_threadBasedModelMap();
// destroyQXMonitorDataModel and initLock are exported: declared in qxcore.h.
// Calls fn for every filed model. Holds controlThreadTmpLock throughout.
void forEachMonitorDataModel(void (*fn)(QXMonitorDataModel* model, void* ctx), void* ctx);
// Number of filed models.
int monitorDataModelCount();

// End-of-transaction update of the BT counters (BT monitor); 1 when counted.
char updateCounterAndDurationForBT(QXPerThreadData_t* state);
// The BT monitor's switch to send every transaction, captured or not.
bool keepsEveryTransaction();
