// Thin agents send datagrams to the qxproxy program: each function and
// server name has one collector conversation, whose data connection carries
// the replayed transactions of its agents.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "qxlb_encode.h"
#include "support/collector_run.h"
#include "support/proxy_process.h"
#include "support/test_collector.h"
#include "support/thin_agent.h"

namespace {

using qxtest::ConnKind;
using qxtest::countOf;
using qxtest::dataOf;
using qxtest::Ms;
using qxtest::ProxyProcess;
using qxtest::TestCollector;
using qxtest::ThinAgent;
using qxtest::thinDatagram;
using qxtest::thinTags;

const Ms kWait{30000};
const std::string kStart = "qx_control_req:action=start_instrumentation;status=running;bciInstrSessionPct=100;\n";

std::map<std::string, std::string> proxyEnv(const TestCollector& c) {
  std::string port = std::to_string(c.port());
  return {{"TRV_APP_AGENT_QXCHOST", "127.0.0.1"},
          {"TRV_APP_AGENT_QXCPORT", port},
          {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", "TCP:" + port},
          {"QX_PROXY_UDP_ANY_PORT", "1"},
          {"QX_PROXY_UDP_EXPIRY_MS", "50"}};
}

size_t openControls(const TestCollector& c) {
  size_t n = 0;
  for (const auto& conn : c.connections(ConnKind::Control)) n += conn.open ? 1 : 0;
  return n;
}

int udpPortOf(const ProxyProcess& proxy) {
  const std::string mark = "UDP gateway started at '127.0.0.1:";
  if (!proxy.waitForTrace(mark, kWait)) return 0;
  const std::string t = proxy.trace();
  return std::atoi(t.c_str() + t.find(mark) + mark.size());
}

// One thin agent of function `func` of application `app`.
struct Thin {
  ThinAgent sock;
  std::string func, app;
  Thin(int port, std::string f, std::string a) : sock(port), func(std::move(f)), app(std::move(a)) {}
  qxtest::ThinHeader header(const std::string& req, int16_t type) const {
    return {req, "", func, thinTags(app, "S"), 2, type};
  }
  std::optional<std::string> ask(const std::string& req, int16_t type) {
    sock.send(thinDatagram(header(req, type)));
    return sock.receive(kWait);
  }
  void data(const std::string& req, const std::string& frames) { sock.send(thinDatagram(header(req, 0), frames)); }
};

std::string startOf(long long fpi) {
  return qxFrameBytes(qxTransactionStartFrame(-1, fpi, nullptr, "/udp", nullptr, nullptr, nullptr, nullptr, 0));
}
std::string methodOf(long long fpi) {
  return qxFrameBytes(qxMethodEntryFrame(0, fpi, 1, "handle", nullptr, nullptr, 0, nullptr)) +
         qxFrameBytes(qxMethodExitFrame(0, 200, 1, 0, 1, 3, fpi, 0, "handle", nullptr, 0, 0, nullptr));
}
std::string endOf(long long fpi) {
  return qxFrameBytes(qxTransactionEndFrame(200, fpi, 0, 0, 0)) + qxFrameBytes(qxTransactionResetFrame(fpi));
}

TEST(UdpProxy, ThinAgentsOfOneFunctionShareAConversationAndTheirRequestsStayApart) {
  TestCollector collector;
  ProxyProcess proxy("", proxyEnv(collector));
  const int port = udpPortOf(proxy);
  ASSERT_GT(port, 0) << proxy.trace();
  Thin f1(port, "F", "UA"), f2(port, "F", "UA"), g(port, "G", "UB");
  for (Thin* t : {&f1, &f2, &g}) EXPECT_EQ(t->ask("hb", 3), "Heart Beat Received");
  ASSERT_TRUE(collector.sendControlTo("UA", kStart));
  ASSERT_TRUE(collector.sendControlTo("UB", kStart));
  ASSERT_TRUE(collector.waitUntil(
      [&] { return countOf(dataOf(collector, "UA"), "99,") > 0 && countOf(dataOf(collector, "UB"), "99,") > 0; },
      kWait))
      << collector.bytes(ConnKind::Data);
  // One conversation per function, registered with the names of its agents' tags.
  const auto controls = collector.connections(ConnKind::Control);
  ASSERT_EQ(controls.size(), 2u);
  for (const std::string app : {"UA", "UB"}) {
    int found = 0;
    for (const auto& c : controls)
      if (!c.lines.empty() && c.lines[0].find("=" + app + ";") != std::string::npos) {
        ++found;
        EXPECT_NE(c.lines[0].find("=T1;"), std::string::npos) << c.lines[0];
        EXPECT_NE(c.lines[0].find("=S;"), std::string::npos) << c.lines[0];
      }
    EXPECT_EQ(found, 1) << app;
  }
  // Two requests of F interleaved, one per agent, and one of G.
  f1.data("req1", startOf(11));
  f2.data("req2", startOf(12));
  g.data("req3", startOf(13) + methodOf(13) + endOf(13));
  f2.data("req2", methodOf(12));
  f1.data("req1", methodOf(11) + endOf(11));
  f2.data("req2", endOf(12));
  ASSERT_TRUE(collector.waitUntil(
      [&] { return countOf(dataOf(collector, "UA"), "\n4,") >= 2 && countOf(dataOf(collector, "UB"), "\n4,") >= 1; },
      kWait))
      << dataOf(collector, "UA");
  const std::string a = dataOf(collector, "UA"), b = dataOf(collector, "UB");
  EXPECT_EQ(countOf(a, "\n4,11,"), 1u);
  EXPECT_EQ(countOf(a, "\n4,12,"), 1u);
  EXPECT_EQ(countOf(a, "\n4,13,"), 0u);
  EXPECT_EQ(countOf(b, "\n4,13,"), 1u);
  EXPECT_NE(a.find(",handle,"), std::string::npos);
}

// With a time-out of one second and heart-beats only, the instance closes its
// conversation; the next datagram opens a new one in the freed slot.
TEST(UdpProxy, AnIdleInstanceClosesItsConversationAndIsMadeAnew) {
  TestCollector collector;
  ProxyProcess proxy("proxyudpTimeout=1\n", proxyEnv(collector));
  const int port = udpPortOf(proxy);
  ASSERT_GT(port, 0) << proxy.trace();
  Thin f(port, "F", "UA");
  EXPECT_EQ(f.ask("hb", 3), "Heart Beat Received");
  ASSERT_TRUE(collector.waitUntil([&] { return openControls(collector) == 1; }, kWait));
  // Heart-beats go on (a few a second) and keep nothing alive: the first conversation
  // closes, and a heart-beat after that opens a second one.
  auto lastBeat = std::chrono::steady_clock::now();
  ASSERT_TRUE(collector.waitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - lastBeat > Ms(200)) {
          f.ask("hb", 3);
          lastBeat = std::chrono::steady_clock::now();
        }
        const auto controls = collector.connections(ConnKind::Control);
        return controls.size() >= 2 && !controls[0].open && openControls(collector) == 1;
      },
      kWait))
      << proxy.trace();
}

}  // namespace
