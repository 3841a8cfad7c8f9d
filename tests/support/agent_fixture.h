// Starting the agent core inside a test process.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "support/agent_home.h"
#include "support/wait_bound.h"

struct QXBCISetting_t;
struct QXProxyInstance_t;

namespace qxtest {

// The current instance record, and its agent settings, as the tests read them.
QXProxyInstance_t& A();
QXProxyInstance_t& app();
QXBCISetting_t& bci();

// Starts the core through agent_init with a fresh home; connect = 0 starts no threads.
struct StartedAgent {
  AgentHome home;
  explicit StartedAgent(const std::string& agentType = "PHP", int connect = 0, const char* pool = "pool1",
                        const char* process = "proc1", const std::string& version = "");
  // `prepare` fills the home (settings files, ...) before the core starts.
  StartedAgent(const std::function<void(const AgentHome&)>& prepare, const std::string& agentType, int connect);
  // Releases the static tag lists and the tag maps, whose records only the lists' and maps' tables hold.
  ~StartedAgent();
  // Shuts the core down and waits until its control, data and auto-sensor threads have ended, so
  // that none of them is still opening a connection when the test's process exits.
  bool shutDown();
  // Path of the current trace file ("_0" or "_1").
  std::string traceFile(int index = 0) const;
  std::string traceText(int index = 0) const;
};

// Polls `condition` until it holds or `timeout` has passed.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWait);

// Keeps the instance record and start-up names of the current start reachable: a test that calls
// agent_init again itself calls this first (StartedAgent does it on its own).
void keepEarlierStart();

// Lets the configuration turn proxy-client mode on while it lives (it is on by default).
struct ProxyClientModeOn {
  ProxyClientModeOn();
  ~ProxyClientModeOn();
};
// Switches proxy-client mode off while it lives: a configured mode is refused.
struct ProxyClientModeOff {
  ProxyClientModeOff();
  ~ProxyClientModeOff();
};

// Trace-log lines of the text (the header, the build line, then one per trace line).
std::vector<std::string> traceLines(const std::string& text);

}  // namespace qxtest
