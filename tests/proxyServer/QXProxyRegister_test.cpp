// Instances that no agent process uses any more are released, and no client takes every
// connection of the proxy.
#include "proxyServer/QXProxyRegister.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/proxy_process.h"
#include "support/test_collector.h"
#include "support/traced_agent_process.h"
#include "support/wait_bound.h"

namespace {

using qxtest::ConnKind;
using qxtest::Ms;
using qxtest::ProxyAgentConn;
using qxtest::ProxyProcess;
using qxtest::registration;
using qxtest::TestCollector;
using qxtest::TracedAgentProcess;

using qxtest::kWait;

// The proxy's collector settings, with instances released 200 ms after their last agent left.
std::map<std::string, std::string> releasingEnv(const TestCollector& c) {
  std::map<std::string, std::string> env = qxtest::collectorEnv(c);
  env["QX_PROXY_RELEASE_MS"] = "200";
  return env;
}

// A line of /proc/<pid>/status ("VmRSS", "Threads") as its number.
long long statusOf(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  return -1;
}

size_t openControlConnections(const TestCollector& c) {
  size_t open = 0;
  for (const qxtest::ConnectionRecord& r : c.connections(ConnKind::Control)) open += r.open ? 1 : 0;
  return open;
}

}  // namespace

// A few hundred short registrations of applications that go away: each instance is released once
// its processes are gone (its collector connections closed, its threads ended) and its slot serves
// the next one, so the proxy's threads and resident memory come back near where they began; then
// a real agent registers and traces.
TEST(ProxyInstanceRelease, ShortRegistrationsThatGoAwayLeaveNothingBehind) {
  TestCollector collector;
  ProxyProcess proxy("", releasingEnv(collector));
  ASSERT_GT(proxy.port(), 0) << proxy.trace();
  const int pid = proxy.pid();
  const long long threads0 = statusOf(pid, "Threads");
  const long long rss0 = statusOf(pid, "VmRSS");
  constexpr int kBatches = 15, kBatch = 20;
  long long peakThreads = 0;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::unique_ptr<ProxyAgentConn>> conns;
    for (int i = 0; i < kBatch; ++i) {
      conns.push_back(std::make_unique<ProxyAgentConn>(proxy.port()));
      ASSERT_TRUE(conns.back()->send(registration("qx_ctrl_msg_req:", "Gone" + std::to_string(b * kBatch + i), 500 + i)));
    }
    for (auto& c : conns) ASSERT_TRUE(c->waitForText(";procIndex=0\n", kWait)) << proxy.trace();
    // The collector starts each run, as it does: every instance gets its data and auto-sensor threads.
    for (int i = 0; i < kBatch; ++i)
      ASSERT_TRUE(collector.sendControlTo("Gone" + std::to_string(b * kBatch + i),
                                          "qx_control_req:action=start_instrumentation;status=running;\n"));
    ASSERT_TRUE(collector.waitUntil([&] { return collector.connections(ConnKind::Data).size() >= size_t((b + 1) * kBatch); },
                                    kWait));
    peakThreads = std::max(peakThreads, statusOf(pid, "Threads"));
    conns.clear();
    // Released: the threads of the batch end and its collector conversations close.
    ASSERT_TRUE(qxtest::waitFor([&] { return statusOf(pid, "Threads") <= threads0; }, kWait))
        << "batch " << b << ": " << statusOf(pid, "Threads") << " threads";
    ASSERT_TRUE(collector.waitUntil([&] { return openControlConnections(collector) == 0; }, kWait));
  }
  EXPECT_GE(peakThreads, threads0 + 2 * kBatch);  // the instances did run threads of their own
  EXPECT_EQ(qxtest::countOf(proxy.trace(), "the slot is released"), size_t(kBatches * kBatch));
  for (const qxtest::ConnectionRecord& r : collector.connections(ConnKind::Data)) EXPECT_FALSE(r.open);
  for (const qxtest::ConnectionRecord& r : collector.connections(ConnKind::AutoSensor)) EXPECT_FALSE(r.open);

  // A real agent registers on a slot of the departed ones and traces.
  TracedAgentProcess agent({{"TRV_APP_AGENT_QXCHOST", "10.255.255.1"},
                            {"TRV_APP_AGENT_PROXYMODE", "1"},
                            {"TRV_APP_AGENT_PROXYIP", "127.0.0.1"},
                            {"TRV_APP_AGENT_PROXYPORT", std::to_string(proxy.port())},
                            {"TRV_APP_AGENT_INSTANCE", "Real"},
                            {"TRV_APP_AGENT_TIER", "T"},
                            {"TRV_APP_AGENT_SERVER", "S"}});
  ASSERT_TRUE(collector.sendControlTo(
      "Real", "qx_control_req:action=start_instrumentation;status=running;bciInstrSessionPct=100;\n", kWait))
      << proxy.trace();
  ASSERT_TRUE(agent.waitRunning(kWait)) << agent.traceLog();
  const std::vector<long long> ids = agent.trace(3, "real", 2, kWait);
  ASSERT_EQ(ids.size(), 3u) << agent.traceLog();
  ASSERT_TRUE(collector.waitUntil([&] { return qxtest::countOf(qxtest::dataOf(collector, "Real"), "\n4,") >= 3; }, kWait))
      << proxy.trace();

  const long long threads = statusOf(pid, "Threads"), rss = statusOf(pid, "VmRSS");
  // The real agent's instance runs three threads; what the departed instances used is back, or
  // kept by the slots for the instances to come: far less than one instance of each would take
  // (some 5 MiB each).
  EXPECT_LE(threads, threads0 + 3) << threads0 << " threads at the start";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow and quarantine grow on their own
  EXPECT_LE(rss, rss0 + 48 * 1024) << rss0 << " kB at the start";
#else
  (void)rss;
  (void)rss0;
#endif
  EXPECT_EQ(agent.finish(kWait), 0) << agent.traceLog();
}

// Connections are capped per peer user: past the cap a new one is refused with a log line, and a
// place freed is taken again.
TEST(ProxyInstanceRelease, ConnectionsOfOneUserAreCapped) {
  TestCollector collector;
  ProxyProcess proxy("proxyMaxConnectionsPerUser=3\n", releasingEnv(collector));
  ASSERT_GT(proxy.port(), 0) << proxy.trace();
  std::vector<std::unique_ptr<ProxyAgentConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<ProxyAgentConn>(proxy.port()));
    ASSERT_TRUE(conns.back()->send(registration("qx_ctrl_msg_req:", "A", 100 + i)));
    ASSERT_TRUE(conns.back()->waitForText(";procIndex=", kWait)) << proxy.trace();
  }
  ProxyAgentConn fourth(proxy.port());
  EXPECT_TRUE(fourth.waitClosed(kWait));
  EXPECT_TRUE(proxy.waitForTrace("agent connections open, as many as one user may", kWait)) << proxy.trace();
  conns.pop_back();
  // Once the proxy has seen that one go, a new one is let in.
  ASSERT_TRUE(qxtest::waitFor([&] {
    ProxyAgentConn again(proxy.port());
    again.send(registration("qx_ctrl_msg_req:", "A", 200));
    return again.waitForText(";procIndex=", Ms(500));
  }, kWait)) << proxy.trace();
}
