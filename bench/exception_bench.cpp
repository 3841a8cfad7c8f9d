// Cost of one exception report whose texts all have ids (lookups, record 38, the data pool), on 1
// and 8 threads, with the exception monitor off, counting the class, and with a filter list that
// does not name the class, next to formatting the same record 38 alone (same run, so they read as
// ratios).
#include <benchmark/benchmark.h>

#include "QXExceptionCaptureSettings.h"
#include "QXExceptionMonitor.h"
#include "QXInstance.h"
#include "QXExceptionRecords.h"
#include "QXMethodManager.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/bench_agent.h"

namespace {

constexpr const char* kTrace = "at shop.Cart.checkout(Cart.java:42)\nat shop.Shop.run(Shop.java:7)\n";

void prepare() {
  qxtest::BenchAgent::get();
  static bool ready = [] {
    setdefaultValuesForException();
    getMethodHashMapLock();
    updateMethodHashMap("shop.Cart.checkout", 0, 0, getCurrentMethodTable(), 0);
    releaseMethodHashMapLock();
    return true;
  }();
  (void)ready;
}

// With the exception monitor on and the class listed, each report also counts the exception.
void monitor(bool on) {
  QXProxyInstance_t* app = qxCurrentInstance();
  static bool listed = [] {
    parseExceptionMonFile("IO|java.io.IOException|\n");
    return true;
  }();
  (void)listed;
  app->QXSys.enableExceptionMonitor = on ? 1 : 0;
  app->qxExceptionMonitor.isExceptionMonitorOn = on ? 1 : 0;
}

// With filtering on, each report also walks a filter list that does not name its class.
void filtering(bool on) {
  if (on) parseExceptionFilteringList("java.lang.InterruptedException,java.io.EOFException", "qxExceptionFilterList", 0);
  setFilteringEnabled(on ? 1 : 0);
}

enum class Setting { MonitorOff, MonitorOn, FilterOn };

void BM_ExceptionReport(benchmark::State& state, Setting setting) {
  prepare();
  if (state.thread_index() == 0) {
    monitor(setting == Setting::MonitorOn);
    filtering(setting == Setting::FilterOn);
  }
  qxBTHandle h = qx_bt_begin("/bench/exceptions", nullptr, nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state)
    getstacktracearray(h, kTrace, "Cart.java", "java.io.IOException", "shop.Cart", "disk full", "checkout", 42,
                       "no space");
  qx_bt_end(h, 200, 0, nullptr);
  state.SetItemsProcessed(state.iterations());
  // Records the pool dropped (so far in the process): a full pool takes its lock on every record.
  if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(qxtest::BenchAgent::get().dropped());
}

void BM_ExceptionRecordFormatOnly(benchmark::State& state) {
  prepare();
  const QXExceptionRecordFields f{4611686019707419393LL, 311465600, 12, 0, 1, 1, 1, 42, 1, 1, kTrace};
  for (auto _ : state) {
    // As the report formats a short stack trace: on the stack.
    char out[4096];
    benchmark::DoNotOptimize(qxFormatExceptionRecord(out, sizeof out, f));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ExceptionRecordFormatOnly);
BENCHMARK_CAPTURE(BM_ExceptionReport, monitor_off, Setting::MonitorOff);
BENCHMARK_CAPTURE(BM_ExceptionReport, monitor_on, Setting::MonitorOn);
BENCHMARK_CAPTURE(BM_ExceptionReport, filter_on, Setting::FilterOn);
BENCHMARK(BM_ExceptionRecordFormatOnly)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ExceptionReport, monitor_off, Setting::MonitorOff)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ExceptionReport, monitor_on, Setting::MonitorOn)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_ExceptionReport, filter_on, Setting::FilterOn)->Threads(8)->UseRealTime();
