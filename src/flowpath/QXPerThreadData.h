// One transaction state (flowpath) and its reset. States live in blocks of
// 64 made by the pool and are reused transaction after transaction; the host's
// BT handle names one of them.
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "qx_span.h"
#include "qxlb_owner_lock.h"

struct BTObject;
struct QXMonitorDataModel;
struct node_t;

constexpr int QX_SEQ_BLOB_SIZE = 16384;
constexpr int QX_MAX_METHOD_IDS = 8192;
constexpr int QX_MAX_OPEN_METHODS = 256;

// Database call state of a transaction.
struct sqlProp {
  int DBCallDepth;
  long long sqlId;
  long long startTime;
  long long backendId;
  char* DBQueryParam;  // owned
};

// Timing record of one open method entry, keyed by the method id and its entry count.
struct QXMData_t {
  int methodId;
  int entryCount;
  long long startTime;  // wall-clock ms
  long long mCPUTime;   // thread CPU time, ns
};

// The open entries of one transaction: a fixed table, so that a method call allocates nothing.
struct QXMDataTable_t {
  int count;
  QXMData_t rec[QX_MAX_OPEN_METHODS];
};

// Transaction hot-spot entry of one state.
struct TLSDataStruct {
  struct QXPerThreadData_t* Tlsdata;
  int64_t threadId;
  uint64_t timestamp;
};

// The hot-spot table: one entry per state index, in rows of 64 (one row per
// block of states). Rows are made once and never move, so a state's entry can
// be cleared without the pool lock while other blocks are being made.
constexpr int QX_HOTSPOT_ROW_SIZE = 64;
constexpr int QX_HOTSPOT_MAX_ROWS = 4096;
struct TLSDataTable {
  std::atomic<TLSDataStruct*> rows[QX_HOTSPOT_MAX_ROWS];
};

// The entry of state index `idx`, or null when the table has no row for it.
TLSDataStruct* hotspotEntry(TLSDataTable* table, long long idx);

// The last callout backend a transaction named: a callout that ends with the same backend text under the
// same naming rules and method-table version takes that backend again without naming it anew.
struct QXBackendMemo {
  const void* callout;  // the callout's method record; null: nothing noted
  uint64_t rulesGeneration;  // of the naming rules the backend was named under
  const void* version;
  void* backend;  // the backend's method record
  int rawLength;
  char raw[256];
  char escaped[1024];
};

// On a cache line of its own: the states of a block sit side by side and each may be worked on by
// another thread, so the last fields of one must not share a line with the first of the next.
struct alignas(64) QXPerThreadData_t {
  char tlIsFPCaptured;
  char tlIsBTExcluded;
  char tlIsForceDump;
  char* prevTierSeq;  // owned
  char tlCorrelationIdHeader[1024];
  char sequenceBlob[QX_SEQ_BLOB_SIZE];
  char tlIsFPHeaderDumped;
  signed char tlCategory;  // an excluded transaction holds 157, which reads -99
  char tlURL[512];
  char tlURLParameters[512];
  int tlStatusCode;
  int tlServiceMethodDepth;
  int sequenceBlobLen;
  int tlNonServiceMethodCount;
  int httpCallOutDepth;
  char flowpathInstanceStr[32];
  long long flowpathInstance;
  long long tlsIdx;
  long long seqNum;
  long long tlTestRunNumber;
  long long tlFlowPathTimeStampInMS;  // ms since the collector's epoch base
  long long tlThreadId;               // serial number given by the pool; the thread field of records
  long long tlFpCPUTime;
  long long tlDuration;
  long long firstFlowpathInstance;
  long long prevFlowpathInstance;
  char* tierCallOutHeader;  // owned
  int tierCallOutHeaderLen;
  long long tierCallOutSeqNum;
  BTObject* tlBTObj;
  sqlProp tlSQLObj;
  QXMonitorDataModel* tlMonitorDataModel;
  node_t* hasMapNodePtr;  // method-table version this transaction holds
  QXPerThreadData_t* free_next;
  QXPerThreadData_t* free_prev;
  QXPerThreadData_t* busy_next;
  QXPerThreadData_t* busy_prev;
  char setEndFPFlag;
  long long qxSessionId;
  long long prev_fp_start_time;
  int instrumented;
  int btCategory;
  int exceptionCount;
  int totalFpcount;
  int tierID;
  int qxAppServerID;
  int appID;
  int tlFlowpathType;
  long long trvSID;
  long long QXPageID;
  long long last_fptimestamp_from_cookie;
  long long agentThreadID;
  long long syncTime;
  long long waitTime;
  long long qTimeInMS;
  int debugModeLen;
  char debugModeBuf[128];
  int bitFlags;
  QXOwnerLock sequenceBlobLock;  // the blob, its length and the sequence numbers written into it
  apr_thread_mutex_t* updateBTLock;
  char* excepMessage;  // owned, as the five below
  char* excepClassName;
  char* throwingCName;
  char* throwingMName;
  char* exceptionBackendName;
  char* exceptionStackTrace;
  long long fpStartTimeforReset;  // µs since the Unix epoch
  int methodEntryExitCounter[QX_MAX_METHOD_IDS];
  int OTL_version;
  int OTL_traceflag;
  char* OTL_traceID;   // owned
  char* OTL_parentID;  // owned
  char trans_span_id[32];
  char callout_span_id[32];
  char* OTL_tracestate;  // owned
  // Tracestates replaced during the transaction: the host may hold them until it ends.
  std::vector<char*> retiredTracestates;
  Span_Callouts_Fields spanFields;  // the current callout's span
  int tracerequest;
  QXMDataTable_t sdkAgentHash;  // timing records of open method entries
  std::atomic<char> inUse;      // 1 on a busy list, 0 on a free list
  // The thread cache whose busy list holds the state while it is busy; null: the pool's busy list.
  std::atomic<struct QXStateCache*> cache;

  // Handle validity: a handle carries the generation of its state, which rises
  // each time the state goes back to the pool, so an old handle stays stale
  // after the state serves another transaction.
  std::atomic<uint32_t> useGeneration;
  std::atomic<int> apiUsers;     // API calls working on the state at this moment
  // The data pool's run when the transaction began: what its holders write belongs to that run only.
  uint32_t takenInPoolRun;
  std::atomic<char> reclaimed;   // the test-stop reclaim has taken the state
  // Set by whichever ends the transaction first, its end or the test-stop reclaim: only that one writes
  // its end record. Cleared when the state is taken for a transaction.
  std::atomic<char> endClaimed;
  // Filed in the flowpath-id map (changed under the lock of its shard, fpiShard, with fpiNext, its link
  // there, and fpiApp, the instance it is filed for).
  std::atomic<char> fpiRegistered;
  int fpiShard;
  QXPerThreadData_t* fpiNext;
  struct QXProxyInstance_t* fpiApp;
  std::atomic<char> threadKeyRegistered;  // filed in qxTDHashMap; changed under its lock
  int openEntryCount;            // sum of methodEntryExitCounter
  QXBackendMemo backendMemo;
};

// True for the one caller that ends the state's transaction: its end or the test-stop reclaim, whichever
// comes first (the two may race when a stop lands while the transaction ends).
inline bool qxClaimTransactionEnd(QXPerThreadData_t* s) {
  return s->endClaimed.exchange(1, std::memory_order_acq_rel) == 0;
}

// Brings the state back to holding no transaction: frees what the transaction
// owned and clears every per-transaction field. A null state is ignored; a
// non-null hot-spot table gets the state's entry cleared.
void resetAllThreadLocals(QXPerThreadData_t* qxTD, TLSDataTable* tlsdatastruct);
// Forgets the timing records of the state's open entries (CreateMdata).
void FreeMData(QXPerThreadData_t* qxTD);
// In proxy-client mode detaches the state from its monitor counters.
void resetMonitorDataModel(QXPerThreadData_t* qxTD);
