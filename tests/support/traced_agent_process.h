// The traced_agent program (tests/programs) run as a child process: one agent
// process of a host application, on a fresh home of its own, driven by lines.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_home.h"

namespace qxtest {

class TracedAgentProcess {
 public:
  using Ms = std::chrono::milliseconds;
  // Starts the program with `env` added to the environment (QXHOME is the process's own home).
  explicit TracedAgentProcess(const std::map<std::string, std::string>& env);
  // Closes its input (the program shuts the core down) and waits for it, bounded; then kills it.
  ~TracedAgentProcess();
  TracedAgentProcess(const TracedAgentProcess&) = delete;
  TracedAgentProcess& operator=(const TracedAgentProcess&) = delete;

  // True once the program said that instrumentation runs and its data connection is up.
  bool waitRunning(Ms timeout);
  // Traces `count` requests "/<name>" with `methods` method pairs each (with `callouts` 1, a database
  // and an HTTP callout inside the first; with 2, another database callout after them; with 3, an
  // exception of the first method reported between them); the ids of the transactions in order, or
  // none when the program gave no answer within `timeout`.
  std::vector<long long> trace(int count, const std::string& name, int methods, Ms timeout, int callouts = 0);
  // The correlation header each request of the last trace with callouts got for its HTTP callout, in order.
  const std::vector<std::string>& headers() const { return headers_; }
  // The exit status once it ended within `timeout` after its input was closed; -1 otherwise.
  int finish(Ms timeout);
  // The agent's trace log, for failure messages.
  std::string traceLog() const;

 private:
  bool readLine(std::string& line, Ms timeout);
  AgentHome home_;
  int pid_ = -1;
  int in_ = -1;   // the program's standard input
  int out_ = -1;  // its standard output
  std::string pending_;
  std::vector<std::string> headers_;
  int status_ = -1;
};

}  // namespace qxtest
