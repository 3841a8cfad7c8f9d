// An agent whose BT registry is built as a start-instrumentation command
// builds it, with a running test run and the records of the data pool captured.
#pragma once

#include <apr_thread_mutex.h>

#include <string>
#include <vector>

#include "support/agent_fixture.h"
#include "support/data_records.h"

namespace qxtest {

// Releases the blocks of the BT tag map that the run-time reset would release,
// before the pool that holds the map goes away.
void releaseBTTagMap();

struct BTRegistry {
  StartedAgent agent;
  DataRecordCapture records;
  apr_thread_mutex_t* updateBTLock = nullptr;  // the lock of one transaction state

  BTRegistry();
  ~BTRegistry();

  // Applies a kind-1 rule line as the global rule.
  void useGlobalRule(const std::string& line);
  // The record 7 lines written so far.
  std::vector<std::string> btRecords() const { return records.recordsOf(7); }
};

}  // namespace qxtest
