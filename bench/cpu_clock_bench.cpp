// One read of the thread CPU clock beside what it replaces and what it is
// built from, in the same run: clock_gettime(CLOCK_THREAD_CPUTIME_ID) (the
// system call every read used to be), rdtsc, and the wall clock through the vDSO.
// The wall-clock reads of the request path (milliseconds and microseconds since
// the epoch) run beside rdtsc and clock_gettime(CLOCK_REALTIME) too.
#include <benchmark/benchmark.h>

#include <time.h>

#include "qxlb_cpu_clock.h"
#include "qxlb_utiles.h"
#include "qxlb_wall_clock.h"
#include "bench_clock.h"

namespace {

void BM_ThreadCpuClock_Fast(benchmark::State& state) {
  qxbench::CpuClockFor clock(state, qxbench::CpuClock::Fast);
  for (auto _ : state) benchmark::DoNotOptimize(qxlb_thread_cpu_ns());
  state.SetItemsProcessed(state.iterations());
}

void BM_ThreadCpuClock_SystemCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qxlb_thread_cpu_ns_system());
  state.SetItemsProcessed(state.iterations());
}

void BM_Rdtsc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qxlb_rdtsc());
  state.SetItemsProcessed(state.iterations());
}

void BM_WallClock_Vdso(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
  state.SetItemsProcessed(state.iterations());
}

// The request path's wall-clock reads: the milliseconds of method times and the microseconds of
// a request's start.
void BM_WallClock_RequestMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(my_gettimeofday());
  state.SetItemsProcessed(state.iterations());
}

void BM_WallClock_RequestUs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qxlb_wall_us());
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ThreadCpuClock_Fast)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ThreadCpuClock_SystemCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Rdtsc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_WallClock_Vdso)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_WallClock_RequestMs)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_WallClock_RequestUs)->Threads(1)->Threads(8)->UseRealTime();
