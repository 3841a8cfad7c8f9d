// Traced requests through the proxy.
//
// BM_RequestsDirect (the baseline) traces requests of 10 method pairs on one
// thread of an agent that sends its records to the collector itself; the
// collector's data connection is timed until the end record of every request
// has arrived. BM_RequestsThroughProxy sends the frames that an agent in
// proxy-client mode writes for the same requests to the qxproxy program, from
// 1 and from 4 agent processes (connection pairs), and times the same
// records reaching the collector through the proxy's replay. A lost record
// fails the run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qxcore.h"
#include "qxlb_encode.h"
#include "support/collector_run.h"
#include "support/proxy_process.h"
#include "support/test_collector.h"

namespace {

using qxtest::ConnKind;
using qxtest::countOf;
using qxtest::dataOf;
using qxtest::Ms;
using qxtest::ProxyAgentConn;
using qxtest::ProxyProcess;
using qxtest::TestCollector;

constexpr int kRequests = 2000;
constexpr int kMethods = 10;
const char* const kMethodNames[kMethods] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"};
const Ms kWait{120000};
const std::string kStart = "qx_control_req:action=start_instrumentation;status=running;bciInstrSessionPct=100;\n";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Records per second ----

void BM_RequestsDirect(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    qxtest::CollectorRun run;
    if (!run.start() || !run.waitForData(0, qxtest::kRecord99)) {
      state.SkipWithError("the agent did not start");
      return;
    }
    const size_t before = countOf(run.dataBytes(0), "\n4,");
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kRequests; ++n) {
      qxBTHandle h = qx_bt_begin("/bench/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
      for (const char* m : kMethodNames) {
        qx_method_entry(h, m);
        qx_method_exit(h, m, nullptr);
      }
      qx_bt_end(h, 200, 0, nullptr);
    }
    bool all = run.collector().waitUntil(
        [&] { return countOf(run.dataBytes(0), "\n4,") >= before + kRequests; }, kWait);
    state.SetIterationTime(secondsSince(start));
    if (!all) state.SkipWithError("records were lost");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

using qxtest::collectorEnv;

// One agent process of the proxy: its registered control and data connections.
struct ProxiedAgent {
  std::unique_ptr<ProxyAgentConn> ctrl, data;
  long long idBase = 0;

  ProxiedAgent(int port, long long pid) {
    ctrl = std::make_unique<ProxyAgentConn>(port);
    ctrl->send(qxtest::registration("qx_ctrl_msg_req:", "A", pid));
    ctrl->waitForText("procIndex=", kWait);
    const std::string& r = ctrl->received();
    const size_t at = r.find("procIndex=");
    const long long procIndex = at == std::string::npos ? 0 : std::atoll(r.c_str() + at + 10);
    idBase = 0x4000000000000000LL + (procIndex << 46);
  }
  void openData(int port, long long pid) {
    data = std::make_unique<ProxyAgentConn>(port);
    data->send(qxtest::registration("qx_data_msg_req:", "A", pid));
  }
};

// The frames an agent in proxy-client mode writes for request `fpi`.
std::string requestFrames(long long fpi) {
  std::string s = qxFrameBytes(qxTransactionStartFrame(-1, fpi, nullptr, "/bench/cart", nullptr, nullptr, nullptr,
                                                       nullptr, 0));
  for (const char* m : kMethodNames) {
    s += qxFrameBytes(qxMethodEntryFrame(0, fpi, 1, m, nullptr, nullptr, 0, nullptr));
    s += qxFrameBytes(qxMethodExitFrame(0, 200, 1, 0, 1, 0, fpi, 0, m, nullptr, 0, 0, nullptr));
  }
  s += qxFrameBytes(qxTransactionEndFrame(200, fpi, 0, 0, 0));
  s += qxFrameBytes(qxTransactionResetFrame(fpi));
  return s;
}

void BM_RequestsThroughProxy(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TestCollector collector;
    ProxyProcess proxy("", collectorEnv(collector));
    std::vector<std::unique_ptr<ProxiedAgent>> procs;
    for (int a = 0; a < agents; ++a) procs.push_back(std::make_unique<ProxiedAgent>(proxy.port(), 100 + a));
    collector.sendControlTo("A", kStart);
    if (!collector.waitUntil([&] { return countOf(dataOf(collector, "A"), "99,") > 0; }, kWait)) {
      state.SkipWithError("the proxy's instance did not start");
      return;
    }
    for (int a = 0; a < agents; ++a) procs[a]->openData(proxy.port(), 100 + a);
    // Each agent's requests, built before the clock runs: the frames cost the agent, not the proxy.
    std::vector<std::vector<std::string>> frames(agents);
    for (int n = 0; n < kRequests; ++n) frames[n % agents].push_back(requestFrames(procs[n % agents]->idBase + n + 1));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kRequests; ++n) procs[n % agents]->data->send(frames[n % agents][n / agents]);
    bool all = collector.waitUntil([&] { return countOf(dataOf(collector, "A"), "\n4,") >= kRequests; }, kWait);
    state.SetIterationTime(secondsSince(start));
    if (!all) state.SkipWithError("records were lost");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

}  // namespace

BENCHMARK(BM_RequestsDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestsThroughProxy)->Arg(1)->Arg(4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
