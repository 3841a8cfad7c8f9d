// The common core of the backend and method monitors: calls counted per
// method-table id. Application threads count into their own transaction
// state's model under the kind lock; at each report the auto-sensor thread
// folds every registered model into one aggregate slot per id, writes a row
// per slot that has data and clears it.
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>

#include "QXDigestFeed.h"
#include "QXMonitorCommon.h"
#include "QXCallAggregateRecord.h"

struct methodPropProperties;
struct QXPerThreadData_t;

constexpr long long QX_CALL_UNSET_MIN = 2147483647LL;
// Room for a name in a monitor row once record separators are escaped.
constexpr int QX_CALL_NAME_ROOM = 8192;

// One counter record: a thread's record of an id or an aggregate slot.
struct QXCallCounters {
  long long cumCount;  // calls since the record was created; a report never clears it
  long long count;     // calls of the period
  long long errorCount;
  long long duration;
  long long minDuration;  // QX_CALL_UNSET_MIN while the period has no call
  long long maxDuration;
  methodPropProperties* mpp;  // aggregate slot: the bound record (kept, never freed)
  char dataExist;             // aggregate slot: a thread record was folded in since the last row
  // Percentile digests of the backend monitor (the method monitor keeps none).
  QXDigestFeed digestFeed;     // thread record: durations not yet in the aggregate's digests
  td_histogram_t* tdigest_key;  // aggregate slot: owned, made by the fold at its first value
  char tdigestDataExist;
  pqlb_cdigest_t* cdigest_key;  // aggregate slot: owned, reset by each set and kept
  char cdigestDataExist;
};

// The per-thread side of one monitor kind in QXMonitorDataModel.
struct QXCallKind {
  apr_thread_mutex_t* QXMonitorDataModel::*lock;
  void** QXMonitorDataModel::*array;
  int QXMonitorDataModel::*length;
  bool feedsDigests;  // each call's duration goes to the backend percentile digests
};
extern const QXCallKind kBackendCallKind;
extern const QXCallKind kMethodCallKind;

// Clears the period fields (cumCount, mpp stay).
void qxResetCallPeriod(QXCallCounters* c);
// cumCount 0 as well.
void qxInitCallCounters(QXCallCounters* c);
// Frees a thread's counter record with the digests it feeds.
void qxReleaseCallCounters(void* record);

// Makes the aggregate hold 128 slots when it has none and clears every slot's counts
// (bindings stay).
void qxCallAggregateSetUp(QXCallAggregate* agg);
// Binds `record` to the slot of its id, growing the array; false when it could not.
bool qxCallAggregateBind(QXCallAggregate* agg, methodPropProperties* record);

// Counts one call of `id` in the state's model under the kind lock; false when not counted.
bool qxCountCall(QXPerThreadData_t* state, const QXCallKind& kind, int id, long long duration, bool error);

// Writes one row of a slot: (buffer, pending length, slot, id, name).
using QXCallRowWriter = void (*)(char* buff, int* len, QXCallCounters* slot, int id, methodPropProperties* record);
// Folds every model into the aggregate and writes a row for each bound slot with data.
// False when no model is registered (nothing written).
bool qxFoldAndWriteCalls(QXCallAggregate* agg, const QXCallKind& kind, char* buff, int* len, QXCallRowWriter row);

// Per-second rate; 0 for an interval below one second.
double qxPerSecond(long long count, int seconds);
double qxAverage(long long sum, long long count);

struct QXReportAppender;
// The fields records 75 and 61 begin with: "<record>,<prefix id><id>:<prefix><name>|<cumulative
// count> <rate> <average>", the name with its record separators escaped.
void qxWriteCallRowHead(QXReportAppender& out, int record, const char* prefixID, const char* prefix, int id,
                        const char* name, const QXCallCounters& c, int seconds);

// The name prefix (tier, server and application, each followed by the vector
// separator) and the id prefix ("tier id|app id|") of the monitor rows.
void qxFormatVectorPrefixes(char* prefix, int prefixSize, char* prefixID, int prefixIDSize);
