// A transaction state of a test's own, outside the slot pool, with a model
// filed in the registry; the model leaves the registry and is released with it.
#pragma once

#include <memory>

#include "flowpath/QXPerThreadData.h"

struct BTObject;

namespace qxtest {

struct MonitorTestState {
  std::unique_ptr<QXPerThreadData_t> s;
  explicit MonitorTestState(long long threadId);
  ~MonitorTestState();
  // Counts one finished transaction of the BT.
  void end(BTObject* bt, int category, long long duration, long long cpu = 0, long long sync = 0,
           long long wait = 0, long long queue = 0);
};

}  // namespace qxtest
