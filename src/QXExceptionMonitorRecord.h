// The exception monitor settings of an instance, as the instance record holds them.
#pragma once

#include <atomic>

#include "bt/QXBTMonitorRecord.h"

struct QXExceptionMonitor_t {
  char vectorPrefix[QX_VECTOR_PREFIX_SIZE];
  char vectorPrefixID[QX_VECTOR_PREFIX_ID_SIZE];
  std::atomic<char> isExceptionMonitorOn;
  int numberOfThreads;
  // The monitored classes with their ids and the aggregate slots; made with the instance.
  struct QXExceptionMonitorState* state;
};
