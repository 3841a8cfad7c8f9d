// Agent processes of the library reach the qxproxy program over websocket
// (and over TLS): each application's collector data connection carries the
// records of the requests its own processes traced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QXSys.h"
#include "qxcore.h"
#include "support/agent_fixture.h"
#include "support/collector_run.h"
#include "support/proxy_process.h"
#include "support/scoped_env.h"
#include "support/test_certs.h"
#include "support/test_collector.h"
#include "support/traced_agent_process.h"

namespace {

using qxtest::ConnKind;
using qxtest::countOf;
using qxtest::dataOf;
using qxtest::Ms;
using qxtest::ProxyProcess;
using qxtest::TestCollector;
using qxtest::TracedAgentProcess;

const Ms kWait{60000};  // three agent processes and the proxy under a sanitizer on a small machine
const std::string kStart = "qx_control_req:action=start_instrumentation;status=running;bciInstrSessionPct=100;\n";

// The proxy's collector settings, for a collector on `transport`.
std::map<std::string, std::string> collectorEnv(const TestCollector& c,
                                                qxtest::CollectorTransport transport = qxtest::CollectorTransport::Tcp) {
  const std::string port = std::to_string(c.port());
  return {{"TRV_APP_AGENT_QXCHOST", "127.0.0.1"},
          {"TRV_APP_AGENT_QXCPORT", port},
          {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", std::string(qxtest::transportName(transport)) + ":" + port},
          {"SSL_CERT_FILE", qxtest::testCertificates().caCert}};
}

using CertOf = std::string qxtest::TestCertificates::*;

// A certificate folder with a test certificate (the CA's server certificate unless named) and its
// key, the key with `keyMode`.
struct CertFolder {
  qxtest::AgentHome home;
  std::string dir;
  explicit CertFolder(mode_t keyMode, CertOf cert = &qxtest::TestCertificates::serverCert,
                      CertOf key = &qxtest::TestCertificates::serverKey)
      : dir(home.root() + "/certs") {
    const qxtest::TestCertificates& certs = qxtest::testCertificates();
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(certs.*cert, dir + "/proxy.cert");
    std::filesystem::copy_file(certs.*key, dir + "/proxy.key");
    chmod((dir + "/proxy.key").c_str(), keyMode);
  }
};

struct Agent {
  std::string app, name;  // its application, and the name of its requests and methods
  std::unique_ptr<TracedAgentProcess> process;
  std::vector<long long> ids;
};

// The settings of an agent process of application `app` whose proxy listens on `proxyPort`.
std::map<std::string, std::string> agentEnv(const std::string& app, int proxyPort, const char* transport) {
  return {{"TRV_APP_AGENT_QXCHOST", "10.255.255.1"},
          {"TRV_APP_AGENT_PROXYMODE", "1"},
          {"TRV_APP_AGENT_PROXYIP", "127.0.0.1"},
          {"TRV_APP_AGENT_PROXYPORT", std::to_string(proxyPort)},
          {"TRV_APP_AGENT_PROXYPROTOCOL", transport},
          {"SSL_CERT_FILE", qxtest::testCertificates().caCert},
          {"TRV_APP_AGENT_INSTANCE", app},
          {"TRV_APP_AGENT_TIER", "T"},
          {"TRV_APP_AGENT_SERVER", "S"}};
}

std::unique_ptr<TracedAgentProcess> startAgent(const std::string& app, int proxyPort, const char* transport) {
  return std::make_unique<TracedAgentProcess>(agentEnv(app, proxyPort, transport));
}

struct WebsocketRun {
  const char* name;
  const char* agentTransport;  // what the agents' proxy settings name
  bool tls;                    // the proxy has a certificate folder
  // The proxy's own collector transport: a secure one makes TLS client contexts in the proxy
  // while agents' TLS handshakes with its server are under way.
  qxtest::CollectorTransport collector;
};

class ProxyOverWebsocket : public ::testing::TestWithParam<WebsocketRun> {};

// Two processes of application A and one of B, all over websocket: A's collector data connection
// carries the start and end of every request of both A processes (and their methods), B's only B's.
TEST_P(ProxyOverWebsocket, EachApplicationsCollectorGetsTheRequestsOfItsOwnProcesses) {
  const WebsocketRun& run = GetParam();
  TestCollector collector(qxtest::replyOffering(run.collector), 0, qxtest::listenerFor(run.collector));
  CertFolder certs(0600);
  ProxyProcess proxy("proxyWebsocket=1\n" + (run.tls ? "proxyCertDir=" + certs.dir + "\n" : std::string()),
                     collectorEnv(collector, run.collector));
  ASSERT_GT(proxy.port(), 0) << proxy.trace();
  EXPECT_TRUE(proxy.waitForTrace(run.tls ? "(websocket over TLS)" : "(websocket)", kWait));

  std::vector<Agent> agents(3);
  const char* names[][2] = {{"A", "a1"}, {"A", "a2"}, {"B", "b1"}};
  for (size_t i = 0; i < agents.size(); ++i) {
    agents[i].app = names[i][0];
    agents[i].name = names[i][1];
    agents[i].process = startAgent(agents[i].app, proxy.port(), run.agentTransport);
  }
  ASSERT_TRUE(collector.sendControlTo("A", kStart, kWait)) << proxy.trace();
  ASSERT_TRUE(collector.sendControlTo("B", kStart, kWait)) << proxy.trace();
  for (Agent& a : agents) ASSERT_TRUE(a.process->waitRunning(kWait)) << a.process->traceLog();
  ASSERT_TRUE(collector.waitUntil(
      [&] { return countOf(dataOf(collector, "A"), "99,") > 0 && countOf(dataOf(collector, "B"), "99,") > 0; }, kWait));

  constexpr int kRequests = 5;
  for (Agent& a : agents) {
    a.ids = a.process->trace(kRequests, a.name, 2, kWait);
    ASSERT_EQ(a.ids.size(), static_cast<size_t>(kRequests)) << a.process->traceLog();
  }
  auto ended = [&](const std::string& app) { return countOf(dataOf(collector, app), "\n4,"); };
  ASSERT_TRUE(collector.waitUntil([&] { return ended("A") >= 2 * kRequests && ended("B") >= kRequests; }, kWait))
      << dataOf(collector, "A") << proxy.trace();
  const std::map<std::string, std::string> bytes{{"A", dataOf(collector, "A")}, {"B", dataOf(collector, "B")}};
  for (const Agent& a : agents) {
    const std::string& own = bytes.at(a.app);
    const std::string& other = bytes.at(a.app == "A" ? "B" : "A");
    for (long long id : a.ids) {
      EXPECT_EQ(countOf(own, "\n2," + std::to_string(id) + ","), 1u) << a.name << " " << id;
      EXPECT_EQ(countOf(own, "\n4," + std::to_string(id) + ","), 1u) << a.name << " " << id;
    }
    EXPECT_NE(own.find("," + a.name + "_2,"), std::string::npos) << a.name;  // its methods' id records
    EXPECT_EQ(other.find("," + a.name + "_"), std::string::npos) << a.name;
  }
  EXPECT_EQ(ended("A"), 2u * kRequests);
  EXPECT_EQ(ended("B"), static_cast<size_t>(kRequests));
  for (Agent& a : agents) EXPECT_EQ(a.process->finish(kWait), 0) << a.process->traceLog();
}

INSTANTIATE_TEST_SUITE_P(Transports, ProxyOverWebsocket,
                         ::testing::Values(WebsocketRun{"Websocket", "WS", false, qxtest::CollectorTransport::Tcp},
                                           WebsocketRun{"Tls", "WSS", true, qxtest::CollectorTransport::Wss}),
                         [](const auto& info) { return std::string(info.param.name); });

// A private key that others may read, or a folder without one, keeps the server from starting: the
// proxy says why and retries.
TEST(ProxyOverWebsocket, RefusesAKeyThatOthersMayRead) {
  TestCollector collector;
  CertFolder certs(0640);
  struct Case {
    const char* name;
    std::string folder;
    const char* line;
  };
  const Case cases[] = {
      {"group-readable key", certs.dir, "proxy.key' is refused: it must belong to uid"},
      {"no such folder", certs.dir + "/none", "cannot be opened"},
  };
  for (const Case& c : cases) {
    ProxyProcess proxy("proxyWebsocket=1\nproxyCertDir=" + c.folder + "\n", collectorEnv(collector), false);
    EXPECT_TRUE(proxy.waitForTrace("Proxy Server Failed to Start", kWait)) << c.name << proxy.trace();
    EXPECT_NE(proxy.trace().find(c.line), std::string::npos) << c.name << proxy.trace();
    EXPECT_EQ(proxy.trace().find("Proxy Started at"), std::string::npos) << c.name;
  }
}

// Commands the collector sends one behind the other reach a websocket agent as messages of their
// own, in order; a client of the raw sub-protocol is connected, and what it sends is logged and
// registers nothing.
TEST(ProxyOverWebsocket, QueuedCommandsGoOutInOrderAndARawClientIsOnlyLogged) {
  TestCollector collector;
  ProxyProcess proxy("proxyWebsocket=1\n", collectorEnv(collector));
  ASSERT_GT(proxy.port(), 0) << proxy.trace();
  qxtest::ProxyWsConn raw(proxy.port(), "QX_tcp");
  ASSERT_TRUE(raw.upgraded());
  ASSERT_TRUE(raw.send(qxtest::registration("qx_ctrl_msg_req:", "R", 300)));
  EXPECT_TRUE(proxy.waitForTrace("control callback reason:", kWait)) << proxy.trace();
  EXPECT_NE(proxy.trace().find("in:qx_ctrl_msg_req:appName=R;"), std::string::npos) << proxy.trace();

  qxtest::ProxyWsConn ctrl(proxy.port());
  ASSERT_TRUE(ctrl.upgraded());
  ASSERT_TRUE(ctrl.send(qxtest::registration("qx_ctrl_msg_req:", "A", 100)));
  ASSERT_TRUE(ctrl.waitForText("procIndex=", kWait)) << proxy.trace();
  const std::string beat = "qx_control_req:action=reconnect;heartBeat;dataConnState=1;AutosensorConnState=1;";
  ASSERT_TRUE(collector.sendControlTo("A", beat + "seq=1;\n" + beat + "seq=2;\n"));
  ASSERT_TRUE(ctrl.waitForText("seq=2;", kWait)) << proxy.trace();
  const std::vector<std::string> messages = ctrl.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_NE(messages[1].find("seq=1;"), std::string::npos) << messages[1];
  EXPECT_EQ(messages[1].find("seq=2;"), std::string::npos) << messages[1];
  EXPECT_NE(messages[2].find("seq=2;"), std::string::npos) << messages[2];
  // The raw client registered nothing: no collector conversation of its application.
  EXPECT_EQ(collector.countLines(ConnKind::Control, qxtest::contains("appName=R;")), 0u);
}

struct RefusedCert {
  const char* name;
  CertOf cert, key;
};

class ProxyCertificate : public ::testing::TestWithParam<RefusedCert> {};

// An agent verifies the proxy's certificate as a collector's: one it cannot verify (self-signed, or
// for another host) ends the connection before anything is registered.
TEST_P(ProxyCertificate, AnAgentRefusesAProxyItCannotVerify) {
  TestCollector collector;
  CertFolder certs(0600, GetParam().cert, GetParam().key);
  ProxyProcess proxy("proxyWebsocket=1\nproxyCertDir=" + certs.dir + "\n", collectorEnv(collector));
  ASSERT_GT(proxy.port(), 0) << proxy.trace();
  qxtest::useShortControlWaits();
  qxStartControlTraceLevel = std::max(qxStartControlTraceLevel.load(), 1);
  qxtest::ScopedEnv env;
  const std::map<std::string, std::string> vars = agentEnv("A", proxy.port(), "WSS");
  for (const auto& [name, value] : vars) env.set(name.c_str(), value.c_str());
  qxtest::StartedAgent agent(std::function<void(const qxtest::AgentHome&)>{}, "cppAgent", 1);
  EXPECT_TRUE(qxtest::waitFor([&] { return agent.traceText().find("Control connection error") != std::string::npos; },
                              kWait));
  EXPECT_EQ(collector.connectionCount(ConnKind::Control), 0u);
  agent_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyCertificate,
                         ::testing::Values(RefusedCert{"SelfSigned", &qxtest::TestCertificates::selfSignedCert,
                                                       &qxtest::TestCertificates::selfSignedKey},
                                           RefusedCert{"WrongHost", &qxtest::TestCertificates::wrongHostCert,
                                                       &qxtest::TestCertificates::wrongHostKey}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
