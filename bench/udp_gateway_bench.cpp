// Whole transactions (two methods each) from thin agents reaching the
// collector through the proxy's UDP gateway: 4 senders at a fixed total rate
// (datagrams per second, the argument) for 10 seconds. A run counts as
// loss-free when every transaction reached the collector and the kernel's UDP
// receive-error counters did not move ("lossFree" 1). BM_TcpRelay of the same
// run sends the same transactions from one agent process over its data
// connection as fast as it can: its transactions per second are the baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qxlb_encode.h"
#include "support/proxy_process.h"
#include "support/test_collector.h"
#include "support/thin_agent.h"

namespace {

using qxtest::ConnKind;
using qxtest::Ms;
using qxtest::ProxyAgentConn;
using qxtest::ProxyProcess;
using qxtest::TestCollector;
using Clock = std::chrono::steady_clock;

constexpr int kSenders = 4;
constexpr int kSeconds = 10;
constexpr int kTcpTransactions = 20000;
constexpr long long kIdBase = 0x4000000000000000LL;
const std::string kStart = "qx_control_req:action=start_instrumentation;status=running;bciInstrSessionPct=100;\n";

std::map<std::string, std::string> proxyEnv(const TestCollector& c) {
  std::string port = std::to_string(c.port());
  return {{"TRV_APP_AGENT_QXCHOST", "127.0.0.1"},
          {"TRV_APP_AGENT_QXCPORT", port},
          {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", "TCP:" + port},
          {"QX_PROXY_UDP_ANY_PORT", "1"}};
}

// A whole transaction with two methods.
std::string transaction(long long fpi) {
  std::string s =
      qxFrameBytes(qxTransactionStartFrame(-1, fpi, nullptr, "/bench", nullptr, nullptr, nullptr, nullptr, 0));
  for (const char* m : {"load", "save"})
    s += qxFrameBytes(qxMethodEntryFrame(0, fpi, 1, m, nullptr, nullptr, 0, nullptr)) +
         qxFrameBytes(qxMethodExitFrame(0, 200, 1, 0, 1, 3, fpi, 0, m, nullptr, 0, 0, nullptr));
  return s + qxFrameBytes(qxTransactionEndFrame(200, fpi, 0, 0, 0)) + qxFrameBytes(qxTransactionResetFrame(fpi));
}

size_t transactionsAt(const TestCollector& c) { return c.countLines(ConnKind::Data, qxtest::startsWith("4,")); }

// Waits until `n` transactions have reached the collector (polling, bounded).
bool waitTransactions(const TestCollector& c, size_t n, Ms bound) {
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (transactionsAt(c) >= n) return true;
    std::this_thread::sleep_for(Ms(250));
  }
  return transactionsAt(c) >= n;
}

// InErrors + RcvbufErrors of the kernel's UDP counters.
long long udpReceiveErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::getline(in, values);
    std::istringstream n(names), v(values);
    std::string name, value;
    long long errors = 0;
    while (n >> name && v >> value)
      if (name == "InErrors" || name == "RcvbufErrors") errors += std::stoll(value);
    return errors;
  }
  return -1;
}

int udpPortOf(const ProxyProcess& proxy) {
  const std::string mark = "UDP gateway started at '127.0.0.1:";
  if (!proxy.waitForTrace(mark, Ms(30000))) return 0;
  const std::string t = proxy.trace();
  return std::atoi(t.c_str() + t.find(mark) + mark.size());
}

void BM_UdpTransactions(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int perSender = rate / kSenders * kSeconds;
  bool lossFree = true;
  for (auto _ : state) {
    state.PauseTiming();
    TestCollector collector;
    ProxyProcess proxy("proxyudpReceiveBuffer=8388608\n", proxyEnv(collector));
    const int port = udpPortOf(proxy);
    if (port == 0) {
      state.SkipWithError("no UDP gateway");
      return;
    }
    std::vector<std::unique_ptr<qxtest::ThinAgent>> senders;
    for (int s = 0; s < kSenders; ++s) senders.push_back(std::make_unique<qxtest::ThinAgent>(port));
    const std::string tags = qxtest::thinTags("UA", "S");
    senders[0]->send(qxtest::thinDatagram({"hb", "", "F", tags, 2, 3}));
    senders[0]->receive(Ms(30000));
    collector.sendControlTo("UA", kStart);
    collector.waitUntil([&] { return collector.connectionCount(ConnKind::Data) > 0; }, Ms(30000));
    // The start reaches the instance before the first transaction: wait for its start record.
    collector.waitUntil([&] { return collector.countLines(ConnKind::Data, qxtest::startsWith("99,")) > 0; },
                        Ms(30000));
    const long long errorsBefore = udpReceiveErrors();
    state.ResumeTiming();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s)
      threads.emplace_back([&, s] {
        const auto period = std::chrono::nanoseconds(1000000000LL * kSenders / rate);
        for (int i = 0; i < perSender; ++i) {
          std::this_thread::sleep_until(start + period * i);
          const long long n = static_cast<long long>(s) * perSender + i;
          senders[s]->send(qxtest::thinDatagram({"r" + std::to_string(n), "", "F", tags, 2, 0},
                                                transaction(kIdBase + n)));
        }
      });
    for (auto& t : threads) t.join();
    const size_t total = static_cast<size_t>(perSender) * kSenders;
    const bool all = waitTransactions(collector, total, Ms(20000));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.PauseTiming();
    const long long errorsAfter = udpReceiveErrors();
    lossFree = lossFree && all && errorsAfter == errorsBefore;
    state.counters["arrived"] = static_cast<double>(transactionsAt(collector));
    state.counters["udpErrors"] = static_cast<double>(errorsAfter - errorsBefore);
    state.ResumeTiming();
  }
  state.counters["rate"] = rate;
  state.counters["lossFree"] = lossFree ? 1 : 0;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(perSender) * kSenders);
}

void BM_TcpRelay(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TestCollector collector;
    ProxyProcess proxy("", proxyEnv(collector));
    ProxyAgentConn ctrl(proxy.port());
    ctrl.send(qxtest::registration("qx_ctrl_msg_req:", "A", 100));
    ctrl.waitForText("procIndex=", Ms(30000));
    collector.sendControlTo("A", kStart);
    ProxyAgentConn data(proxy.port());
    data.send(qxtest::registration("qx_data_msg_req:", "A", 100));
    collector.waitUntil([&] { return collector.countLines(ConnKind::Data, qxtest::startsWith("99,")) > 0; },
                        Ms(30000));
    std::string bytes;
    for (int i = 0; i < kTcpTransactions; ++i) bytes += transaction(kIdBase + i);
    state.ResumeTiming();
    const auto start = Clock::now();
    data.send(bytes);
    if (!waitTransactions(collector, kTcpTransactions, Ms(60000))) state.SkipWithError("transactions were lost");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kTcpTransactions);
}

BENCHMARK(BM_TcpRelay)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpTransactions)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(30000)
    ->Arg(40000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
