// Loaded-class discovery end to end: the request on the control connection,
// the acknowledgement, the discovery connection's bytes and its close, to a
// collector and through the proxy.
#include "QXAutoDiscoveryHandler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QXBCISettings.h"
#include "QXInstance.h"
#include "QXSys.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "qxlb_mt_log.h"
#include "support/collector_run.h"
#include "support/host_driver.h"
#include "support/proxy_process.h"
#include "support/scoped_env.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::CollectorTransport;
using qxtest::ConnKind;
using qxtest::HostCallKind;
using qxtest::HostDriver;
using qxtest::TestCollector;

namespace {

using qxtest::kWait;
constexpr const char* kRequest =
    "qxc_req:action=discover_loaded_classes;Id=7;classFilters=com.a.*,com.b.Foo;methodFilters=NA\n";

using qxtest::A;

// The host's results end the discovery (its final one) before the driver goes.
struct Host : HostDriver {
  ~Host() { qxEndDiscovery(); }
};

struct SendWait {
  explicit SendWait(int ms) { qxDiscoverySendWaitMs = ms; }
  ~SendWait() { qxDiscoverySendWaitMs = 5000; }
};

std::string collectorAnnouncement(const std::string& id) {
  return "agent_post_data_req:action=discover_loaded_classes;Id=" + id + ";Tier=" + getTierName() +
         ";Server=" + getAppServerName() + ";Instance=" + getAppName() + ";\n";
}

std::string traceText() { return qxtest::readFile(trace_log_key->log_file[0]) + qxtest::readFile(trace_log_key->log_file[1]); }

bool traceHas(const std::string& text) {
  return qxtest::waitFor([&] { return traceText().find(text) != std::string::npos; });
}

// The Part's example: Id=7, two class patterns, no method pattern; the php callback first.
void expectExampleCalls(const HostDriver& host) {
  ASSERT_TRUE(host.waitForCalls(HostCallKind::Discovery, 1));
  const std::vector<qxtest::HostCall> calls = host.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, HostCallKind::DiscoveryPhp);
  const qxtest::HostCall& general = calls[1];
  EXPECT_EQ(general.kind, HostCallKind::Discovery);
  EXPECT_EQ(general.classes, (std::vector<std::string>{"com.a.*", "com.b.Foo"}));
  EXPECT_TRUE(general.methods.empty());
  EXPECT_EQ(general.methodCount, 0);
  EXPECT_EQ(general.classCount, 2);
  EXPECT_TRUE(general.listsTerminated);  // never null, and a null entry after the last pattern
  EXPECT_EQ(calls[0].thread, general.thread);
  EXPECT_NE(general.thread, std::this_thread::get_id());
}

void discoveryRuns(CollectorRun& run) {
  Host host;
  host.handBackInsideCallback({"com.a.Foo|bar"});
  ASSERT_TRUE(run.collector().sendControl(kRequest));
  EXPECT_TRUE(run.collector().waitForLine(
      ConnKind::Control, qxtest::startsWith("qxc_rep:action=discover_loaded_classes;Id=7;result=Success;"), kWait));
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Discovery, 1, kWait));
  expectExampleCalls(host);
  // The result handed over inside the callback is written before the final one comes.
  ASSERT_TRUE(run.collector().waitForBytes(
      ConnKind::Discovery, [](const std::string& b) { return b.find("com.a.Foo|bar\n") != std::string::npos; },
      kWait));
  // A second request while this one runs is refused: no second acknowledgement.
  ASSERT_TRUE(run.collector().sendControl("qxc_req:action=discover_loaded_classes;ID=8;\n"));
  // Lines are handled in order: once the status reply is back, the request has been refused.
  ASSERT_TRUE(run.collector().sendControl("qx_meta_data_req:action=auto_instr_status;mode=statusOnly;\n"));
  ASSERT_TRUE(run.collector().waitForLine(ConnKind::Control, qxtest::startsWith("qx_meta_data_rep:"), kWait));
  host.handBack({"com.b.Foo|baz", "totalTimeTaken=120;classes=30"});
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Discovery, 0, kWait));
  EXPECT_EQ(run.collector().bytes(ConnKind::Discovery),
            collectorAnnouncement("7") + "com.a.Foo|bar\ncom.b.Foo|baz\n\nagent_post_data_req:totalTimeTaken=120;classes=30\n");
  EXPECT_EQ(run.collector().countLines(ConnKind::Control, qxtest::startsWith("qxc_rep:")), 1u);
  EXPECT_TRUE(traceHas("A discovery is running: the request"));
  // Results after the final one, with nothing open, are dropped.
  qxEndDiscovery();
  host.handBack({"late"});
  EXPECT_TRUE(traceHas("Discovery result dropped: no discovery connection is open"));
  EXPECT_EQ(run.collector().connectionCount(ConnKind::Discovery), 1u);
}

// A port nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Results "R<i>:" and filler, each its own line.
std::vector<std::string> bigResults(int count, size_t size) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string r = "R" + std::to_string(i) + ":";
    r.append(size - r.size(), static_cast<char>('a' + i % 26));
    out.push_back(r);
  }
  return out;
}

// What followed the announcement: whole results in their order, then at most the beginning of the next.
void expectWholeLinesInOrder(const std::string& bytes, const std::vector<std::string>& results) {
  size_t at = bytes.find('\n') + 1;
  size_t next = 0;
  for (size_t nl; (nl = bytes.find('\n', at)) != std::string::npos; at = nl + 1, ++next) {
    ASSERT_LT(next, results.size());
    ASSERT_EQ(bytes.compare(at, nl - at, results[next]), 0) << "line " << next << " is not result " << next;
  }
  if (at < bytes.size()) {
    ASSERT_LT(next, results.size());
    EXPECT_EQ(results[next].compare(0, bytes.size() - at, bytes, at, std::string::npos), 0) << "a glued tail";
  }
}

}  // namespace

TEST(LoadedClassDiscovery, OverTcp) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  discoveryRuns(run);
}

TEST(LoadedClassDiscovery, OverWebsocket) {
  CollectorRun run(CollectorTransport::Ws, "PHP");
  discoveryRuns(run);
}

TEST(LoadedClassDiscovery, UpperCaseIdServesAcknowledgementAndRecordNoIdNothing) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  Host host;
  ASSERT_TRUE(run.collector().sendControl("qxc_req:action=discover_loaded_classes;classFilters=NAcme.Foo\n"));
  ASSERT_TRUE(run.collector().sendControl(
      "qxc_req:action=discover_loaded_classes;ID=9;classFilters=NAcme.Foo;methodFilters=*\n"));
  EXPECT_TRUE(run.collector().waitForLine(
      ConnKind::Control, qxtest::startsWith("qxc_rep:action=discover_loaded_classes;Id=9;result=Success;"), kWait));
  ASSERT_TRUE(host.waitForCalls(HostCallKind::Discovery, 1));
  const qxtest::HostCall general = host.callsOf(HostCallKind::Discovery)[0];
  EXPECT_EQ(general.classes, std::vector<std::string>{"NAcme.Foo"});
  EXPECT_EQ(general.methodCount, 0);
  ASSERT_TRUE(run.collector().waitForBytes(
      ConnKind::Discovery, [](const std::string& b) { return b.find(";Id=9;") != std::string::npos; }, kWait));
  EXPECT_EQ(run.collector().countLines(ConnKind::Control, qxtest::startsWith("qxc_rep:")), 1u);
  host.handBack({"totalTimeTaken=1"});
  EXPECT_TRUE(run.collector().waitForClosed(ConnKind::Discovery, 0, kWait));
}

// A discovery that never gets its final result (the host failed after one result) holds off later
// requests only while it is younger than the idle bound: past it, the next request replaces it and
// its connection is closed with what it had.
TEST(LoadedClassDiscovery, ADiscoveryWithoutItsFinalResultIsReplacedPastTheIdleBound) {
  struct IdleBound {
    ~IdleBound() { qxDiscoveryIdleMs = 300000; }
  } restore;
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  Host host;
  TestCollector& qxc = run.collector();
  auto acks = [&](const std::string& id) {
    return qxc.countLines(ConnKind::Control,
                          qxtest::startsWith("qxc_rep:action=discover_loaded_classes;Id=" + id + ";result=Success;"));
  };
  ASSERT_TRUE(qxc.sendControl(kRequest));
  ASSERT_TRUE(host.waitForCalls(HostCallKind::Discovery, 1));
  host.handBack({"com.a.Foo|bar"});
  // Written by the discovery thread, which now only waits for more results.
  ASSERT_TRUE(qxc.waitForBytes(
      ConnKind::Discovery, [](const std::string& b) { return b.find("com.a.Foo|bar\n") != std::string::npos; }, kWait));

  ASSERT_TRUE(qxc.sendControl("qxc_req:action=discover_loaded_classes;Id=8;\n"));
  ASSERT_TRUE(qxc.sendControl("qx_meta_data_req:action=auto_instr_status;mode=statusOnly;\n"));
  ASSERT_TRUE(qxc.waitForLine(ConnKind::Control, qxtest::startsWith("qx_meta_data_rep:"), kWait));
  EXPECT_EQ(acks("8"), 0u);  // within the bound: refused
  EXPECT_TRUE(traceHas("A discovery is running: the request"));

  qxDiscoveryIdleMs = 0;
  ASSERT_TRUE(qxc.sendControl("qxc_req:action=discover_loaded_classes;Id=9;\n"));
  ASSERT_TRUE(qxc.waitUntil([&] { return acks("9") == 1; }, kWait));
  ASSERT_TRUE(qxc.waitForClosed(ConnKind::Discovery, 0, kWait));
  EXPECT_EQ(qxc.connections(ConnKind::Discovery)[0].bytes, collectorAnnouncement("7") + "com.a.Foo|bar\n");
  EXPECT_TRUE(traceHas("Discovery '7' has had no result for"));
  ASSERT_TRUE(host.waitForCalls(HostCallKind::Discovery, 2));
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Discovery, 2, kWait));
  host.handBack({"totalTimeTaken=5"});
  ASSERT_TRUE(qxc.waitForClosed(ConnKind::Discovery, 1, kWait));
  EXPECT_EQ(qxc.connections(ConnKind::Discovery)[1].bytes,
            collectorAnnouncement("9") + "\nagent_post_data_req:totalTimeTaken=5\n");
}

// The discovery connection is refused: acknowledged, and the host is never called.
TEST(LoadedClassDiscovery, ARefusedConnectionCallsNoCallback) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  Host host;
  A().active_qxc.load()->qxc_port = closedPort();  // the control connection stays up
  ASSERT_TRUE(run.collector().sendControl(kRequest));
  EXPECT_TRUE(run.collector().waitForLine(
      ConnKind::Control, qxtest::startsWith("qxc_rep:action=discover_loaded_classes;Id=7;result=Success;"), kWait));
  EXPECT_TRUE(traceHas("Discovery socket was not created"));
  qxEndDiscovery();  // the thread has ended: nothing can call the host any more
  EXPECT_TRUE(host.calls().empty());
  EXPECT_EQ(run.collector().connectionCount(ConnKind::Discovery), 0u);
}

// Shutdown closes a discovery that still waits for results; what the host hands over later is dropped.
TEST(LoadedClassDiscovery, ShutdownClosesARunningDiscovery) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  Host host;
  ASSERT_TRUE(run.collector().sendControl(kRequest));
  ASSERT_TRUE(host.waitForCalls(HostCallKind::Discovery, 1));
  host.handBack({"com.a.Foo|bar"});
  ASSERT_TRUE(run.collector().waitForBytes(
      ConnKind::Discovery, [](const std::string& b) { return b.find("com.a.Foo|bar\n") != std::string::npos; },
      kWait));
  run.agent().stop();
  EXPECT_TRUE(run.collector().waitForClosed(ConnKind::Discovery, 0, kWait));
  host.handBack({"late", "totalTimeTaken=1"});
  EXPECT_EQ(run.collector().bytes(ConnKind::Discovery), collectorAnnouncement("7") + "com.a.Foo|bar\n");
}

// A discovery whose collector reads nothing after the announcement; each write has `boundMs`.
struct StalledDiscovery {
  CollectorRun run;
  SendWait bound;
  Host host;
  StalledDiscovery(CollectorTransport transport, int boundMs) : run(transport, "PHP"), bound(boundMs) {
    // The test collector sends no heart-beats: idle rounds long enough that the agent keeps its
    // websocket control connection for the whole test.
    qxtest::useShortControlWaits(250);
    run.collector().setStalled(ConnKind::Discovery);
    EXPECT_TRUE(run.collector().sendControl(kRequest));
    EXPECT_TRUE(host.waitForCalls(HostCallKind::Discovery, 1));
  }
};

// The control thread and other host threads go on while the collector does not read; once it reads
// again everything arrives in order.
void stalledCollectorCatchesUp(CollectorTransport transport) {
  StalledDiscovery s(transport, 60000);
  TestCollector& c = s.run.collector();
  const std::vector<std::string> results = bigResults(48, 256 * 1024);
  std::thread producer([&] {
    s.host.handBack(results);
    s.host.handBack({"totalTimeTaken=5"});
  });
  // The writer is stuck on the network: a second request is refused at once, the status answered.
  ASSERT_TRUE(c.sendControl("qxc_req:action=discover_loaded_classes;Id=8;\n"));
  ASSERT_TRUE(c.sendControl("Dynamic_Diagnostics_req:action=ai_status;\n"));
  EXPECT_TRUE(c.waitForLine(ConnKind::Control, qxtest::startsWith("Dynamic_Diagnostics_req:action=ai_status;result="),
                            kWait));
  EXPECT_TRUE(traceHas("A discovery is running: the request"));
  c.setStalled(ConnKind::Unknown);
  producer.join();
  ASSERT_TRUE(c.waitForClosed(ConnKind::Discovery, 0, kWait));
  std::string expected = collectorAnnouncement("7");
  for (const std::string& r : results) expected += r + "\n";
  expected += "\nagent_post_data_req:totalTimeTaken=5\n";
  const std::string bytes = c.bytes(ConnKind::Discovery);
  EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes, " << expected.size() << " expected";
}

// A write that does not end within its bound closes the discovery: what reached the collector is whole
// lines in order, at most the beginning of the next one after them, never a later result glued to it.
void stalledCollectorIsGivenUp(CollectorTransport transport) {
  StalledDiscovery s(transport, 300);
  TestCollector& c = s.run.collector();
  const std::vector<std::string> results = bigResults(96, 256 * 1024);
  s.host.handBack(results);  // returns: no host thread waits past the bound
  s.host.handBack({"totalTimeTaken=5"});
  EXPECT_TRUE(traceHas("a write did not complete within 300 ms; the connection is closed"));
  c.setStalled(ConnKind::Unknown);
  ASSERT_TRUE(c.waitForClosed(ConnKind::Discovery, 0, kWait));
  const std::string bytes = c.bytes(ConnKind::Discovery);
  ASSERT_EQ(bytes.rfind(collectorAnnouncement("7"), 0), 0u);
  EXPECT_EQ(bytes.find("totalTimeTaken"), std::string::npos);
  expectWholeLinesInOrder(bytes, results);
  // The next discovery is served.
  qxEndDiscovery();
  ASSERT_TRUE(c.sendControl("qxc_req:action=discover_loaded_classes;Id=9;\n"));
  ASSERT_TRUE(c.waitForConnections(ConnKind::Discovery, 2, kWait));
  // The host hands results back once the agent has asked it for them.
  ASSERT_TRUE(s.host.waitForCalls(HostCallKind::Discovery, 2));
  s.host.handBack({"totalTimeTaken=1"});
  EXPECT_TRUE(c.waitForClosed(ConnKind::Discovery, 1, kWait));
}

TEST(LoadedClassDiscovery, AStalledCollectorOverTcpCatchesUp) { stalledCollectorCatchesUp(CollectorTransport::Tcp); }
TEST(LoadedClassDiscovery, AStalledCollectorOverWebsocketCatchesUp) { stalledCollectorCatchesUp(CollectorTransport::Ws); }
TEST(LoadedClassDiscovery, AStalledCollectorOverTcpIsGivenUp) { stalledCollectorIsGivenUp(CollectorTransport::Tcp); }
TEST(LoadedClassDiscovery, AStalledCollectorOverWebsocketIsGivenUp) { stalledCollectorIsGivenUp(CollectorTransport::Ws); }

// ---- An agent that works through the proxy ----

namespace {

const char* kProxyReply = "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;procIndex=0\n";

// An agent process in proxy-client mode whose proxy listens on `port`, reached over `transport` (none: TCP).
struct ProxyClientAgent {
  std::string port;
  qxtest::ScopedEnv env;
  int traceLevel;
  qxtest::StartedAgent agent;
  explicit ProxyClientAgent(int proxyPort, const char* transport = nullptr)
      : port(std::to_string(proxyPort)),
        traceLevel(qxStartControlTraceLevel = std::max(qxStartControlTraceLevel.load(), 1)),
        env({{"TRV_APP_AGENT_QXCHOST", "10.255.255.1"},
             {"TRV_APP_AGENT_PROXYMODE", "1"},
             {"TRV_APP_AGENT_PROXYIP", "127.0.0.1"},
             {"TRV_APP_AGENT_PROXYPORT", port.c_str()},
             {"TRV_APP_AGENT_PROXYPROTOCOL", transport}}),
        agent(std::function<void(const qxtest::AgentHome&)>{}, "PHP", 1) {}
  ~ProxyClientAgent() {
    qxEndDiscovery();
    agent_shutdown();
  }
};

std::string orEmpty(const char* s) { return s ? s : ""; }

// The collector port of the transport in use.
int transportPort() {
  const QXBCISetting_t& b = A().QXBCISetting;
  switch (A().ActiveAgentProtocolIndex) {
    case 1: return b.qxcPort;
    case 2: return b.qxc_WS_Port;
    case 3: return b.qxc_WSS_Port;
    default: return 0;
  }
}

// The proxy form of the announcement, from the agent's identity as its data connection carries it.
std::string proxyAnnouncement(const std::string& id) {
  const QXBCISetting_t& b = A().QXBCISetting;
  return "agent_post_data_req:appName=" + orEmpty(b.appName) + ";appID=" + std::to_string(b.appID) +
         ";qxAppServerID=" + std::to_string(b.serverID) + ";qxAppServerHost=" + orEmpty(b.appServerName) +
         ";tierName=" + orEmpty(b.tierName) + ";tierID=" + std::to_string(b.tierID) +
         ";QXCollectorIP=" + orEmpty(b.qxcHost) + ";QXCollectorPort=" + std::to_string(transportPort()) +
         ";testIdx=" + std::to_string(A().server.TestRunIDValue.load()) + ";pid=" + std::to_string(getpid()) +
         ";agentName=" + orEmpty(A().agentName) + ";action=discover_loaded_classes;Id=" + id + "\n";
}

}  // namespace

// The discovery connection goes to the proxy and opens with the proxy form, field by field.
TEST(LoadedClassDiscovery, AProxyClientAnnouncesItselfToTheProxy) {
  qxtest::useShortControlWaits();
  qxtest::TestCollector proxy(kProxyReply);
  ProxyClientAgent client(proxy.port());
  Host host;
  ASSERT_TRUE(proxy.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(proxy.sendControl(kRequest));
  ASSERT_TRUE(proxy.waitForConnections(ConnKind::Discovery, 1, kWait));
  expectExampleCalls(host);
  const std::vector<std::string> lines = proxy.lines(ConnKind::Discovery);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0] + "\n", proxyAnnouncement("7"));
  const qxtest::RegistrationLine r = qxtest::parseRegistration(lines[0]);
  std::vector<std::string> keys;
  for (const auto& f : r.fields) keys.push_back(f.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"appName", "appID", "qxAppServerID", "qxAppServerHost", "tierName",
                                            "tierID", "QXCollectorIP", "QXCollectorPort", "testIdx", "pid",
                                            "agentName", "action", "Id"}));
  EXPECT_EQ(r.value("pid"), std::to_string(getpid()));
  EXPECT_EQ(r.value("action"), "discover_loaded_classes");
  EXPECT_EQ(r.value("Id"), "7");
  EXPECT_TRUE(traceHas("proxyIP = 127.0.0.1,proxyPort=" + client.port));
  host.handBack({"com.a.Foo|bar", "totalTimeTaken=3"});
  ASSERT_TRUE(proxy.waitForClosed(ConnKind::Discovery, 0, kWait));
  EXPECT_EQ(proxy.bytes(ConnKind::Discovery),
            proxyAnnouncement("7") + "com.a.Foo|bar\n\nagent_post_data_req:totalTimeTaken=3\n");
}

// Through the qxproxy program: the collector gets the discovery in its own form on a connection of the
// proxy's. The proxy relays the lines that carry text: the final result comes without the empty line.
void throughTheProxyToTheCollector(bool websocket) {
  qxtest::useShortControlWaits();
  qxtest::TestCollector collector;
  const std::string cport = std::to_string(collector.port());
  qxtest::ProxyProcess proxy(websocket ? "proxyWebsocket=1\n" : "",
                             {{"TRV_APP_AGENT_QXCHOST", "127.0.0.1"},
                              {"TRV_APP_AGENT_QXCPORT", cport},
                              {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", "TCP:" + cport}});
  ASSERT_GT(proxy.port(), 0);
  ProxyClientAgent client(proxy.port(), websocket ? "WS" : nullptr);
  Host host;
  const std::string app = orEmpty(A().QXBCISetting.appName);
  ASSERT_TRUE(collector.waitForConnections(ConnKind::Control, 1, kWait)) << proxy.trace();
  ASSERT_TRUE(collector.sendControlTo(app, kRequest));
  ASSERT_TRUE(collector.waitForConnections(ConnKind::Discovery, 1, kWait)) << proxy.trace();
  expectExampleCalls(host);
  host.handBack({"com.a.Foo|bar", "totalTimeTaken=120;classes=30"});
  ASSERT_TRUE(collector.waitForClosed(ConnKind::Discovery, 0, kWait)) << proxy.trace();
  EXPECT_EQ(collector.bytes(ConnKind::Discovery),
            "agent_post_data_req:action=discover_loaded_classes;Id=7;Tier=" + orEmpty(A().QXBCISetting.tierName) +
                ";Server=" + orEmpty(A().QXBCISetting.appServerName) + ";Instance=" + app +
                ";\ncom.a.Foo|bar\nagent_post_data_req:totalTimeTaken=120;classes=30\n");
}

TEST(LoadedClassDiscovery, ThroughTheProxyToTheCollector) { throughTheProxyToTheCollector(false); }
TEST(LoadedClassDiscovery, ThroughTheProxyOverWebsocketToTheCollector) { throughTheProxyToTheCollector(true); }
