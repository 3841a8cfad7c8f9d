// Throughput of a 200-byte host log line on 1 and 8 threads, through the
// exported sdk_dumpLogMessage on a live transaction handle: the handle's state
// taken, the JSON escaping and the element's pieces on the host thread, then
// their copy into the current chunk (a place taken without a lock, as in the
// data pool). BM_DumpLogMessage200 is the same without the handle, for the
// share the export adds. The baseline, in the same run, is dumpData of the same
// 200 bytes into the data pool (BM_DumpData200).
// Background senders hand filled chunks back to both pools, as the data and log
// threads do after sending them; "dropped" is the share of calls that found no
// room all the same.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "QXDataDispatcher.h"
#include "QXInstance.h"
#include "QXLogDispatcher.h"
#include "flowpath/QXPerThreadData.h"
#include "qxcore.h"
#include "support/bench_agent.h"

namespace {

void readyLogPool() {
  static const bool ready = [] {
    qxtest::BenchAgent::get();
    setenableQXKLDataTransfer("1%20127.0.0.1%3B9%3B/logs", "enableQXKLDataTransfer", 120);
    const bool set = buff_log_init() == 0;
    QXProxyInstance_t* app = qxCurrentInstance();
    std::thread([app] {
      tlqxApplication = app;
      for (;;) {
        while (qxLogChunkBeingSent()) moveToLogWriteList();
        usleep(200);
      }
    }).detach();
    return set;
  }();
  (void)ready;
}

// 200 bytes, two of them escaped.
std::string hostLine(int thread) {
  std::string line = "2026-12-16 08:00:00 INFO [http-nio-8080-exec-" + std::to_string(thread) +
                     "] c.e.shop.CartService - item \"added\" to cart ";
  line.resize(199, 'x');
  return line + "\n";
}

// Counts the pool drops of one benchmark run (both pools count into discardCount) as a share of its calls.
class DropCount {
 public:
  explicit DropCount(benchmark::State& state) : state_(state), before_(qxtest::BenchAgent::get().dropped()) {}
  ~DropCount() {
    state_.SetItemsProcessed(state_.iterations());
    state_.SetBytesProcessed(state_.iterations() * 200);
    if (state_.thread_index() != 0) return;
    state_.counters["dropped"] = benchmark::Counter(
        static_cast<double>(qxtest::BenchAgent::get().dropped() - before_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long long before_;
};

void BM_DumpData200(benchmark::State& state) {
  readyLogPool();
  const std::string line = hostLine(state.thread_index());
  DropCount drops(state);
  for (auto _ : state) dumpData(line.data(), static_cast<int>(line.size()));
}

void BM_SdkDumpLogMessage200(benchmark::State& state) {
  readyLogPool();
  const std::string line = hostLine(state.thread_index());
  qxBTHandle bt = qx_bt_begin("/bench/log", nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!bt) {
    state.SkipWithError("no transaction handle");
    return;
  }
  {
    DropCount drops(state);
    for (auto _ : state) sdk_dumpLogMessage(bt, line.c_str());
  }
  qx_bt_end(bt, 200, 0, nullptr);
}

void BM_DumpLogMessage200(benchmark::State& state) {
  readyLogPool();
  const std::string line = hostLine(state.thread_index());
  QXPerThreadData_t td{};
  DropCount drops(state);
  for (auto _ : state) dumpLogMessage(&td, line.c_str());
}

BENCHMARK(BM_DumpData200)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SdkDumpLogMessage200)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DumpLogMessage200)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
