// Thin agents send datagrams to the qxproxy program: each function and
// server name has one collector conversation, whose data connection carries
// the replayed transactions of its agents.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "QXMessageHandling.h"
#include "qxlb_encode.h"
#include "support/log_server.h"
#include "support/collector_run.h"
#include "support/proxy_process.h"
#include "support/test_collector.h"
#include "support/thin_agent.h"
#include "support/wait_bound.h"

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

using qxtest::kWait;
using qxtest::kStartCommand;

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
  ASSERT_TRUE(collector.sendControlTo("UA", kStartCommand));
  ASSERT_TRUE(collector.sendControlTo("UB", kStartCommand));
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

// With a time-out of one second the instance closes its conversation, also with a transaction open
// (once its data thread has ended; it closes its own connection, the open transaction's records and
// record 10 last); heart-beats keep nothing alive. The next datagram opens a new conversation in the
// freed slot, which carries the next requests.
TEST(UdpProxy, AnIdleInstanceClosesItsConversationAndIsMadeAnew) {
  TestCollector collector;
  ProxyProcess proxy("proxyudpTimeout=1\n", proxyEnv(collector));
  const int port = udpPortOf(proxy);
  ASSERT_GT(port, 0) << proxy.trace();
  Thin f(port, "F", "UA");
  EXPECT_EQ(f.ask("hb", 3), "Heart Beat Received");
  ASSERT_TRUE(collector.waitUntil([&] { return openControls(collector) == 1; }, kWait));
  ASSERT_TRUE(collector.sendControlTo("UA", kStartCommand));
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "UA"), "99,") > 0; }, kWait));
  f.data("req1", startOf(21) + methodOf(21));
  // Heart-beats go on (a few a second): the first conversation closes, and a heart-beat after
  // that opens a second one.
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
  EXPECT_TRUE(collector.waitForClosed(ConnKind::Data, 0, kWait));
  ASSERT_TRUE(collector.sendControlTo("UA", kStartCommand));
  ASSERT_TRUE(collector.waitForConnections(ConnKind::Data, 2, kWait));
  f.data("req2", startOf(22) + methodOf(22) + endOf(22));
  ASSERT_TRUE(collector.waitForBytes(ConnKind::Data, [](const std::string& b) { return countOf(b, "\n4,22,") == 1; },
                                     kWait))
      << proxy.trace();
  // The transaction left open ended with its run, on the first conversation's connection ahead of
  // record 10 (type 7: cut by the end of the run); nothing of it on the second.
  const auto data = collector.connections(ConnKind::Data);
  const std::string& first = data[0].bytes;
  EXPECT_EQ(countOf(first, "\n4,21,"), 1u);
  EXPECT_LT(first.find("\n4,21,"), first.find("\n10,\n"));
  EXPECT_NE(first.find(",2,7,,0,-1,", first.find("\n4,21,")), std::string::npos);
  EXPECT_EQ(countOf(data[1].bytes, "\n4,21,"), 0u);
  EXPECT_EQ(proxy.trace().find("still runs after"), std::string::npos);
}

// The lines of the control conversation registered for application `app`.
std::vector<std::string> controlLinesOf(const TestCollector& c, const std::string& app) {
  for (const auto& conn : c.connections(ConnKind::Control))
    if (!conn.lines.empty() && conn.lines[0].find("=" + app + ";") != std::string::npos) return conn.lines;
  return {};
}

// The first line of `app`'s conversation holding every one of `parts`, or "".
std::string controlLineWith(const TestCollector& c, const std::string& app, const std::vector<std::string>& parts) {
  for (const std::string& l : controlLinesOf(c, app)) {
    bool all = true;
    for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) return l;
  }
  return "";
}

std::string faultInjection(const std::string& id, const std::string& json) {
  char* enc = nullptr;
  const int n = encodeBody(json.c_str(), json.size(), &enc);
  std::string body(enc, static_cast<size_t>(n));
  std::free(enc);
  return "QexalonMessage 2.0;Version:2.0;TxnId:11;SeqNo:7;MsgName:application_mirex_inject;Instance:F;Server:S;BWMID:" +
         id + ";PODName:p1;ContentLength:" + std::to_string(body.size()) + ";\n" + body + "\n\n";
}

TEST(UdpProxy, AFaultInjectionRequestReachesItsTargetsAgentsAndItsEndIsReportedOnItsConversation) {
  TestCollector collector;
  auto env = proxyEnv(collector);
  env["QX_PROXY_MIREX_PASS_MS"] = "100";
  env["QX_PROXY_CTRL_POLL_MS"] = "100";
  ProxyProcess proxy("", env);
  const int port = udpPortOf(proxy);
  ASSERT_GT(port, 0) << proxy.trace();
  Thin f1(port, "F", "UA"), f2(port, "F", "UA"), g(port, "G", "UB");
  for (Thin* t : {&f1, &f2, &g}) EXPECT_EQ(t->ask("hb", 3), "Heart Beat Received");
  ASSERT_TRUE(collector.sendControlTo("UB", kStartCommand));
  ASSERT_TRUE(collector.sendControlTo("UA", kStartCommand.substr(0, kStartCommand.size() - 1) + "ControlThreadTraceLevel=1;\n"));
  // A's trace level, which the response's log line needs, holds once A's run has its data connection.
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "UA"), "99,") > 0; }, kWait));
  // Sent to B's conversation, the request reaches F's agents.
  ASSERT_TRUE(collector.sendControlTo("UB", faultInjection("bw-1", "{\"totalDurationInSec\":1,\"enable\":1}")));
  for (Thin* t : {&f1, &f2}) {
    auto got = t->sock.receive(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rfind("QexalonMessage 2.0;", 0), 0u) << *got;
    EXPECT_NE(got->find("BWMID:bw-1;"), std::string::npos) << *got;
    EXPECT_NE(got->find("\n{\"totalDurationInSec\":1,\"enable\":1}\n"), std::string::npos) << *got;
  }
  // An agent's response is logged and ends nothing.
  f1.sock.send(thinDatagram(f1.header("r", 1), "QexalonMessage 2.0;MsgType:1;Status:Success;BWMID:bw-1;"));
  // The end, reported on B's conversation that delivered it.
  ASSERT_TRUE(collector.waitUntil(
      [&] { return !controlLineWith(collector, "UB", {"BWMID:bw-1;", "Status:Success;"}).empty(); }, kWait))
      << proxy.trace();
  EXPECT_TRUE(controlLineWith(collector, "UA", {"BWMID:bw-1;"}).empty());
  // The response is a datagram of its own: it may be read after the end went out.
  EXPECT_TRUE(proxy.waitForTrace("Got response from agent", kWait));
  EXPECT_EQ(f1.ask("hb", 3), "Heart Beat Received");

  // A long request that a stop ends early: the agents get both, the end says "Stopped".
  ASSERT_TRUE(collector.sendControlTo("UA", faultInjection("bw-2", "{\"totalDurationInSec\":600,\"enable\":1}")));
  ASSERT_TRUE(f2.sock.receive(kWait));
  EXPECT_NE(f2.ask("hb", 3).value_or("").find("BWMID:bw-2;"), std::string::npos);
  ASSERT_TRUE(collector.sendControlTo("UA", faultInjection("bw-2", "{\"totalDurationInSec\":600,\"enable\":0}")));
  auto stop = f2.sock.receive(kWait);
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->find("\"enable\":0"), std::string::npos) << *stop;
  ASSERT_TRUE(collector.waitUntil(
      [&] { return !controlLineWith(collector, "UA", {"BWMID:bw-2;", "Status:Success;", "Message:Stopped;"}).empty(); },
      kWait))
      << proxy.trace();
}

// Log lines and cookie values of a request that is open in the proxy.
TEST(UdpProxy, LogLinesAndCookieValuesFindTheLiveTransactionOfTheirRequest) {
  qxtest::LogServer logs(qxtest::LogServer::Options{false, "", ""});
  TestCollector collector;
  auto env = proxyEnv(collector);
  env["KL_SERVER_HTTP_ENABLE"] = "1";
  ProxyProcess proxy("", env);
  const int port = udpPortOf(proxy);
  ASSERT_GT(port, 0) << proxy.trace();
  Thin f(port, "F", "UA");
  EXPECT_EQ(f.ask("hb", 3), "Heart Beat Received");
  ASSERT_TRUE(collector.sendControlTo(
      "UA", kStartCommand.substr(0, kStartCommand.size() - 1) + "enableQXSession=1%201%200%201%20SID%20example.com;" +
                "enableQXKLDataTransfer=" + logs.keywordValue() + ";QXKLFlushInterval=40;enableUpdateLogMsgForKL=1;\n"));
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "UA"), "99,") > 0; }, kWait));
  // The session settings of the start line are pushed to the instance's agent.
  auto pushed = f.sock.receive(kWait);
  ASSERT_TRUE(pushed);
  EXPECT_NE(pushed->find("\"CookieName\": \"SID\""), std::string::npos) << *pushed;
  f.data("s1", startOf(21));
  // The cookie value of the open transaction: ten fields.
  auto value = f.ask("s1", 6);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->rfind("QXcookieValue:", 0), 0u) << *value;
  EXPECT_EQ(std::count(value->begin(), value->end(), '-'), 9) << *value;
  // Lines of the request reach the log server with the request's flowpath; a line of a
  // request without a transaction goes nowhere. Lines before the log thread connects are
  // dropped, so they go on until one arrives.
  auto has = [](const std::vector<qxtest::LogRequest>& reqs, const std::string& text) {
    for (const auto& r : reqs)
      for (const std::string& m : r.messages())
        if (m.find(text) != std::string::npos) return true;
    return false;
  };
  auto lastSent = std::chrono::steady_clock::now() - Ms(1000);
  ASSERT_TRUE(qxtest::waitFor(
      [&] {
        if (std::chrono::steady_clock::now() - lastSent > Ms(200)) {
          f.sock.send(thinDatagram(f.header("orphan", 7), "line of nobody"));
          f.sock.send(thinDatagram(f.header("s1", 7), "line of s1"));
          lastSent = std::chrono::steady_clock::now();
        }
        return has(logs.requests(), "line of s1");
      },
      kWait))
      << proxy.trace();
  bool attached = false;
  for (const auto& r : logs.requests())
    for (const std::string& m : r.messages())
      if (m.find("line of s1") != std::string::npos) attached = m.find(":T1:S:UA][FP:") != std::string::npos;
  EXPECT_TRUE(attached) << logs.requests().back().body;
  EXPECT_FALSE(has(logs.requests(), "line of nobody"));
  // Once the transaction has ended, no value is given.
  f.data("s1", methodOf(21) + endOf(21));
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "UA"), "\n4,21,") > 0; }, kWait));
  f.sock.send(thinDatagram(f.header("s1", 6)));
  EXPECT_EQ(f.ask("hb", 3), "Heart Beat Received");
}

}  // namespace
