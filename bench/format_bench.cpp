// Record text written by the formatter beside snprintf of the same format and
// arguments, in the same run: a method exit item and the head of record 4.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "qxlb_format.h"

namespace {

template <bool kPrintf>
void BM_ExitItem(benchmark::State& state) {
  char out[128];
  long long wall = 1234;
  for (auto _ : state) {
    int n = kPrintf ? std::snprintf(out, sizeof out, "%d:%lld_%d_%lld_%lld___", 17, 140234567890123LL, 1, ++wall, 98765LL)
                    : qxlb_format(out, sizeof out, "%d:%lld_%d_%lld_%lld___", 17, 140234567890123LL, 1, ++wall, 98765LL);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

template <bool kPrintf>
void BM_CompleteHead(benchmark::State& state) {
  char out[256];
  long long cpu = 3000000;
  for (auto _ : state) {
    ++cpu;
    int n = kPrintf ? std::snprintf(out, sizeof out, "%d,%s,%d,%d,%lld,%lld,%d,%d,,%d,%d,", 4, "1765872000123456", 200,
                                    10, cpu, 25LL, 3, 0, 1, -1)
                    : qxlb_format(out, sizeof out, "%d,%s,%d,%d,%lld,%lld,%d,%d,,%d,%d,", 4, "1765872000123456", 200,
                                  10, cpu, 25LL, 3, 0, 1, -1);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ExitItem<false>)->Name("BM_ExitItem/to_chars");
BENCHMARK(BM_ExitItem<true>)->Name("BM_ExitItem/snprintf");
BENCHMARK(BM_CompleteHead<false>)->Name("BM_CompleteHead/to_chars");
BENCHMARK(BM_CompleteHead<true>)->Name("BM_CompleteHead/snprintf");

}  // namespace
