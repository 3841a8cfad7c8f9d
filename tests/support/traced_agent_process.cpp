#include "support/traced_agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/collector_run.h"
#include "support/wait_bound.h"

extern char** environ;

namespace qxtest {

namespace {

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env, const std::string& home) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    std::string name = v.substr(0, v.find('='));
    if (name != "QXHOME" && !env.count(name)) vars.push_back(v);
  }
  vars.push_back("QXHOME=" + home);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  return vars;
}

}  // namespace

TracedAgentProcess::TracedAgentProcess(const std::map<std::string, std::string>& env) : home_("PHP") {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return;
  }
  std::vector<std::string> vars = environmentWith(env, home_.root());
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string bin = QX_TRACED_AGENT_BIN;
  char* argv[] = {bin.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  std::string err = home_.root() + "/stderr.txt";
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
}

TracedAgentProcess::~TracedAgentProcess() {
  if (finish(kWait) < 0 && pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  // The program runs under the suite's sanitizers too: a report of theirs fails the test.
  std::string err = readFile(home_.root() + "/stderr.txt");
  if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "traced_agent reported:\n" << err;
}

bool TracedAgentProcess::readLine(std::string& line, Ms timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
    if (out_ < 0 || left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool TracedAgentProcess::waitRunning(Ms timeout) {
  std::string line;
  return readLine(line, timeout) && line.rfind("running ", 0) == 0;
}

std::vector<long long> TracedAgentProcess::trace(int count, const std::string& name, int methods, Ms timeout,
                                                 int callouts) {
  const std::string command = "trace " + std::to_string(count) + " " + name + " " + std::to_string(methods) +
                              (callouts ? " " + std::to_string(callouts) + "\n" : "\n");
  std::string line;
  if (in_ < 0 || write(in_, command.data(), command.size()) != static_cast<ssize_t>(command.size()) ||
      !readLine(line, timeout) || line.rfind("traced", 0) != 0)
    return {};
  const size_t bar = line.find(" |");
  std::istringstream in(line.substr(6, bar == std::string::npos ? std::string::npos : bar - 6));
  std::vector<long long> ids;
  for (long long id = 0; in >> id;) ids.push_back(id);
  headers_.clear();
  if (bar != std::string::npos) {
    std::istringstream rest(line.substr(bar + 2));
    for (std::string h; rest >> h;) headers_.push_back(h);
  }
  return ids;
}

int TracedAgentProcess::finish(Ms timeout) {
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ <= 0 || status_ >= 0) return status_;
  int status = 0;
  if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string TracedAgentProcess::traceLog() const {
  std::string text;
  const std::string dir = home_.agentDir() + "/logs/";
  for (const std::string& f : filesWithPrefix(dir, "qx_trace_")) text += readFile(dir + f);
  return text + readFile(home_.root() + "/stderr.txt");
}

}  // namespace qxtest
