// Throughput of dumpLogMessage for a 200-byte host log line on 1 and 8
// threads: JSON escaping and the element's pieces on the host thread, then
// their copy into the current chunk (a place taken without a lock, as in the
// data pool). Its baseline, in the same run, is dumpData of the same 200 bytes
// into the data pool (BM_DumpData200).
// A producer that finds the pool full hands the filled chunks back, as the
// log thread does after posting them.
#include <benchmark/benchmark.h>

#include <string>

#include "QXLogDispatcher.h"
#include "QXDataDispatcher.h"
#include "flowpath/QXPerThreadData.h"
#include "support/bench_agent.h"

namespace {

void readyLogPool() {
  static const bool ready = [] {
    qxtest::BenchAgent::get();
    setenableQXKLDataTransfer("1%20127.0.0.1%3B9%3B/logs", "enableQXKLDataTransfer", 120);
    return buff_log_init() == 0;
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

void BM_DumpData200(benchmark::State& state) {
  readyLogPool();
  const std::string line = hostLine(state.thread_index());
  for (auto _ : state) dumpData(line.data(), static_cast<int>(line.size()));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_DumpLogMessage200(benchmark::State& state) {
  readyLogPool();
  const std::string line = hostLine(state.thread_index());
  QXPerThreadData_t td{};
  for (auto _ : state) {
    if (dumpLogMessage(&td, line.c_str()) == QX_APPEND_NO_NEXT_CHUNK)
      while (qxLogChunkBeingSent()) moveToLogWriteList();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

BENCHMARK(BM_DumpData200)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DumpLogMessage200)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
