// Cost of a traced request with the BT monitor counting at qx_bt_end, next to
// the same request with the monitor off (same run, so the pair reads as a ratio).
#include <benchmark/benchmark.h>

#include "qx_agent.h"
#include "qxcore.h"
#include "support/bench_agent.h"

namespace {

void beginEnd(benchmark::State& state, bool monitorOn) {
  qxtest::BenchAgent::get();
  qxCurrentInstance()->QXBTMonitor.isBTMonitorOn = monitorOn ? 1 : 0;
  for (auto _ : state) {
    qxBTHandle h = qx_bt_begin("/bench/monitored", nullptr, nullptr, nullptr, nullptr, nullptr);
    qx_bt_end(h, 200, 0, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BtEnd_MonitorOff(benchmark::State& state) { beginEnd(state, false); }
void BM_BtEnd_MonitorOn(benchmark::State& state) { beginEnd(state, true); }

}  // namespace

BENCHMARK(BM_BtEnd_MonitorOff);
BENCHMARK(BM_BtEnd_MonitorOn);
BENCHMARK(BM_BtEnd_MonitorOff)->Threads(8);
BENCHMARK(BM_BtEnd_MonitorOn)->Threads(8);
