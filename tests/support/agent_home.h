// A fresh agent home directory for one test, removed afterwards.
#pragma once

#include <string>
#include <vector>

namespace qxtest {

class AgentHome {
 public:
  explicit AgentHome(const std::string& agentType = "");
  ~AgentHome();
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const std::string& root() const { return root_; }
  // The agent's own folder: root, or root/agentType.
  std::string agentDir() const;
  std::string logsDir() const { return agentDir() + "/logs"; }
  void writeFile(const std::string& relative, const std::string& content) const;
  // Points QXHOME at this home.
  void exportHome() const;

 private:
  std::string root_;
  std::string agentType_;
};

std::string readFile(const std::string& path);
std::vector<std::string> listDir(const std::string& dir);
// Files of `dir` whose names start with `prefix`.
std::vector<std::string> filesWithPrefix(const std::string& dir, const std::string& prefix);
std::vector<std::string> splitLines(const std::string& text);

}  // namespace qxtest
