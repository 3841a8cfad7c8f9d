// Renaming a running transaction by method data and capturing its body,
// next to baselines of the same run: BtMethodInvoked with 50 method-data
// rules, switching to a BT that exists, next to what the switch itself costs
// (the transaction's BT-update lock and updateBTObject for that BT); record 30
// of a 1 MiB body next to that of a 2 KiB body (only what the record carries
// is escaped).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bt/QXBTManager.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxcore.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "support/bench_agent.h"

namespace {

std::string rules() {
  std::string text;
  for (int i = 0; i < 50; ++i)
    text += "8|com.shop.M" + std::to_string(i) + ".run(I)V|0|0|0|1000%3AGT%3AHuge%3B100%3AGT%3ABig" +
            std::to_string(i) + "%3B|" + std::to_string(i + 1) + "|-\n";
  return text + "11|json|/total|0|10%3AGT%3ACaptured%3B|1|4096|-\n";
}

// One open transaction, its BT switched once so that the BTs the loops name exist.
qxBTHandle transaction() {
  static qxBTHandle h = [] {
    qxtest::BenchAgent::get();
    qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
    static const std::string text = rules();
    qxbt_read_rule_file(text.c_str());
    qxBTHandle t = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
    BtMethodInvoked(t, "com.shop.M25.run(I)V", "150", 0);
    setHttpBodyBasedBT(t, "/total", "50", 0);
    return t;
  }();
  return h;
}

QXPerThreadData_t* stateOf(qxBTHandle h) {
  QXPerThreadData_t* s = qxAcquireState(h);
  qxReleaseState(s);
  return s;
}

void BM_BtMethodInvoked50Rules(benchmark::State& state) {
  qxBTHandle h = transaction();
  for (auto _ : state) BtMethodInvoked(h, "com.shop.M25.run(I)V", "150", 0);
  state.SetItemsProcessed(state.iterations());
}

void BM_Baseline_LockAndUpdateBTObject(benchmark::State& state) {
  QXPerThreadData_t* s = stateOf(transaction());
  for (auto _ : state) {
    char name[QX_BT_NAME_SIZE];
    std::memcpy(name, "Big25", 6);
    QXMutexGuard holding(s->updateBTLock);
    benchmark::DoNotOptimize(updateBTObject(name));
  }
  state.SetItemsProcessed(state.iterations());
}

void dumpBody(benchmark::State& state, size_t size) {
  qxBTHandle h = transaction();
  setHttpBodyBasedBT(h, "/total", "50", 0);  // to the BT that captures bodies
  const std::string body(size, 'x');
  for (auto _ : state) dumpHttpBody(h, body.c_str());
  state.SetItemsProcessed(state.iterations());
  state.counters["capturing"] = stateOf(h)->tlBTObj->enableBodyCapture.load();
}

void BM_Baseline_DumpHttpBody2KiB(benchmark::State& state) { dumpBody(state, 2048); }
void BM_DumpHttpBody1MiB(benchmark::State& state) { dumpBody(state, 1 << 20); }

}  // namespace

BENCHMARK(BM_Baseline_LockAndUpdateBTObject);
BENCHMARK(BM_BtMethodInvoked50Rules);
BENCHMARK(BM_Baseline_DumpHttpBody2KiB);
BENCHMARK(BM_DumpHttpBody1MiB);
