// Garbage-collection report lines reaching the collector's auto-sensor
// connection through the proxy from 8 agent connections, against one
// process sending the same lines to the collector directly (the baseline,
// BM_GcLinesDirect of the same run). BM_GcLinesThroughProxyBesideBadPeers
// adds a silent peer, one that never reads its replies and one that sends a
// line without end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/proxy_process.h"
#include "support/test_collector.h"

namespace {

using qxtest::ConnKind;
using qxtest::Ms;
using qxtest::ProxyAgentConn;
using qxtest::ProxyProcess;
using qxtest::TestCollector;

constexpr int kLines = 4000;
constexpr int kAgents = 8;
const std::string kReport = "gc " + std::string(120, 'g');

using qxtest::collectorEnv;

size_t gcLines(const TestCollector& c) { return c.countLines(ConnKind::AutoSensor, qxtest::startsWith("gc ")); }

// Seconds until `lines` GC lines have reached the collector's auto-sensor connection.
double waitLines(const TestCollector& c, size_t lines, std::chrono::steady_clock::time_point start) {
  c.waitForLines(ConnKind::AutoSensor, qxtest::startsWith("gc "), lines, Ms(60000));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GcLinesDirect(benchmark::State& state) {
  for (auto _ : state) {
    TestCollector collector;
    ProxyAgentConn direct(collector.port());
    direct.send("auto_sensor_thread_hotspot_data_req:appName=A;pid=1;\n");
    collector.waitForConnections(ConnKind::AutoSensor, 1, Ms(10000));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) direct.send(kReport + "\n");
    state.SetIterationTime(waitLines(collector, kLines, start));
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void runThroughProxy(benchmark::State& state, bool badPeers) {
  for (auto _ : state) {
    state.PauseTiming();
    TestCollector collector;
    ProxyProcess proxy("", collectorEnv(collector));
    std::vector<std::unique_ptr<ProxyAgentConn>> agents;
    for (int a = 0; a < kAgents; ++a) {
      agents.push_back(std::make_unique<ProxyAgentConn>(proxy.port()));
      agents.back()->send(qxtest::registration("qx_ctrl_msg_req:", "A", 100 + a));
      agents.back()->waitForText("procIndex=", Ms(10000));
    }
    collector.sendControlTo("A", "qx_control_req:action=start_instrumentation;status=running;\n");
    collector.waitForConnections(ConnKind::AutoSensor, 1, Ms(10000));
    std::vector<std::unique_ptr<ProxyAgentConn>> bad;
    if (badPeers) {
      bad.push_back(std::make_unique<ProxyAgentConn>(proxy.port()));  // silent
      bad.push_back(std::make_unique<ProxyAgentConn>(proxy.port()));  // never reads
      bad.back()->send(qxtest::registration("qx_ctrl_msg_req:", "A", 900));
      proxy.putCacheFile("A", "big", std::string(1 << 20, 'b'));
      for (int i = 0; i < 16; ++i) bad.back()->send("qx_control_req:action=send_file;keyword=big;\n");
      bad.push_back(std::make_unique<ProxyAgentConn>(proxy.port()));  // endless line
      bad.back()->send(qxtest::registration("qx_ctrl_msg_req:", "A", 901) + std::string(64 << 10, 'x'));
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) agents[i % kAgents]->send("auto_sensor_GCDump:" + kReport + "\n");
    state.SetIterationTime(waitLines(collector, kLines, start));
    const size_t arrived = gcLines(collector);
    if (arrived < static_cast<size_t>(kLines)) {
      state.SkipWithError(("lines were lost: " + std::to_string(arrived) + " of " + std::to_string(kLines) +
                           " arrived")
                              .c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_GcLinesThroughProxy(benchmark::State& state) { runThroughProxy(state, false); }
void BM_GcLinesThroughProxyBesideBadPeers(benchmark::State& state) { runThroughProxy(state, true); }

BENCHMARK(BM_GcLinesDirect)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GcLinesThroughProxy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GcLinesThroughProxyBesideBadPeers)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
