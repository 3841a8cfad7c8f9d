// Percentile-digest settings of BTs and backends, the keywords that change
// them, the partial set written when they change during a run, and the
// schedule of full sets that the auto-sensor thread runs.
//
// The settings live in the instance record: the control thread writes them,
// the auto-sensor thread and the host threads (the mode and the t-digest
// settings, when a transaction's duration is buffered) read them.
#pragma once

#include <atomic>

#include "QXDigestSettingsRecord.h"

constexpr int QX_DIGEST_MODE_TDIGEST = 1;
constexpr int QX_DIGEST_MODE_CDIGEST = 2;
// The keyword's compression times K, the t-digest's compression, is held to this
// (600,010 slots); above it one digest could take a gigabyte.
constexpr double QX_DIGEST_MAX_COMPRESSION = 100000.0;

// What the records of one kind are written with: its settings and its monitor's prefixes.
struct QXDigestRecordSource {
  const QXDigestSettings_t* settings;
  const char* prefixID;
  const char* prefix;
};
struct QXProxyInstance_t;
struct methodPropProperties;
QXDigestRecordSource qxBTDigestRecords(const QXProxyInstance_t* app);
QXDigestRecordSource qxIPDigestRecords(const QXProxyInstance_t* app);
// A backend's name in its records: an HTTP backend's name before escaping, else its record name.
const char* qxDigestBackendName(const methodPropProperties* mpp);
struct QXCallCounters;
// The backend aggregate slot of `backendID` while a backend is bound to it, else null.
// The caller holds controlThreadTmpLock.
QXCallCounters* qxBoundBackendSlot(QXProxyInstance_t* app, int backendID);

void QXDigestPercentileInit();

// Keywords tDigestPercentileBT / tDigestPercentileIP: up to seven fields
// "mode%20period%20serialization%20compression%20K%20groupId%20graphId".
void setDigestPercentileBT(const char* value, const char* keyword, int kwIdx);
void setDigestPercentileIP(const char* value, const char* keyword, int kwIdx);

// Writes a set at once and restarts the period (control thread).
void generateAndDumpPartialDigestBTRecords();
void generateAndDumpPartialDigestIPRecords();

// Auto-sensor thread: the periods start when it enters its reporting loop;
// after each tick's monitor records the sets that are due are written.
void startDigestPeriods(long long now);
void writeDueDigestSets(long long now);

