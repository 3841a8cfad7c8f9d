// The method monitor settings of an instance, as the instance record holds them.
#pragma once

#include <atomic>

#include "QXCallAggregateRecord.h"

constexpr int QX_METHOD_VECTOR_PREFIX_SIZE = 1024;
constexpr int QX_METHOD_VECTOR_PREFIX_ID_SIZE = 64;

using QXMethodMonitorDataCounters = QXCallCounters;

struct QXMethodMonitor_t {
  QXCallAggregate aggMethodData;  // slot index = method id
  char vectorPrefix[QX_METHOD_VECTOR_PREFIX_SIZE];
  char vectorPrefixID[QX_METHOD_VECTOR_PREFIX_ID_SIZE];
  int currentReportingCount;
  std::atomic<char> isMethodMonitorOn;
  int methodMonitorTraceLevel;
  int methodMonitorErrorLevel;
  char sendReSetEventOnAggDataConn;
  int maxMethodCount;
  int numberOfThreads;
  char doNotDisacrdAnyTransaction;  // the character '1' or '0'; read by nothing
};
