// The BT monitor settings of an instance, as the instance record holds them.
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>

struct QXBTMonitorDataCounters;

constexpr int QX_VECTOR_PREFIX_SIZE = 1024;
constexpr int QX_VECTOR_PREFIX_ID_SIZE = 64;

struct QXBTMonitor_t {
  int aggDataArraySize;
  QXBTMonitorDataCounters* aggBTDataArr;  // entry 0 all transactions, entry b the BT of id b
  int currentSizeOfBTTagArray;
  char vectorPrefix[QX_VECTOR_PREFIX_SIZE];
  char vectorPrefixID[QX_VECTOR_PREFIX_ID_SIZE];
  int currentReportingCount;
  std::atomic<char> isBTMonitorOn;
  int btMonitorErrorLevel;
  int maxBTCount;
  int numberOfThreads;
  std::atomic<char> doNotDisacrdAnyTransaction;
  std::atomic<struct QXTagDefinitions*> btTagDefinitions;  // the tag definitions in force (bt/QXBTTags.h)
  apr_thread_mutex_t* btGlobalTag_lock;
  struct QXBTReportScratch* reportScratch;  // the report's buffers, kept for the next report
};
