// A started agent for benchmarks: a running test run, a large data pool and
// a background sender that hands sent chunks back, as the data thread does.
#pragma once

#include <atomic>
#include <thread>

#include "support/agent_fixture.h"

namespace qxtest {

class BenchAgent {
 public:
  // The process-wide agent, started on first use.
  static BenchAgent& get();
  // Records dropped by the pool so far.
  long long dropped() const;

 private:
  BenchAgent();
  StartedAgent agent_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

}  // namespace qxtest
