// Cost of a traced request through the exported API, next to the cost of the
// clock reads that the same path must make (read in the same run, so each
// figure reads as a ratio to its baseline). The paths and their clock reads
// run with the fast thread CPU clock, and again with clock_gettime forced
// (":system_call"), the clock every read used before; a request and a method
// pair also run as they did before both the fast clock and the snprintf-free
// records (":system_call_snprintf").
//
// The clock reads of the path: qx_bt_begin reads the thread CPU clock twice
// (transaction start, the request's own entry) and the wall clock three times
// (start time in ms and in µs, flowpath id); qx_bt_end reads the CPU clock
// twice (transaction CPU time, the request's own exit) and the wall clock
// twice (end time, response time); each method entry/exit pair reads each
// clock twice.
#include <benchmark/benchmark.h>

#include <apr_time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QXCDigest.h"
#include "QXDigest.h"
#include "QXInstance.h"
#include "QXMethodManager.h"
#include "QXReportBuffer.h"
#include "QXSQLProcessor.h"
#include "backend/QXBackendMonitor.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "qxlb_utiles.h"
#include "qxlb_wall_clock.h"
#include "bench_clock.h"
#include "support/bench_agent.h"

namespace {

using qxbench::CpuClock;
using qxbench::CpuClockFor;

constexpr int kMethods = 10;
const char* const kMethodNames[kMethods] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"};

// Clock reads of one begin and end: 4 thread CPU reads, 4 wall-clock ms reads and 1 µs read.
void readBeginEndClocks() {
  for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(getThreadCpuTimeNs());
  for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(my_gettimeofday());
  benchmark::DoNotOptimize(qxlb_wall_us());
}

// Clock reads of one method entry and exit: 2 thread CPU reads and 2 wall-clock reads.
void readMethodPairClocks() {
  for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(getThreadCpuTimeNs());
  for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(my_gettimeofday());
}

void reportDrops(benchmark::State& state, long long before) {
  state.counters["dropped"] = static_cast<double>(qxtest::BenchAgent::get().dropped() - before);
}

void BM_BeginEnd_ClockReads(benchmark::State& state, CpuClock cpuClock) {
  qxtest::BenchAgent::get();
  CpuClockFor clock(state, cpuClock);
  for (auto _ : state) readBeginEndClocks();
  state.SetItemsProcessed(state.iterations());
}

void BM_BeginEnd(benchmark::State& state, CpuClock cpuClock) {
  long long drops = qxtest::BenchAgent::get().dropped();
  CpuClockFor clock(state, cpuClock);
  for (auto _ : state) {
    qxBTHandle h = qx_bt_begin("/bench/plain", nullptr, nullptr, nullptr, nullptr, nullptr);
    qx_bt_end(h, 200, 0, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) reportDrops(state, drops);
}

void BM_BeginEnd10Methods_ClockReads(benchmark::State& state, CpuClock cpuClock) {
  qxtest::BenchAgent::get();
  CpuClockFor clock(state, cpuClock);
  for (auto _ : state) {
    readBeginEndClocks();
    for (int i = 0; i < kMethods; ++i) readMethodPairClocks();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BeginEnd10Methods(benchmark::State& state, CpuClock cpuClock) {
  long long drops = qxtest::BenchAgent::get().dropped();
  CpuClockFor clock(state, cpuClock);
  for (auto _ : state) {
    qxBTHandle h = qx_bt_begin("/bench/methods", nullptr, nullptr, nullptr, nullptr, nullptr);
    for (const char* m : kMethodNames) {
      qx_method_entry(h, m);
      qx_method_exit(h, m, nullptr);
    }
    qx_bt_end(h, 200, 0, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) reportDrops(state, drops);
}

// A method pair's transaction ends after this many pairs and the next one begins, so every
// timed pair stays below the limit of non-service methods a flowpath writes items for.
constexpr int kPairsPerTransaction = 1000;

void BM_MethodPair_ClockReads(benchmark::State& state, CpuClock cpuClock) {
  qxtest::BenchAgent::get();
  CpuClockFor clock(state, cpuClock);
  int pairs = 0;
  for (auto _ : state) {
    readMethodPairClocks();
    if (++pairs == kPairsPerTransaction) {
      readBeginEndClocks();
      pairs = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One entry/exit pair of a known method inside a running transaction: each pair writes its
// entry and exit items (sent as record 3 as the blob fills); begin and end every
// kPairsPerTransaction pairs add their share (as the clock reads' baseline does).
void BM_MethodPair(benchmark::State& state, CpuClock cpuClock) {
  long long drops = qxtest::BenchAgent::get().dropped();
  CpuClockFor clock(state, cpuClock);
  qxBTHandle h = qx_bt_begin("/bench/pairs", nullptr, nullptr, nullptr, nullptr, nullptr);
  int pairs = 0;
  for (auto _ : state) {
    qx_method_entry(h, "m0");
    qx_method_exit(h, "m0", nullptr);
    if (++pairs == kPairsPerTransaction) {
      qx_bt_end(h, 200, 0, nullptr);
      h = qx_bt_begin("/bench/pairs", nullptr, nullptr, nullptr, nullptr, nullptr);
      pairs = 0;
    }
  }
  qx_bt_end(h, 200, 0, nullptr);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) reportDrops(state, drops);
}

// What every call with a handle pays to find its state: the check that the handle names a state of the
// pool, its generation, and the hold against the test-stop reclaim (a part of each method pair above).
void BM_HandleAcquire(benchmark::State& state) {
  qxtest::BenchAgent::get();
  qxBTHandle h = qx_bt_begin("/bench/handle", nullptr, nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    QXPerThreadData_t* s = qxAcquireState(h);
    benchmark::DoNotOptimize(s);
    qxReleaseState(s);
  }
  qx_bt_end(h, 200, 0, nullptr);
  state.SetItemsProcessed(state.iterations());
}

// Files the callout methods of the benchmarks once, as the entry-point file would.
void fileBenchCallouts() {
  static bool done = [] {
    qxtest::BenchAgent::get();
    QXSQLProcessorInit();
    node_t* node = getCurrentMethodTable();
    getMethodHashMapLock();
    updateMethodHashMap("Bench.db", 2, 2, node, 10);
    updateMethodHashMap("Bench.http", 2, 1, node, 0);
    releaseMethodHashMapLock();
    return true;
  }();
  (void)done;
}

// The backend monitor during a callout benchmark: off, on, or on while another thread folds
// the reports every 10 ms as the auto-sensor thread does; on with the backends' t-digest or
// compact digest fed by each call (next to "on", whose digests are off).
enum class BackendMonitor { Off, On, OnWithReports, OnTDigest, OnCDigest };

int backendDigestMode(BackendMonitor mode) {
  if (mode == BackendMonitor::OnTDigest) return QX_DIGEST_MODE_TDIGEST;
  if (mode == BackendMonitor::OnCDigest) return QX_DIGEST_MODE_CDIGEST;
  return 0;
}

class ReportFolder {
 public:
  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
      while (!stop_.load()) {
        int len = 0;
        generateAndDumpBackendMonitoringRecord(buf.data(), &len);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The first thread sets the monitor up before the threads meet at the loop's start.
void runCallouts(benchmark::State& state, BackendMonitor mode, const char* bt, void (*call)(qxBTHandle)) {
  fileBenchCallouts();
  static ReportFolder folder;
  const bool folds = mode == BackendMonitor::OnWithReports || backendDigestMode(mode) != 0;
  if (state.thread_index() == 0) {
    QXProxyInstance_t* app = qxCurrentInstance();
    app->QXBackendMonitor.isBackendMonitorOn = mode == BackendMonitor::Off ? 0 : 1;
    if (backendDigestMode(mode) == QX_DIGEST_MODE_CDIGEST && !enableCdigest.load()) cDigest_Init();
    app->TDigestPercentileIP.is_enabled = static_cast<signed char>(backendDigestMode(mode));
    if (folds) folder.start();
  }
  qxBTHandle h = qx_bt_begin(bt, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) call(h);
  qx_bt_end(h, 200, 0, nullptr);
  if (state.thread_index() == 0 && folds) folder.stop();
  if (state.thread_index() == 0) qxCurrentInstance()->TDigestPercentileIP.is_enabled = 0;
  state.SetItemsProcessed(state.iterations());
}

// A database callout (entry, statement id, exit, backend lookup, callout item) inside a running transaction;
// the same clock reads as a method pair.
void dbCallout(qxBTHandle h) {
  qx_ip_db_callout_begin("Bench.db", h, "select * from orders where id = ?", nullptr);
  qx_ip_db_callout_end("Bench.db", "mysql|orders-host|3306|select|MySQL|orders", h, nullptr);
}
void BM_DbCallout(benchmark::State& state, BackendMonitor mode) { runCallouts(state, mode, "/bench/db", dbCallout); }

// An HTTP callout (entry, exit, backend name built and found, the call counted) inside a running
// transaction. It asks for no correlation header, whose formatting would hide the counting's cost:
// the call is counted all the same, only its callout item is left out.
void httpCallout(qxBTHandle h) {
  qx_ip_http_callout_begin("Bench.http", h, "http://cart/p");
  qx_ip_http_callout_end("Bench.http", "http|cart.host|8080|/p", h, nullptr);
}
void BM_HttpCallout(benchmark::State& state, BackendMonitor mode) {
  runCallouts(state, mode, "/bench/http", httpCallout);
}

// Each path and its clock reads on 1 and 8 threads, with either thread CPU clock.
#define QX_BENCH_ON_BOTH_CLOCKS(fn)                                                                   \
  BENCHMARK_CAPTURE(fn, fast, CpuClock::Fast)->Threads(1)->Threads(8)->UseRealTime();                 \
  BENCHMARK_CAPTURE(fn, system_call, CpuClock::SystemCall)->Threads(1)->Threads(8)->UseRealTime()

QX_BENCH_ON_BOTH_CLOCKS(BM_BeginEnd_ClockReads);
QX_BENCH_ON_BOTH_CLOCKS(BM_BeginEnd);
QX_BENCH_ON_BOTH_CLOCKS(BM_BeginEnd10Methods_ClockReads);
QX_BENCH_ON_BOTH_CLOCKS(BM_BeginEnd10Methods);
BENCHMARK_CAPTURE(BM_BeginEnd10Methods, system_call_snprintf, CpuClock::SystemCallAndPrintf)
    ->Threads(1)->Threads(8)->UseRealTime();
QX_BENCH_ON_BOTH_CLOCKS(BM_MethodPair_ClockReads);
QX_BENCH_ON_BOTH_CLOCKS(BM_MethodPair);
BENCHMARK_CAPTURE(BM_MethodPair, system_call_snprintf, CpuClock::SystemCallAndPrintf)
    ->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HandleAcquire)->Threads(1)->Threads(8)->UseRealTime();
// Callouts with the backend monitor off (the baseline), on, and on while reports fold.
#define QX_BENCH_BACKEND_MONITOR(fn)                                                            \
  BENCHMARK_CAPTURE(fn, monitor_off, BackendMonitor::Off)->Threads(1)->Threads(8)->UseRealTime(); \
  BENCHMARK_CAPTURE(fn, monitor_on, BackendMonitor::On)->Threads(1)->Threads(8)->UseRealTime();   \
  BENCHMARK_CAPTURE(fn, monitor_on_reports_10ms, BackendMonitor::OnWithReports)->Threads(8)->UseRealTime()

QX_BENCH_BACKEND_MONITOR(BM_DbCallout);
QX_BENCH_BACKEND_MONITOR(BM_HttpCallout);
// A database callout's end feeding its backend's digest, next to "monitor_on_reports_10ms" (digest off).
BENCHMARK_CAPTURE(BM_DbCallout, monitor_on_reports_10ms, BackendMonitor::OnWithReports)->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_DbCallout, monitor_on_tdigest_reports_10ms, BackendMonitor::OnTDigest)
    ->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_DbCallout, monitor_on_cdigest_reports_10ms, BackendMonitor::OnCDigest)
    ->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
