#include "support/proxy_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace qxtest {

ProxyProcess::ProxyProcess(const std::string& settings, const std::map<std::string, std::string>& env,
                           bool waitStarted)
    : home_("proxy") {
  home_.writeFile("config/proxysetting.conf", "proxyPort=0\n" + settings);
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    std::string name = v.substr(0, v.find('='));
    if (name != "QXHOME" && !env.count(name)) vars.push_back(v);
  }
  vars.push_back("QXHOME=" + home_.root());
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string bin = QX_PROXY_BIN;
  char* argv[] = {bin.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string err = home_.root() + "/stderr.txt";
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  if (!waitStarted || pid_ < 0) return;
  const std::string mark = "Proxy Started at '127.0.0.1:";
  waitFor([&] { return trace().find(mark) != std::string::npos; }, Ms(10000));
  std::string t = trace();
  size_t at = t.find(mark);
  if (at != std::string::npos) port_ = std::atoi(t.c_str() + at + mark.size());
}

ProxyProcess::~ProxyProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The proxy runs under the suite's sanitizers too: a report of theirs fails the test.
  std::string err = readFile(home_.root() + "/stderr.txt");
  if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "qxproxy reported:\n" << err;
}

std::string dataOf(const TestCollector& c, const std::string& app) {
  for (const auto& conn : c.connections(ConnKind::Data))
    if (!conn.lines.empty() && conn.lines[0].find("=" + app + ";") != std::string::npos) return conn.bytes;
  return {};
}

size_t countOf(const std::string& bytes, const std::string& part) {
  size_t n = 0;
  for (size_t at = bytes.find(part); at != std::string::npos; at = bytes.find(part, at + 1)) ++n;
  return n;
}

std::string ProxyProcess::trace() const {
  std::string text;
  const std::string dir = home_.agentDir() + "/logs/";
  for (const std::string& f : filesWithPrefix(dir, "qx_trace_")) text += readFile(dir + f);
  return text;
}

bool ProxyProcess::waitForTrace(std::string_view text, Ms timeout) const {
  return waitFor([&] { return trace().find(text) != std::string::npos; }, timeout);
}

std::string ProxyProcess::cacheDir() const { return home_.agentDir() + "/.cache"; }

void ProxyProcess::putCacheFile(const std::string& agentName, const std::string& name, const std::string& bytes) const {
  std::filesystem::create_directories(cacheDir() + "/" + agentName);
  std::ofstream(cacheDir() + "/" + agentName + "/" + name, std::ios::binary) << bytes;
}

void ProxyProcess::signal(int sig) const {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::optional<int> ProxyProcess::waitExit(Ms timeout) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  bool ended = waitFor([&] { return reaped_ || waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) return std::nullopt;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProxyAgentConn::ProxyAgentConn(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) close();
}

ProxyAgentConn::~ProxyAgentConn() { close(); }

void ProxyAgentConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ProxyAgentConn::send(std::string_view bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool ProxyAgentConn::readSome(int waitMs) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return true;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

bool ProxyAgentConn::waitFor(const std::function<bool(const std::string&)>& match, Ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!match(received_)) {
    if (std::chrono::steady_clock::now() >= deadline || !readSome(20)) return match(received_);
  }
  return true;
}

bool ProxyAgentConn::waitForText(std::string_view text, Ms timeout) {
  return waitFor([&](const std::string& r) { return r.find(text) != std::string::npos; }, timeout);
}

bool ProxyAgentConn::waitClosed(Ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && fd_ >= 0 && std::chrono::steady_clock::now() < deadline) readSome(20);
  return closed_;
}

std::string registration(const std::string& prefix, const std::string& app, long long pid, const std::string& extra) {
  return prefix + "appName=" + app + ";tierName=T;qxAppServerHost=S;agentName=" + app + ";agentType=PHP;pid=" +
         std::to_string(pid) + ";" + extra + "\n";
}

}  // namespace qxtest
