// Cost of a traced request with the BT monitor counting at qx_bt_end, next to
// the same request with the monitor off, and with each percentile-digest mode
// next to digests off (same run, so the pairs read as ratios).
#include <benchmark/benchmark.h>

#include <string>

#include "bt/QXBTTags.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/bench_agent.h"

namespace {

void beginEnd(benchmark::State& state, bool monitorOn, int digestMode = 0, bool tagged = false) {
  qxtest::BenchAgent::get();
  if (state.thread_index() == 0) {
    // A fixed-value tag gives every transaction the same tag sequence.
    std::string tag = "env%200%20prod";
    if (tagged)
      parse_global_tags(tag.data());
    else
      Free_GlobalTagArray();
  }
  qxCurrentInstance()->QXBTMonitor.isBTMonitorOn = monitorOn ? 1 : 0;
  qxCurrentInstance()->TDigestPercentileBT.is_enabled = static_cast<signed char>(digestMode);
  for (auto _ : state) {
    qxBTHandle h = qx_bt_begin("/bench/monitored", nullptr, nullptr, nullptr, nullptr, nullptr);
    qx_bt_end(h, 200, 0, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BtEnd_MonitorOff(benchmark::State& state) { beginEnd(state, false); }
void BM_BtEnd_MonitorOn(benchmark::State& state) { beginEnd(state, true); }
// With no report folding them, every duration goes through the buffer into the record's own digest.
void BM_BtEnd_TDigest(benchmark::State& state) { beginEnd(state, true, 1); }
void BM_BtEnd_CDigest(benchmark::State& state) { beginEnd(state, true, 2); }
// Counted under the BT and under its tag sequence, next to BM_BtEnd_MonitorOn.
void BM_BtEnd_Tagged(benchmark::State& state) { beginEnd(state, true, 0, true); }

}  // namespace

BENCHMARK(BM_BtEnd_MonitorOff);
BENCHMARK(BM_BtEnd_MonitorOn);
BENCHMARK(BM_BtEnd_MonitorOff)->Threads(8)->UseRealTime();
BENCHMARK(BM_BtEnd_MonitorOn)->Threads(8)->UseRealTime();
BENCHMARK(BM_BtEnd_Tagged);
BENCHMARK(BM_BtEnd_Tagged)->Threads(8)->UseRealTime();
BENCHMARK(BM_BtEnd_TDigest);
BENCHMARK(BM_BtEnd_CDigest);
BENCHMARK(BM_BtEnd_TDigest)->Threads(8)->UseRealTime();
BENCHMARK(BM_BtEnd_CDigest)->Threads(8)->UseRealTime();
