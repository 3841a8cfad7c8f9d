// One transaction state (flowpath). Its address is the host's BT handle.
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>
#include <cstdint>

struct QXPerThreadData_t {
  // Pool links and identity.
  QXPerThreadData_t* free_next;
  QXPerThreadData_t* free_prev;
  QXPerThreadData_t* busy_next;
  QXPerThreadData_t* busy_prev;
  int tlsIdx;
  int tlThreadId;
  std::atomic<int> isTlsSlotInUse;
  apr_thread_mutex_t* sequenceBlobLock;
  apr_thread_mutex_t* updateBTLock;

  // Flowpath identity.
  long long flowpathInstance;
  long long firstFlowpathInstance;
  long long prevFlowpathInstance;
  long long qxSessionId;
  long long trvSID;
  long long QXPageID;

  char tlIsFPCaptured;  // non-zero when the flowpath is captured
};
