// The exception monitor: exceptions of the classes named in the exception
// monitor file are counted per class into the transaction state's own model;
// each report interval the auto-sensor thread folds all models and writes
// record 63 per class and one "OverAll" record.
#pragma once

#include <atomic>
#include <string_view>

#include "bt/QXBTMonitor.h"
#include "QXExceptionMonitorRecord.h"

struct QXPerThreadData_t;
struct QXProxyInstance_t;

// A per-thread counter record, and an aggregate slot.
struct QXExceptionMonitorDataCounters {
  int count;     // in the current period
  int cumCount;  // since the record was made
  const void* expData;  // aggregate slot: the monitored class bound to it, or null
  char dataExist;
};

// Creates the instance's monitored-class map and aggregate; called once when the instance is set up.
void qxCreateExceptionMonitor(QXProxyInstance_t* app);
void QXExceptionMonitorInit();
void createVectorPrefixException(QXExceptionMonitor_t* monitor);
// The map's lock (nested).
void getExcepMonHashMapLock();
void releaseExcepMonHashMapLock();

// Counts one exception of a monitored class; 1 when counted.
char updateCounterAndDurationForException(QXPerThreadData_t* qxTD, const char* exceptionClassName);
// The same for an exception of `app` that happened at `nowMs` (milliseconds, as my_gettimeofday gives
// them), with its whole class name.
char qxCountMonitoredException(QXProxyInstance_t* app, QXPerThreadData_t* qxTD, std::string_view exceptionClassName,
                               long long nowMs);
void resetQXExceptionMonitorDataCounters(QXExceptionMonitorDataCounters* c);
void initQXExceptionMonitorDataCounters(QXExceptionMonitorDataCounters* c);
void updateExceptionDataCountersForAggregate(QXExceptionMonitorDataCounters* target,
                                             QXExceptionMonitorDataCounters* source);
// The report of one interval, appended to `buff` (65,536 bytes) at *len. 1 when records were written.
char generateAndDumpExceptionMonitoringRecord(char* buff, int* len);
void dump63RecordForEveryMethod(char* buff, int* len, const QXExceptionMonitorDataCounters* c, int id,
                                const char* name);

// The exception monitor file: "display name|class name|..." per line. During a modify command the
// file replaces the monitored classes, at a start it adds to them. Null: the monitor is switched off.
void parseExceptionMonFile(const char* buffer);
// The id of a monitored class, or -1 when it is not monitored.
int qxMonitoredExceptionId(const char* className);
