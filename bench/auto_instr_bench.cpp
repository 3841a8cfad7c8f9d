// Auto-instrumentation on a php agent, next to baselines of the same run: a
// session's insert of a known method (addMethodInHash) next to a plain lookup
// of the name in a table of the same size, counting what the insert
// allocates; a method entry/exit pair while a report's 10,000-entry selected
// table is published, next to the same pair with no selected table, for a
// method outside the table and for one the table keeps instrumented.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "QXAutoInstrReport.h"
#include "QXAutoInstrState.h"
#include "QXAutoInstrumentation.h"
#include "QXBCISettings.h"
#include "QXInstance.h"
#include "qxcore.h"
#include "support/bench_agent.h"

namespace {
std::atomic<long long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kMethods = 10000;
constexpr const char* kKnown = "Cls5000.m";

std::string nameOf(int i) { return "Cls" + std::to_string(i) + ".m"; }

// A php session with kMethods methods timed and its report's selected table published.
void phpSession() {
  static const bool ready = [] {
    qxtest::BenchAgent::get();
    setAgentType("PHP");
    setdefaultValues();
    setDebugSessionMode("1%20Bench", "enableAutoInstrSession", 96);
    for (int i = 0; i < kMethods; ++i) addMethodInHash(nameOf(i).c_str(), 10 + i % 100);
    dumpDataAutoInstrumentation();
    return true;
  }();
  (void)ready;
}

void BM_Baseline_PlainLookup(benchmark::State& state) {
  static const QXNameMap<int>& table = *[] {
    auto* t = new QXNameMap<int>();
    for (int i = 0; i < kMethods; ++i) t->emplace(nameOf(i), i);
    return t;
  }();
  const char* name = kKnown;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(table.find(std::string_view(name)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AddMethodInHashKnown(benchmark::State& state) {
  phpSession();
  const long long before = allocations.load();
  for (auto _ : state) addMethodInHash(kKnown, 7);
  state.counters["allocations_per_call"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// A method the session never timed, and one the report kept instrumented: its name is in the
// selected table, so every entry and exit looks it up in the removed names.
constexpr const char* kUntimed = "m0";
constexpr const char* kKept = "Cls99.m";

// Entry and exit of `method`, in a captured transaction.
void methodPairs(benchmark::State& state, const char* method) {
  qxBTHandle h = qx_bt_begin("/bench/php", nullptr, nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    qx_method_entry(h, method);
    qx_method_exit(h, method, nullptr);
  }
  qx_bt_end(h, 200, 0, nullptr);
  state.SetItemsProcessed(state.iterations());
}

void withoutSelectedTable(benchmark::State& state, const char* method) {
  phpSession();
  QXProxyInstance_t* app = qxCurrentInstance();
  const QXSelectedTable* table = app->autoInstrSelected.exchange(nullptr);  // put back after the run
  methodPairs(state, method);
  app->autoInstrSelected.store(table);
}

void withSelectedTable(benchmark::State& state, const char* method) {
  phpSession();
  const QXSelectedTable* table = qxCurrentInstance()->autoInstrSelected.load();
  state.counters["selected"] = table ? static_cast<double>(table->entries.size()) : 0;
  state.counters["removed"] = table ? static_cast<double>(table->removed.size()) : 0;
  bool listed = false;
  for (size_t i = 0; table && i < table->entries.size() && !listed; ++i)
    listed = table->entries[i].className + "." + table->entries[i].methodName == method;
  state.counters["method_in_table"] = listed ? 1 : 0;
  state.counters["method_removed"] = table && table->removed.count(std::string(method)) ? 1 : 0;
  methodPairs(state, method);
}

void BM_Baseline_PhpMethodPairNoSelectedTable(benchmark::State& state) { withoutSelectedTable(state, kUntimed); }
void BM_PhpMethodPairSelectedTable10000(benchmark::State& state) { withSelectedTable(state, kUntimed); }
void BM_Baseline_PhpKeptMethodPairNoSelectedTable(benchmark::State& state) { withoutSelectedTable(state, kKept); }
void BM_PhpKeptMethodPairSelectedTable10000(benchmark::State& state) { withSelectedTable(state, kKept); }

}  // namespace

BENCHMARK(BM_Baseline_PlainLookup);
BENCHMARK(BM_AddMethodInHashKnown);
BENCHMARK(BM_Baseline_PhpMethodPairNoSelectedTable);
BENCHMARK(BM_PhpMethodPairSelectedTable10000);
BENCHMARK(BM_Baseline_PhpKeptMethodPairNoSelectedTable);
BENCHMARK(BM_PhpKeptMethodPairSelectedTable10000);
