// An agent core started in the test process with its control thread talking
// to collectors on loopback that the test owns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/agent_fixture.h"
#include "support/scoped_env.h"

namespace qxtest {

// Cuts the control channel's waits for hosts to a few milliseconds through
// the internal seams: the receive loop's poll, the retry interval, the
// registration reply's time limit.
void useShortControlWaits(int pollMs = 20, long long retryIntervalUs = 50000, int replyWaitMs = 1000);

// Settings-file text naming collectors on loopback over raw TCP (or the
// transport named): the first port is the primary, the others the backups, in order.
std::string settingsForCollectors(const std::vector<int>& ports, const std::string& transport = "TCP");

// Frees the statements of the current instance's statement table, as the end of a run does.
void releaseStatementTable();

class ConnectedAgent {
 public:
  // One collector, named by the environment.
  explicit ConnectedAgent(int port, const std::string& agentType = "PHP");
  // The same with the agent's protocol list ("WS:<port>", "WSS:<port>,TCP:<port>" ...). A list that
  // offers WSS makes the agent trust the test CA of testCertificates().
  ConnectedAgent(int port, const std::string& agentType, const std::string& protocols);
  // Collectors named by the settings file (the environment names none).
  explicit ConnectedAgent(const std::vector<int>& ports, const std::string& agentType = "PHP",
                          const std::string& transport = "TCP");
  // Shuts the agent down and waits (bounded) for the control and data threads to end.
  ~ConnectedAgent();
  // The same before the end of the test: what the control thread wrote can be read
  // without racing it once this returns true (false: a thread is still running).
  bool stop();
  ConnectedAgent(const ConnectedAgent&) = delete;
  ConnectedAgent& operator=(const ConnectedAgent&) = delete;

  StartedAgent& agent() { return *agent_; }
  std::string traceText() const { return agent_->traceText(); }

 private:
  int traceLevelBefore_;  // the start level the agent raised, given back at the end
  ScopedEnv env_;
  std::unique_ptr<StartedAgent> agent_;
};

}  // namespace qxtest
