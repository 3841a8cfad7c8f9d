// The agent core every fuzz target runs against: one instance, no collector.
#pragma once

#include <cstdlib>

#include "qx_agent.h"

namespace qxfuzz {

// Starts the core in QXHOME when given, else in a fresh temporary folder; false when it did not start.
// `connect` as agent_init takes it (1 also makes the transaction states and starts the control thread).
inline bool startAgent(int connect = 0) {
  if (!std::getenv("QXHOME")) {
    static char dir[] = "/tmp/qx_fuzz_home_XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    setenv("QXHOME", dir, 1);
  }
  agent_init("fuzz", connect, "fuzz", "PHP", nullptr);
  return QXProxyInstance != nullptr;
}

}  // namespace qxfuzz
