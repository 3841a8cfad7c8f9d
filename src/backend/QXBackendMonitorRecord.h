// The backend monitor settings of an instance, as the instance record holds them.
#pragma once

#include <atomic>

#include "QXCallAggregateRecord.h"

constexpr int QX_BACKEND_VECTOR_PREFIX_SIZE = 1024;
constexpr int QX_BACKEND_VECTOR_PREFIX_ID_SIZE = 64;

using QXBackendMonitorDataCounters = QXCallCounters;

struct QXBackendMonitor_t {
  int maxIPCount;
  int backendIDCounter;
  std::atomic<char> isBackendMonitorOn;
  int qxBackendMonTraceLevel;
  int numberOfThreads;
  char vectorPrefix[QX_BACKEND_VECTOR_PREFIX_SIZE];
  char vectorPrefixID[QX_BACKEND_VECTOR_PREFIX_ID_SIZE];
  QXCallAggregate aggIPData;  // slot index = backend id
};
