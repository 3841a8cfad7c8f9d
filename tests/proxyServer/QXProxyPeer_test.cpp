// Who the proxy lets in: the user of a local peer on every listener, checked against the user of
// the application it names, and the allow-list for peers of other machines.
#include "proxyServer/QXProxyPeer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_process.h"
#include "support/test_collector.h"
#include "support/wait_bound.h"

namespace {

using qxtest::ConnKind;
using qxtest::Ms;
using qxtest::PeerRun;
using qxtest::ProxyAgentConn;
using qxtest::ProxyProcess;
using qxtest::ProxyWsConn;
using qxtest::registration;
using qxtest::TestCollector;

constexpr unsigned kNobody = 65534;

// A listening socket on 127.0.0.1 and the port it took.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
  LoopbackListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      ADD_FAILURE() << "no loopback listener";
    port = ntohs(sa.sin_port);
  }
  ~LoopbackListener() { close(fd); }
};

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The kernel's socket table names the user whose process made the other end of a loopback
// connection: ours for our own, another's for a process of another user.
TEST(ProxyPeer, TheKernelNamesTheUserOfALocalTcpPeer) {
  LoopbackListener l;
  int client = connectTo(l.port);
  ASSERT_GE(client, 0);
  int accepted = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(qxProxyLocalTcpPeerUid(accepted), static_cast<long long>(geteuid()));
  QXProxyPeer own = qxProxyTcpPeer(accepted);
  EXPECT_TRUE(own.allowed) << own.why;
  EXPECT_EQ(own.uid, static_cast<long long>(geteuid()));
  close(accepted);
  close(client);
  // A peer that is gone (reset) has no user to be found, and a loopback peer of no known user is refused.
  client = connectTo(l.port);
  accepted = accept(l.fd, nullptr, nullptr);
  const linger reset{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(client);
  EXPECT_LT(qxProxyLocalTcpPeerUid(accepted), 0);
  QXProxyPeer gone = qxProxyTcpPeer(accepted);
  EXPECT_FALSE(gone.allowed);
  close(accepted);

  if (geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to start";
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    // Only system calls here: the test process has threads.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(l.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char c = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    if (read(done[0], &c, 1) != 1) _exit(5);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  accepted = accept(l.fd, nullptr, nullptr);
  EXPECT_EQ(qxProxyLocalTcpPeerUid(accepted), static_cast<long long>(kNobody));
  QXProxyPeer other = qxProxyTcpPeer(accepted);
  EXPECT_FALSE(other.allowed);
  EXPECT_EQ(std::string(other.why), "peer uid 65534 is not allowed");
  close(accepted);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(ProxyPeer, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "::ffff:127.0.0.1"}) EXPECT_TRUE(qxProxyIsLoopback(a)) << a;
  for (const char* a : {"0.0.0.0", "192.0.2.7", "::", "10.0.0.1", "128.0.0.1"}) EXPECT_FALSE(qxProxyIsLoopback(a)) << a;
}

// A peer without a local socket is another machine: let in only when the allow-list names its
// address, and then with no user; a loopback peer without one is refused.
TEST(ProxyPeer, AnotherMachineIsLetInOnlyWhenTheAllowListNamesIt) {
  EXPECT_EQ(qxProxySplitAddresses("192.0.2.7, 192.0.2.8,,\t2001:db8::1 "),
            (std::vector<std::string>{"192.0.2.7", "192.0.2.8", "2001:db8::1"}));
  qxProxySetAllowedPeers(qxProxySplitAddresses("192.0.2.7,2001:db8::1"));
  QXProxyPeer listed = qxProxyJudgePeer(-1, "192.0.2.7");
  EXPECT_TRUE(listed.allowed);
  EXPECT_EQ(listed.uid, kQXProxyRemotePeer);
  EXPECT_TRUE(qxProxyJudgePeer(-1, "2001:db8::1").allowed);
  QXProxyPeer unlisted = qxProxyJudgePeer(-1, "192.0.2.8");
  EXPECT_FALSE(unlisted.allowed);
  EXPECT_EQ(std::string(unlisted.why), "'192.0.2.8' is another machine that proxyAllowedPeers does not name");
  QXProxyPeer local = qxProxyJudgePeer(-1, "127.0.0.1");
  EXPECT_FALSE(local.allowed);
  EXPECT_EQ(std::string(local.why), "the user of the local peer '127.0.0.1' cannot be found");
  // A local socket is judged by its user, whatever address it came from.
  EXPECT_TRUE(qxProxyJudgePeer(geteuid(), "192.0.2.8").allowed);
  qxProxySetAllowedPeers({});
  EXPECT_FALSE(qxProxyJudgePeer(-1, "192.0.2.7").allowed);
}

namespace {

using qxtest::collectorEnv;
using qxtest::kWait;


enum class Listener { Tcp, Websocket, Unix };

const char* nameOf(Listener l) { return l == Listener::Tcp ? "TCP" : l == Listener::Websocket ? "websocket" : "unix"; }

// An agent process of our own user on the listener: its sends and what it received.
struct OwnAgent {
  std::unique_ptr<ProxyAgentConn> plain;
  std::unique_ptr<ProxyWsConn> ws;
  bool send(const std::string& line) { return plain ? plain->send(line) : ws->send(line); }
  bool waitForText(const std::string& text) { return plain ? plain->waitForText(text, kWait) : ws->waitForText(text, kWait); }
  std::string received() { return plain ? plain->received() : ws->received(); }
};

}  // namespace

// A process of another user, on each listener, can neither register as a live application, nor
// read its cached file, nor close its connection; the application's own process goes on as before.
TEST(ProxyPeer, AnotherUserCanNeitherRegisterReadAFileNorCloseAConnection) {
  const std::string cannot = qxtest::cannotChangeUser();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const group* users = getgrnam("users");
  for (Listener kind : {Listener::Tcp, Listener::Websocket, Listener::Unix}) {
    SCOPED_TRACE(nameOf(kind));
    if (kind == Listener::Unix && !users) continue;  // the other user reaches the socket through this group
    char top[] = "/tmp/qxproxy-peer-XXXXXX";
    ASSERT_NE(mkdtemp(top), nullptr);
    chmod(top, 0755);
    const std::string path = std::string(top) + "/run/proxy.sock";
    TestCollector collector;
    std::string settings;
    if (kind == Listener::Websocket) settings = "proxyWebsocket=1\n";
    if (kind == Listener::Unix) settings = "proxyUnixDomainPath=" + path + "\nproxyUnixGroup=users\n";
    ProxyProcess proxy(settings, collectorEnv(collector), kind != Listener::Unix);
    if (kind == Listener::Unix) ASSERT_TRUE(proxy.waitForTrace("Proxy Started at '" + path + "'", kWait)) << proxy.trace();
    const long long pid = kind == Listener::Unix ? getpid() : 100;
    OwnAgent own;
    if (kind == Listener::Websocket) {
      own.ws = std::make_unique<ProxyWsConn>(proxy.port());
      ASSERT_TRUE(own.ws->upgraded());
    } else {
      own.plain = kind == Listener::Unix ? std::make_unique<ProxyAgentConn>(path) : std::make_unique<ProxyAgentConn>(proxy.port());
      ASSERT_TRUE(own.plain->connected());
    }
    ASSERT_TRUE(own.send(registration("qx_ctrl_msg_req:", "A", pid)));
    ASSERT_TRUE(own.waitForText(";procIndex=0\n")) << proxy.trace();
    proxy.putCacheFile("A", "BTRuleConfig", "the rules of A\n");
    std::filesystem::permissions(proxy.cacheDir() + "/A", std::filesystem::perms::owner_all);

    const std::string target = kind == Listener::Unix ? path : std::to_string(proxy.port());
    const std::string how = kind == Listener::Tcp ? "tcp" : kind == Listener::Websocket ? "ws" : "unix";
    const unsigned gid = kind == Listener::Unix ? users->gr_gid : kNobody;
    const std::string ask = "qx_control_req:action=send_file;keyword=BTRuleConfig;";
    // The names of the live application and its pid (on the unix socket, whose peers' pids are
    // checked, the peer's own), then the file; a data connection of its process.
    for (const char* prefix : {"qx_ctrl_msg_req:", "qx_data_msg_req:"}) {
      std::string line = registration(prefix, "A", pid);
      line.pop_back();  // the program ends each line itself
      if (kind == Listener::Unix) line.replace(line.find("pid=") + 4, std::to_string(pid).size(), "%PID%");
      PeerRun run = qxtest::runPeerAs(kNobody, gid, {how, target, line, ask});
      ASSERT_TRUE(run.ran) << run.output;
      EXPECT_EQ(run.received.find("procIndex="), std::string::npos) << run.output;
      EXPECT_EQ(run.received.find("the rules of A"), std::string::npos) << run.output;
      EXPECT_EQ(run.received.find("qx_control_rep:action=file"), std::string::npos) << run.output;
      if (kind == Listener::Websocket) EXPECT_FALSE(run.upgraded) << run.output;
      if (kind != Listener::Websocket) EXPECT_TRUE(!run.connected || run.closed) << run.output;
    }
    EXPECT_EQ(proxy.trace().find("replaced by a new"), std::string::npos);
    const std::string refusal = kind == Listener::Tcp       ? "Connection refused from '127.0.0.1:"
                                : kind == Listener::Websocket ? "Websocket handshake refused from '127.0.0.1': peer uid 65534"
                                                              : "belongs to another user (peer uid 65534)";
    EXPECT_TRUE(proxy.waitForTrace(refusal, kWait)) << proxy.trace();

    // The application's own process still holds its conversation and gets its file.
    ASSERT_TRUE(collector.sendControlTo("A", "qx_control_req:action=reconnect;heartBeat;dataConnState=1;AutosensorConnState=1;\n"));
    EXPECT_TRUE(own.waitForText("qx_control_req:action=reconnect;heartBeat;"));
    ASSERT_TRUE(own.send(ask + "\n"));
    EXPECT_TRUE(own.waitForText("the rules of A\n")) << proxy.trace();
    std::filesystem::remove_all(top);
  }
  if (!users) GTEST_SKIP() << "no group 'users' here: the unix listener was not tried";
}

// A listener that other machines reach is named at the start with what it lets in; local agents
// of our user register on it as on loopback.
TEST(ProxyPeer, AListenerOnTheNetworkWarnsAndLetsInOnlyTheAllowList) {
  {
    TestCollector collector;
    ProxyProcess proxy("proxyHost=0.0.0.0\nproxyAllowedPeers=192.0.2.7\n", collectorEnv(collector));
    ASSERT_GT(proxy.port(), 0) << proxy.trace();
    EXPECT_TRUE(proxy.waitForTrace("The proxy listens on '0.0.0.0', which other machines reach: of them only "
                                   "proxyAllowedPeers (192.0.2.7) are let in, and their user cannot be checked",
                                   kWait))
        << proxy.trace();
    ProxyAgentConn agent(proxy.port());
    ASSERT_TRUE(agent.send(registration("qx_ctrl_msg_req:", "A", 100)));
    EXPECT_TRUE(agent.waitForText(";procIndex=0\n", kWait)) << proxy.trace();
  }
  TestCollector collector;
  ProxyProcess proxy("proxyHost=0.0.0.0\nproxyWebsocket=1\n", collectorEnv(collector));
  ASSERT_GT(proxy.port(), 0) << proxy.trace();
  EXPECT_TRUE(proxy.waitForTrace("The proxy listens on '0.0.0.0', which other machines reach, and proxyAllowedPeers "
                                 "names none of them: every connection from another machine is refused",
                                 kWait))
      << proxy.trace();
  // On loopback nothing is said.
  ProxyProcess plain("", collectorEnv(collector));
  EXPECT_EQ(plain.trace().find("which other machines reach"), std::string::npos);
}
