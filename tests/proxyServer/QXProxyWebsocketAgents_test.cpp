// Agent processes of the library reach the qxproxy program over TCP and over
// websocket (and over TLS): each application's collector data connection
// carries the records of the requests its own processes traced, as an agent
// connected to the collector itself writes them for the same calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QXSys.h"
#include "qxcore.h"
#include "support/agent_fixture.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/proxy_process.h"
#include "support/scoped_env.h"
#include "support/test_certs.h"
#include "support/test_collector.h"
#include "support/traced_agent_process.h"
#include "support/wait_bound.h"

namespace {

using qxtest::ConnKind;
using qxtest::countOf;
using qxtest::dataOf;
using qxtest::Ms;
using qxtest::ProxyProcess;
using qxtest::TestCollector;
using qxtest::TracedAgentProcess;

using qxtest::kWait;

using qxtest::collectorEnv;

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

// An agent process of application `app` connected to collector `c` itself.
std::unique_ptr<TracedAgentProcess> startDirectAgent(const std::string& app, const TestCollector& c) {
  std::map<std::string, std::string> env = collectorEnv(c);
  for (const char* name : {"TRV_APP_AGENT_INSTANCE", "TRV_APP_AGENT_TIER", "TRV_APP_AGENT_SERVER"})
    env[name] = agentEnv(app, 0, "TCP").at(name);
  return std::make_unique<TracedAgentProcess>(env);
}

// ---- The records of a data connection, without what differs from run to run ----

using qxtest::fieldsOf;

std::string orUnknown(const std::map<std::string, std::string>& names, const std::string& id) {
  auto it = names.find(id);
  return it == names.end() ? "?" + id : it->second;
}

// Every run of digits of `text` as '#'.
std::string digitsHidden(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!digit)
      out += c;
    else if (out.empty() || out.back() != '#')
      out += '#';
  }
  return out;
}

// One transaction: its start, its method sequence (of every record 3 and of record 4) and its
// end, the method and BT ids given as names and the times, CPU values and ids left out.
struct Transaction {
  std::string start, sequence, end;
  int blobs = 0;  // its records 3
  std::string text() const { return start + " | " + sequence + " | " + end; }
};

class DataStream {
 public:
  explicit DataStream(const std::string& bytes) {
    std::vector<std::vector<std::string>> records;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f = fieldsOf(line);
      if (f.size() < 3) continue;
      if (f[0] == "5") methods_[f.back()] = line.substr(2, line.size() - 3 - f.back().size());  // "5,<name>,<id>"
      if (f[0] == "7") bts_[f[1]] = line.substr(3 + f[1].size());  // "7,<id>,<name>"
      if (f[0] == "2" || f[0] == "3" || f[0] == "4") records.push_back(std::move(f));
    }
    for (const std::vector<std::string>& f : records) add(f);
  }
  std::vector<std::string> texts(const std::vector<long long>& ids) const {
    std::vector<std::string> out;
    for (long long id : ids) out.push_back(tx_.count(id) ? tx_.at(id).text() : "missing " + std::to_string(id));
    return out;
  }
  int blobs(const std::vector<long long>& ids) const {
    int n = 0;
    for (long long id : ids) n += tx_.count(id) ? tx_.at(id).blobs : 0;
    return n;
  }

 private:
  // A record 2 without its ids (its session id is its own), start time, thread and caller position:
  // BT, URL and the rest. A record 4 without id, category, CPU and response time: status, BT, type,
  // trace flag and tag, where tags are on. The blob items of records 3 and 4 in order.
  void add(const std::vector<std::string>& f) {
    Transaction& t = tx_[std::atoll(f[1].c_str())];
    if (f[0] == "2" && f.size() > 6) {
      t.start = orUnknown(bts_, f[5]);
      for (size_t i = 6; i < f.size(); ++i) t.start += "," + (f[i] == f[1] ? std::string("id") : f[i]);
    } else if (f[0] == "3") {
      ++t.blobs;
      t.sequence += sequenceOf(joined(f, 2));
    } else if (f[0] == "4" && f.size() > 10) {
      const size_t blobAt = f.size() > 11 && f[10].find('_') == std::string::npos ? 11 : 10;  // a tag id first
      t.end = f[2] + "," + orUnknown(bts_, f[6]) + "," + f[7] + "," + f[8] + "," + f[9];
      if (blobAt == 11) t.end += "," + f[10];
      t.sequence += sequenceOf(joined(f, blobAt));
    }
  }
  static std::string joined(const std::vector<std::string>& f, size_t from) {
    std::string s;
    for (size_t i = from; i < f.size(); ++i) s += (i > from ? "," : "") + f[i];
    return s;
  }
  // The items of a blob: a method's entry or exit as its name and event, a tier or callout item
  // ("T...") and an exception mark ("e...") with its method or backend id as a name and the
  // numbers hidden.
  std::string sequenceOf(const std::string& blob) const {
    std::string out;
    for (size_t at = 0; at < blob.size();) {
      size_t end;
      if (blob[at] == 'T' || blob[at] == 'e') {
        end = blob.find('_', at);
        end = end == std::string::npos ? blob.size() : end + 1;
        out += calloutItem(blob.substr(at, end - at)) + " ";
      } else {
        end = blob.find("__", at);
        end = end == std::string::npos ? blob.size() : blob.find_first_not_of('_', end);
        if (end == std::string::npos) end = blob.size();
        const std::string item = blob.substr(at, end - at);
        const size_t colon = item.find(':');
        std::vector<std::string> f = fieldsOf(item.substr(colon == std::string::npos ? 0 : colon + 1), '_');
        out += orUnknown(methods_, item.substr(0, colon)) + (f.size() > 1 ? "/" + f[1] : "") + "/" +
               std::to_string(f.size()) + " ";
      }
      at = end;
    }
    return out;
  }
  // "T<seq>:<id>:<fields>_": the id as a name, the other numbers hidden; "e<seq>_" as "e#_".
  std::string calloutItem(const std::string& item) const {
    const size_t idAt = item.find(':');
    if (item[0] != 'T' || idAt == std::string::npos) return digitsHidden(item);
    const size_t restAt = std::min(item.find(':', idAt + 1), item.size());
    return "T:" + orUnknown(methods_, item.substr(idAt + 1, restAt - idAt - 1)) + digitsHidden(item.substr(restAt));
  }
  std::map<std::string, std::string> methods_, bts_;
  std::map<long long, Transaction> tx_;
};

struct WebsocketRun {
  const char* name;
  const char* agentTransport;  // what the agents' proxy settings name ("TCP": the proxy serves no websocket)
  bool tls;                    // the proxy has a certificate folder
  // The proxy's own collector transport: a secure one makes TLS client contexts in the proxy
  // while agents' TLS handshakes with its server are under way.
  qxtest::CollectorTransport collector;
};

class ProxiedAgents : public ::testing::TestWithParam<WebsocketRun> {};

// The callouts' kinds, and a blob limit that the longer request of each agent fills.
const std::string kEntryPoints = "m|queryCart|SQL_CALLOUT|1\nm|payment|HTTP_CALLOUT|1\n";
std::string startWith(const qxtest::FileService& files) {
  return "qx_control_req:action=start_instrumentation;status=running;bciInstrSessionPct=100;maxCharInSeqBlob=300;"
         "QXEntryPointsFile=" +
         files.valueFor("QXEntryPointsFile", "entry.txt") + ";\n";
}

// What each agent traces: requests with methods and callouts, and a longer one whose blob fills.
constexpr int kRequests = 4;
constexpr int kMethods = 2;
constexpr int kLongMethods = 12;
std::vector<long long> traceScript(TracedAgentProcess& p, const std::string& name) {
  std::vector<long long> ids = p.trace(kRequests, name, kMethods, kWait, 1);
  std::vector<long long> more = p.trace(1, name, kLongMethods, kWait, 1);
  ids.insert(ids.end(), more.begin(), more.end());
  return ids;
}

// Two processes of application A and one of B, all through the proxy: A's collector data connection
// carries the records 2, 3, 4 and 5 of every request of both A processes, each in its own id range,
// B's only B's; and each request's BT and method sequence are those that an agent connected to the
// collector itself writes for the same calls.
TEST_P(ProxiedAgents, EachApplicationsCollectorGetsTheRequestsOfItsOwnProcesses) {
  const WebsocketRun& run = GetParam();
  TestCollector collector(qxtest::replyOffering(run.collector), 0, qxtest::listenerFor(run.collector));
  qxtest::FileService files(collector);
  files.serveFile("QXEntryPointsFile", kEntryPoints);
  TestCollector directCollector;
  qxtest::FileService directFiles(directCollector);
  directFiles.serveFile("QXEntryPointsFile", kEntryPoints);
  CertFolder certs(0600);
  const bool websocket = std::string_view(run.agentTransport) != "TCP";
  ProxyProcess proxy(std::string(websocket ? "proxyWebsocket=1\n" : "") +
                         (run.tls ? "proxyCertDir=" + certs.dir + "\n" : std::string()),
                     collectorEnv(collector, run.collector));
  ASSERT_GT(proxy.port(), 0) << proxy.trace();
  if (websocket) EXPECT_TRUE(proxy.waitForTrace(run.tls ? "(websocket over TLS)" : "(websocket)", kWait));

  std::vector<Agent> agents(3);
  const char* names[][2] = {{"A", "a1"}, {"A", "a2"}, {"B", "b1"}};
  for (size_t i = 0; i < agents.size(); ++i) {
    agents[i].app = names[i][0];
    agents[i].name = names[i][1];
    agents[i].process = startAgent(agents[i].app, proxy.port(), run.agentTransport);
  }
  std::unique_ptr<TracedAgentProcess> direct = startDirectAgent("A", directCollector);
  ASSERT_TRUE(collector.sendControlTo("A", startWith(files), kWait)) << proxy.trace();
  ASSERT_TRUE(collector.sendControlTo("B", startWith(files), kWait)) << proxy.trace();
  ASSERT_TRUE(directCollector.sendControlTo("A", startWith(directFiles), kWait));
  for (Agent& a : agents) ASSERT_TRUE(a.process->waitRunning(kWait)) << a.process->traceLog();
  ASSERT_TRUE(direct->waitRunning(kWait)) << direct->traceLog();
  ASSERT_TRUE(collector.waitUntil(
      [&] { return countOf(dataOf(collector, "A"), "99,") > 0 && countOf(dataOf(collector, "B"), "99,") > 0; }, kWait));

  constexpr size_t kTraced = kRequests + 1;
  std::map<std::string, std::vector<long long>> directIds;
  for (Agent& a : agents) {
    a.ids = traceScript(*a.process, a.name);
    ASSERT_EQ(a.ids.size(), kTraced) << a.process->traceLog();
    directIds[a.name] = traceScript(*direct, a.name);
    ASSERT_EQ(directIds[a.name].size(), kTraced) << direct->traceLog();
  }
  auto ended = [&](const std::string& bytes) { return countOf(bytes, "\n4,"); };
  ASSERT_TRUE(collector.waitUntil(
      [&] { return ended(dataOf(collector, "A")) >= 2 * kTraced && ended(dataOf(collector, "B")) >= kTraced; }, kWait))
      << dataOf(collector, "A") << proxy.trace();
  ASSERT_TRUE(directCollector.waitUntil([&] { return ended(dataOf(directCollector, "A")) >= 3 * kTraced; }, kWait));
  const std::map<std::string, std::string> bytes{{"A", dataOf(collector, "A")}, {"B", dataOf(collector, "B")}};
  const std::map<std::string, DataStream> streams{{"A", DataStream(bytes.at("A"))}, {"B", DataStream(bytes.at("B"))}};
  const DataStream directStream(dataOf(directCollector, "A"));
  for (const Agent& a : agents) {
    const std::string& own = bytes.at(a.app);
    const std::string& other = bytes.at(a.app == "A" ? "B" : "A");
    for (long long id : a.ids) {
      for (const char* record : {"\n2,", "\n4,"})
        EXPECT_EQ(countOf(own, record + std::to_string(id) + ","), 1u) << a.name << " " << record << id;
      EXPECT_EQ(id >> 46, a.ids[0] >> 46) << a.name << " " << id;  // the id range of its process
    }
    EXPECT_NE(own.find("," + a.name + "_2,"), std::string::npos) << a.name;  // its methods' id records
    // The other application's processes may have the same ids: its BTs and methods tell them apart.
    EXPECT_EQ(other.find("," + a.name + "_"), std::string::npos) << a.name;
    EXPECT_EQ(other.find(",/" + a.name + "\n"), std::string::npos) << a.name;
    const DataStream& stream = streams.at(a.app);
    EXPECT_GT(stream.blobs({a.ids.back()}), 0) << a.name << own;  // the longer request's blob filled
    EXPECT_EQ(stream.texts(a.ids), directStream.texts(directIds.at(a.name))) << a.name;
  }
  EXPECT_NE(agents[0].ids[0] >> 46, agents[1].ids[0] >> 46);
  EXPECT_EQ(ended(bytes.at("A")), 2 * kTraced);
  EXPECT_EQ(ended(bytes.at("B")), kTraced);
  EXPECT_EQ(countOf(bytes.at("A"), "\n2,"), 2 * kTraced);
  for (Agent& a : agents) EXPECT_EQ(a.process->finish(kWait), 0) << a.process->traceLog();
  EXPECT_EQ(direct->finish(kWait), 0) << direct->traceLog();
}

INSTANTIATE_TEST_SUITE_P(Transports, ProxiedAgents,
                         ::testing::Values(WebsocketRun{"Tcp", "TCP", false, qxtest::CollectorTransport::Tcp},
                                           WebsocketRun{"Websocket", "WS", false, qxtest::CollectorTransport::Tcp},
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

// A handshake that carries an Origin header, as every browser's does, is refused before it is
// answered, whichever sub-protocol it asks for: a web page cannot register. One without it, as
// the agents send, registers.
TEST(ProxyOverWebsocket, AHandshakeWithAnOriginIsRefused) {
  TestCollector collector;
  ProxyProcess proxy("proxyWebsocket=1\n", collectorEnv(collector));
  ASSERT_GT(proxy.port(), 0) << proxy.trace();
  for (const char* protocol : {"QX_ws", "QX_tcp", "ws_control"}) {
    qxtest::ProxyWsConn page(proxy.port(), protocol, "Origin: http://evil.example\r\n");
    EXPECT_FALSE(page.upgraded()) << protocol << ": " << page.handshakeReply();
    page.send(qxtest::registration("qx_ctrl_msg_req:", "A", 100));
    EXPECT_FALSE(page.waitForText("procIndex=", Ms(200))) << protocol;
  }
  EXPECT_TRUE(proxy.waitForTrace("Websocket handshake refused from '127.0.0.1': it carries the Origin "
                                 "'http://evil.example' of a web page",
                                 kWait))
      << proxy.trace();
  EXPECT_EQ(collector.countLines(ConnKind::Control, qxtest::contains("appName=A;")), 0u);
  qxtest::ProxyWsConn agent(proxy.port());
  ASSERT_TRUE(agent.upgraded()) << agent.handshakeReply();
  ASSERT_TRUE(agent.send(qxtest::registration("qx_ctrl_msg_req:", "A", 100)));
  EXPECT_TRUE(agent.waitForText("procIndex=0", kWait)) << proxy.trace();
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
