// Throughput of dumpData for a 200-byte record on 1 and 8 threads. Each
// record is formatted as a record writer does (a complete-sequence record
// with its fields, time stamp and blob) outside any lock, then appended.
// Beside it, the pool's own share: a ready line appended as it is, and the
// same lines appended 16 at a time in one reservation (what a writer that
// gathered a block of its records first would cost the pool per record).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string_view>

#include "QXDataDispatcher.h"
#include "qxlb_utiles.h"
#include "support/bench_agent.h"

namespace {

constexpr int kRecordSize = 200;

void BM_DumpData200_ClockRead(benchmark::State& state) {
  qxtest::BenchAgent::get();
  for (auto _ : state) benchmark::DoNotOptimize(my_gettimeofday());
  state.SetItemsProcessed(state.iterations());
}

// A blob that makes the record 200 bytes long.
constexpr char kBlob[] =
    "1:0_0_0__2:0_0_5__2:0_1_7_0___3:0_0_9__3:0_1_2_0___4:0_0_12__4:0_1_1_0___5:0_0_14__5:0_1_3_0___6:0_0_18__6:0_1_2_0"
    "___7:0_0_19__7:0_1_12_0___1:0_1_20_0___";

void BM_DumpData200(benchmark::State& state) {
  long long drops = qxtest::BenchAgent::get().dropped();
  char record[256];
  long long n = 0;
  for (auto _ : state) {
    int len = std::snprintf(record, sizeof record, "4,%lld,%d,%d,%lld,%lld,%d,%d,,%d,%d,%s\n", my_gettimeofday(), 200,
                            10, 1000000LL + (++n % 9000000), 2000LL, 2, state.thread_index(), 0, -1, kBlob);
    dumpData(record, len);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRecordSize);
  if (state.thread_index() == 0)
    state.counters["dropped"] = static_cast<double>(qxtest::BenchAgent::get().dropped() - drops);
}

// A ready 200-byte record line.
struct ReadyLine {
  char text[256];
  int len;
  explicit ReadyLine(int thread) {
    len = std::snprintf(text, sizeof text, "4,%lld,%d,%d,%lld,%lld,%d,%d,,%d,%d,%s\n", 1700000000000LL, 200, 10,
                        1000000LL, 2000LL, 2, thread, 0, -1, kBlob);
  }
};

void BM_DumpDataReady200(benchmark::State& state) {
  long long drops = qxtest::BenchAgent::get().dropped();
  ReadyLine line(state.thread_index());
  for (auto _ : state) dumpData(line.text, line.len);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * line.len);
  if (state.thread_index() == 0)
    state.counters["dropped"] = static_cast<double>(qxtest::BenchAgent::get().dropped() - drops);
}

constexpr int kBlockRecords = 16;

void BM_DumpDataReady200Block16(benchmark::State& state) {
  long long drops = qxtest::BenchAgent::get().dropped();
  ReadyLine line(state.thread_index());
  std::string_view pieces[kBlockRecords];
  for (std::string_view& p : pieces) p = std::string_view(line.text, static_cast<size_t>(line.len));
  for (auto _ : state) dumpDataPieces(pieces, kBlockRecords);
  state.SetItemsProcessed(state.iterations() * kBlockRecords);
  state.SetBytesProcessed(state.iterations() * kBlockRecords * line.len);
  if (state.thread_index() == 0)
    state.counters["dropped"] = static_cast<double>(qxtest::BenchAgent::get().dropped() - drops);
}

BENCHMARK(BM_DumpData200_ClockRead)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DumpData200)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DumpDataReady200)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DumpDataReady200Block16)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
