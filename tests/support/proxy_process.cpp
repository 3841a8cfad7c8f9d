#include "support/proxy_process.h"
#include "support/wait_bound.h"
#include "support/test_certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
  // "Proxy Started at '<address>:<port>'": the port follows the last ':' of the address.
  const std::string mark = "Proxy Started at '";
  waitFor([&] { return trace().find(mark) != std::string::npos; }, kWait);
  std::string t = trace();
  size_t at = t.find(mark);
  size_t end = at == std::string::npos ? at : t.find('\'', at + mark.size());
  size_t colon = end == std::string::npos ? end : t.rfind(':', end);
  if (colon != std::string::npos && colon > at) port_ = std::atoi(t.c_str() + colon + 1);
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

std::map<std::string, std::string> collectorEnv(const TestCollector& c, CollectorTransport transport) {
  const std::string port = std::to_string(c.port());
  return {{"TRV_APP_AGENT_QXCHOST", "127.0.0.1"},
          {"TRV_APP_AGENT_QXCPORT", port},
          {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", std::string(transportName(transport)) + ":" + port},
          {"SSL_CERT_FILE", testCertificates().caCert}};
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

ProxyAgentConn::ProxyAgentConn(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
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

size_t ProxyAgentConn::sendWithin(std::string_view bytes, Ms timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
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

ProxyWsConn::ProxyWsConn(int port, const std::string& subProtocol, const std::string& extraHeaders) : raw_(port) {
  raw_.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: " + subProtocol + "\r\n" + extraHeaders + "\r\n");
  if (!raw_.waitForText("\r\n\r\n", kWait)) return;
  headEnd_ = raw_.received().find("\r\n\r\n") + 4;
  upgraded_ = raw_.received().rfind("HTTP/1.1 101", 0) == 0;
}

std::string ProxyWsConn::handshakeReply() const {
  const std::string& r = raw_.received();
  return r.substr(0, std::min(r.size(), r.find("\r\n\r\n")));
}

bool ProxyWsConn::send(std::string_view bytes) {
  // A client's frame is masked; the key need not be secret here.
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string f(1, static_cast<char>(0x82));
  if (bytes.size() < 126) {
    f += static_cast<char>(0x80 | bytes.size());
  } else if (bytes.size() < 65536) {
    f += static_cast<char>(0x80 | 126);
    for (int i = 1; i >= 0; --i) f += static_cast<char>((bytes.size() >> (8 * i)) & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(bytes.size()) >> (8 * i)) & 0xFF);
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < bytes.size(); ++i) f += static_cast<char>(bytes[i] ^ mask[i % 4]);
  return raw_.send(f);
}

std::vector<std::string> ProxyWsConn::messages(bool* closed) const {
  std::vector<std::string> out;
  const std::string& r = raw_.received();
  std::string current;
  for (size_t at = headEnd_; upgraded_ && at + 2 <= r.size();) {
    const unsigned char b0 = static_cast<unsigned char>(r[at]), b1 = static_cast<unsigned char>(r[at + 1]);
    size_t len = b1 & 0x7F, head = 2;
    if (len >= 126) {
      const size_t n = len == 126 ? 2 : 8;
      if (at + 2 + n > r.size()) break;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(r[at + 2 + i]);
      head += n;
    }
    if (at + head + len > r.size()) break;
    const unsigned opcode = b0 & 0x0F;
    if (opcode == 0x8 && closed) *closed = true;
    if (opcode <= 0x2) {
      current.append(r, at + head, len);
      if (b0 & 0x80) out.push_back(std::move(current)), current.clear();
    }
    at += head + len;
  }
  return out;
}

std::string ProxyWsConn::received() const {
  std::string all;
  for (const std::string& m : messages()) all += m;
  return all;
}

bool ProxyWsConn::waitForText(std::string_view text, Ms timeout) {
  return raw_.waitFor([&](const std::string&) { return received().find(text) != std::string::npos; }, timeout);
}

std::string cannotChangeUser() {
  if (geteuid() != 0) return "running a peer as another user needs root";
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (access((std::string(dir) + "setpriv").c_str(), X_OK) == 0) return "";
  return "setpriv is not installed";
}

PeerRun runPeerAs(unsigned uid, unsigned gid, const std::vector<std::string>& args) {
  PeerRun run;
  std::string setpriv;
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (setpriv.empty() && access((std::string(dir) + "setpriv").c_str(), X_OK) == 0) setpriv = std::string(dir) + "setpriv";
  if (setpriv.empty()) return run;
  std::vector<std::string> argv = {setpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                   "--clear-groups", QX_PROXY_PEER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > until) break;
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (child > 0) {
    kill(child, SIGKILL);  // gone already unless it overran its bound
    waitpid(child, nullptr, 0);
  }
  run.output = text;
  const size_t at = text.find("received=");
  run.ran = at != std::string::npos;
  run.connected = text.find("connect=ok\n") != std::string::npos;
  run.upgraded = text.find("upgrade=101\n") != std::string::npos;
  run.closed = text.find("closed=1\n") != std::string::npos;
  if (run.ran) run.received = text.substr(at + 9);
  return run;
}

}  // namespace qxtest
