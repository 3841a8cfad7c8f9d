// The host thread's cost of qx_bt_begin, 10 method pairs and qx_bt_end in
// proxy-client mode, where the hooks build frames for the proxy, next to the
// same calls in direct mode, where they write text records (the baseline), in
// one process and run.
#include <benchmark/benchmark.h>

#include "QXInstance.h"
#include "qxcore.h"
#include "support/bench_agent.h"

namespace {

constexpr int kMethods = 10;
const char* const kMethodNames[kMethods] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"};

void BM_BeginEnd10Methods(benchmark::State& state, bool proxyClient) {
  QXProxyInstance_t* app = (qxtest::BenchAgent::get(), QXProxyInstance.get());
  const long long drops = qxtest::BenchAgent::get().dropped();
  app->QXSys.proxyMode = proxyClient ? 1 : 0;
  for (auto _ : state) {
    qxBTHandle h = qx_bt_begin("/bench/methods", nullptr, nullptr, nullptr, nullptr, nullptr);
    for (const char* m : kMethodNames) {
      qx_method_entry(h, m);
      qx_method_exit(h, m, nullptr);
    }
    qx_bt_end(h, 200, 0, nullptr);
  }
  app->QXSys.proxyMode = 0;
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(qxtest::BenchAgent::get().dropped() - drops);
}

}  // namespace

BENCHMARK_CAPTURE(BM_BeginEnd10Methods, direct, false);
BENCHMARK_CAPTURE(BM_BeginEnd10Methods, proxy_client, true);
