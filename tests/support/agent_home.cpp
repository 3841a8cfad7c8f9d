#include "support/agent_home.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qxtest {

AgentHome::AgentHome(const std::string& agentType) : agentType_(agentType) {
  char tmpl[] = "/tmp/qxhome-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  if (!agentType_.empty()) std::filesystem::create_directories(agentDir());
}

AgentHome::~AgentHome() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string AgentHome::agentDir() const { return agentType_.empty() ? root_ : root_ + "/" + agentType_; }

void AgentHome::writeFile(const std::string& relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(agentDir()) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void AgentHome::exportHome() const { setenv("QXHOME", root_.c_str(), 1); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> filesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& n : listDir(dir))
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace qxtest
