// One counter record of the BT monitor and the operations on it.
#pragma once

#include <climits>

#include "QXDigestFeed.h"

struct BTObject;
struct td_histogram_t;
struct pqlb_cdigest_t;

constexpr long long QX_UNSET_INT_MIN = INT_MAX;     // a minimum never set (durations and times)
constexpr long long QX_UNSET_LONG_MIN = LLONG_MAX;  // a minimum never set (CPU time)
constexpr double QX_UNSET_MIN_PRINTED = 500000.0;

struct QXBTMonitorDataCounters {
  int count;
  long long duration;
  long long minDuration;
  long long maxDuration;
  long long cpuTime;
  long long minCpuTime;
  long long maxCpuTime;
  int normalCount;
  long long normalDuration;
  long long minNormalDuration;
  long long maxNormalDuration;
  int slowCount;
  long long slowDuration;
  long long minSlowDuration;
  long long maxSlowDuration;
  int verySlowCount;
  long long verySlowDuration;
  long long minVerySlowDuration;
  long long maxVerySlowDuration;
  int errorCount;
  long long errorDuration;
  long long minErrorDuration;
  long long maxErrorDuration;
  int waitCount;
  long long cumWaitTime;
  long long minWaitTime;
  long long maxWaitTime;
  int syncCount;
  long long cumSyncTime;
  long long minSyncTime;
  long long maxSyncTime;
  int queueCount;
  long long minQueueTime;
  long long maxQueueTime;
  long long cumQueueTime;
  BTObject* tlBTObj;
  char dataExist;
  td_histogram_t* tdigest_key;
  char tdigestDataExist;
  pqlb_cdigest_t* cdigest_key;
  char cdigestDataExist;
  char* tagName;
  int unique_id;
  int btId;
  QXDigestFeed digestFeed;  // durations of this record not yet in the aggregate's digests
};

// Flowpath categories counted by the BT monitor.
constexpr int QX_CATEGORY_NORMAL = 10;
constexpr int QX_CATEGORY_SLOW = 11;
constexpr int QX_CATEGORY_VERY_SLOW = 12;
constexpr int QX_CATEGORY_ERROR = 13;
constexpr int QX_CATEGORY_UNCATEGORISED = 15;

void initQXBTMonitorDataCounters(QXBTMonitorDataCounters* c);
void initOnStartInstrumentation(QXBTMonitorDataCounters* c);
void updateGenericCounterForFP(QXBTMonitorDataCounters* c, long long duration, long long cpuTime, long long syncTime,
                               long long waitTime, long long queueTime);
void updateCounterForNormal(QXBTMonitorDataCounters* c, long long duration);
void updateCounterForSlow(QXBTMonitorDataCounters* c, long long duration);
void updateCounterForVerySlow(QXBTMonitorDataCounters* c, long long duration);
void updateCounterForError(QXBTMonitorDataCounters* c, long long duration);
// Counts one transaction of `category` (generic part and category part); false
// for a category that is not counted.
bool updateCountersForCategory(QXBTMonitorDataCounters* c, int category, long long duration, long long cpuTime,
                               long long syncTime, long long waitTime, long long queueTime);
// Folds `source` into `aggregate` and re-initialises `source`.
void updateBTDataCountersForAggregate(QXBTMonitorDataCounters* aggregate, QXBTMonitorDataCounters* source);
double checkAndGetIntMinValue(long long value);
// Releases a record and the digests it holds.
void releaseBTCounterRecord(QXBTMonitorDataCounters* c);
// Releases the digests of an aggregate entry and clears their flags.
void releaseAggregateDigests(QXBTMonitorDataCounters* c);
double checkAndGetLongMinValue(long long value);
