// One trace-log line against the formatting it cannot avoid (the same line
// printed into a buffer), so the figure reads as a ratio.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "qx_agent.h"
#include "qxlb_mt_log.h"
#include "support/agent_fixture.h"

namespace {

qxtest::StartedAgent& agent() {
  static qxtest::StartedAgent a;
  return a;
}

void BM_TraceLogLine(benchmark::State& state) {
  agent();
  tlqxApplication = QXProxyInstance;
  int i = 0;
  for (auto _ : state) {
    qxlb_mt_trace_log(trace_log_key, nullptr, 0, "FLOWPATH", "Info", "bench.cpp", 42, "BM_TraceLogLine",
                      "flowpath %lld started for url %s", 4611686018427387904LL + i++, "/shop/cart/checkout");
  }
}
BENCHMARK(BM_TraceLogLine)->Threads(1)->Threads(4)->UseRealTime();

void BM_BaselineFormatLine(benchmark::State& state) {
  char buf[QXLB_TRACE_LINE_MAX];
  char when[100];
  int i = 0;
  for (auto _ : state) {
    get_cur_date_time_r(when, sizeof when);
    int n = std::snprintf(buf, sizeof buf, "\n%s|******|%s|%lld|%s|%s|%d|%s|%s|flowpath %lld started for url %s",
                          when, "(null)", 1234LL, "FLOWPATH", "bench.cpp", 42, "BM_TraceLogLine", "Info",
                          4611686018427387904LL + i++, "/shop/cart/checkout");
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineFormatLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
