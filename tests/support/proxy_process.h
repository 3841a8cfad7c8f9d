// The qxproxy program run as a child process on a fresh home, and an
// agent-side driver that speaks to it over loopback as an agent process would.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_home.h"
#include "support/collector_run.h"

namespace qxtest {

using Ms = std::chrono::milliseconds;

// The bytes of the collector data connection whose request line names application `app`.
std::string dataOf(const TestCollector& c, const std::string& app);
// How often `part` stands in `bytes`.
size_t countOf(const std::string& bytes, const std::string& part);
// The start command a collector sends a proxied application: tracing on for every transaction.
inline const std::string kStartCommand =
    "qx_control_req:action=start_instrumentation;status=running;bciInstrSessionPct=100;\n";

// The environment that points a proxy at collector `c` on `transport` (trusting the test CA for WSS).
std::map<std::string, std::string> collectorEnv(const TestCollector& c,
                                                CollectorTransport transport = CollectorTransport::Tcp);

class ProxyProcess {
 public:
  // Writes proxysetting.conf (proxyPort=0 plus `settings`) and starts qxproxy
  // with `env` added to the environment. Waits (bounded) for its start line.
  explicit ProxyProcess(const std::string& settings = "", const std::map<std::string, std::string>& env = {},
                        bool waitStarted = true);
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  const AgentHome& home() const { return home_; }
  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string trace() const;  // the proxy's trace log
  bool waitForTrace(std::string_view text, Ms timeout) const;
  // Puts a file into the cache folder of agent `agentName`.
  void putCacheFile(const std::string& agentName, const std::string& name, const std::string& bytes) const;
  std::string cacheDir() const;

  void signal(int sig) const;
  // The exit status once the process has ended within `timeout`; nothing while it runs.
  std::optional<int> waitExit(Ms timeout);

 private:
  AgentHome home_;
  int pid_ = -1;
  int port_ = 0;
  bool reaped_ = false;
};

// One connection of an agent process to the proxy.
class ProxyAgentConn {
 public:
  explicit ProxyAgentConn(int port);
  // Over the proxy's unix socket at `path`.
  explicit ProxyAgentConn(const std::string& path);
  ~ProxyAgentConn();
  ProxyAgentConn(const ProxyAgentConn&) = delete;
  ProxyAgentConn& operator=(const ProxyAgentConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Sends what the proxy takes within `timeout`: the number of bytes sent (all of them, or fewer
  // when the proxy stopped reading).
  size_t sendWithin(std::string_view bytes, Ms timeout);
  // Reads until `match` holds for everything received so far, or the peer closes, or `timeout`.
  bool waitFor(const std::function<bool(const std::string&)>& match, Ms timeout);
  bool waitForText(std::string_view text, Ms timeout);
  // True once the proxy has closed the connection (within `timeout`).
  bool waitClosed(Ms timeout);
  // Reads what has arrived within `quiet` after the last byte, at most `timeout` overall.
  const std::string& received() const { return received_; }
  void close();

 private:
  bool readSome(int waitMs);
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// One connection of an agent process to the proxy's websocket server: each send is one
// binary message; what arrives is the payloads of the server's messages, in order.
class ProxyWsConn {
 public:
  // `extraHeaders` (each ending in "\r\n") go into the handshake.
  explicit ProxyWsConn(int port, const std::string& subProtocol = "QX_ws", const std::string& extraHeaders = "");
  // The server's answer to the handshake, up to its blank line.
  std::string handshakeReply() const;
  bool upgraded() const { return upgraded_; }
  bool send(std::string_view bytes);
  bool waitForText(std::string_view text, Ms timeout);
  // The messages received so far; true once the server closed the connection.
  std::vector<std::string> messages(bool* closed = nullptr) const;
  std::string received() const;

 private:
  ProxyAgentConn raw_;
  size_t headEnd_ = 0;
  bool upgraded_ = false;
};

// What the proxy_peer program saw as another user.
struct PeerRun {
  bool ran = false;        // it ran and reported
  bool connected = false;
  bool upgraded = false;   // websocket: the handshake got 101
  bool closed = false;     // the proxy closed the connection
  std::string received;    // what the proxy sent it
  std::string output;      // its whole report
};
// Why this process cannot run a program as another user (empty when it can).
std::string cannotChangeUser();
// Runs proxy_peer with `args` ("tcp" <port> | "ws" <port> | "unix" <path>, then the lines to send)
// as user `uid` with only group `gid` (setpriv), waiting for it (bounded).
PeerRun runPeerAs(unsigned uid, unsigned gid, const std::vector<std::string>& args);

// A registration string of an agent process of application `app`.
std::string registration(const std::string& prefix, const std::string& app, long long pid,
                         const std::string& extra = "");

}  // namespace qxtest
