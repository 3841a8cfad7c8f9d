// Memory of the BT monitor at the caps: 16 host threads end tagged transactions on 16 BTs while the
// map of dense counter indices holds every key 256 BTs and 4,096 tag sequences can make. Reported per
// case, next to its baseline from the same run (the same transactions while the map holds only the
// keys they make): the largest BT part of a state's model, and the peak heap a report adds, for the
// first report and for the next one, which finds its buffers in place. The report's rows are checked:
// one per BT, one per BT and tag sequence, AllTransactions, and every transaction counted.
//
// The heap is measured by this program's own malloc, which keeps the bytes in use and their peak.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QXDataDispatcher.h"
#include "QXInstance.h"
#include "QXMonitorCommon.h"
#include "QXReportBuffer.h"
#include "bt/QXBTManager.h"
#include "bt/QXBTMonitor.h"
#include "bt/QXBTTagSequences.h"
#include "bt/QXBTTags.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "qxlb_hashMapMethod.h"
#include "support/auto_sensor.h"
#include "support/bench_agent.h"

// ---- Heap accounting ----

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void noteAlloc(void* p) {
  if (!p) return;
  const long long live = gLive.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                         static_cast<long long>(malloc_usable_size(p));
  for (long long peak = gPeak.load(std::memory_order_relaxed);
       live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed);) {
  }
}

void noteFree(void* p) {
  if (p) gLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  noteAlloc(p);
  return p;
}
void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  noteAlloc(p);
  return p;
}
void* realloc(void* old, size_t size) {
  const long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, size);
  if (p || size == 0) gLive.fetch_sub(before, std::memory_order_relaxed);
  noteAlloc(p);
  return p;
}
void free(void* p) {
  noteFree(p);
  __libc_free(p);
}
void* memalign(size_t alignment, size_t size) {
  void* p = __libc_memalign(alignment, size);
  noteAlloc(p);
  return p;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* valloc(size_t size) { return memalign(4096, size); }
void* pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~size_t{4095}); }
}

namespace {

constexpr int kThreads = 16;
constexpr int kValuesPerThread = 6;
constexpr int kRounds = 40;
constexpr int kCapBTs = 256;
constexpr int kCapTagSequences = 4096;

void startRun() {
  free_agent_data();
  QXBTConfigModelInit();
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.enableTagsSupport = 1;
  app->QXBTMonitor.isBTMonitorOn = 1;
  app->TDigestPercentileBT.is_enabled = 0;
  app->QXSettings.qxVectorSeperator = '>';
  createVectorPrefix(&app->QXBTMonitor);
  std::string tag = "region%202%20X-Region";
  parse_global_tags(tag.data());
}

// Every key 256 BTs and 4,096 tag sequences make, as if their requests had come and gone.
void fillIndexMapToTheCaps() {
  char key[32];
  for (int b = 1; b <= kCapBTs; ++b) {
    std::snprintf(key, sizeof key, "%d", b);
    qxBTDenseIndex(key, true);
    for (int t = 0; t < kCapTagSequences; ++t) {
      std::snprintf(key, sizeof key, "%d-%d", b, t);
      qxBTDenseIndex(key, true);
    }
  }
}

int indexMapKeys() {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXMutexGuard holding(app->tagManager.bt_tag_obj_map_lock);
  return static_cast<int>(apr_hash_count(app->tagManager.bt_tag_obj_map));
}

void runThreads() {
  QXProxyInstance_t* app = qxCurrentInstance();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([app, t] {
      tlqxApplication = app;
      const std::string url = "/bench/region" + std::to_string(t);
      for (int r = 0; r < kRounds; ++r)
        for (int v = 0; v < kValuesPerThread; ++v) {
          qxBTHandle h = qx_bt_begin(url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
          const std::string header = "X-Region$v" + std::to_string(t) + "-" + std::to_string(v) + "\x7f";
          sdk_httpReqRespWrapper(h, header.c_str(), "req", 200);
          qx_bt_end(h, 200, 0, nullptr);
        }
    });
  for (std::thread& th : threads) th.join();
}

struct ModelFigures {
  size_t largest = 0;
  int models = 0;
};

ModelFigures modelFigures() {
  ModelFigures f;
  forEachMonitorDataModel(
      [](QXMonitorDataModel* model, void* ctx) {
        auto* out = static_cast<ModelFigures*>(ctx);
        QXMutexGuard bt(model->lockForBT);
        if (qxModelBTRecordCount(model) == 0) return;
        out->largest = std::max(out->largest, qxModelBTBytes(model));
        ++out->models;
      },
      &f);
  return f;
}

struct ReportFigures {
  long long peakAdded = 0;
  std::vector<std::string> rows;
};

ReportFigures measuredReport() {
  std::vector<char> buffer(QX_REPORT_BUFFER_SIZE);
  int len = 0;
  ReportFigures r;
  const long long before = gLive.load();
  gPeak.store(before);
  generateAndDumpBTMonitoringRecord(buffer.data(), &len);
  r.peakAdded = gPeak.load() - before;
  std::istringstream in(std::string(buffer.data(), static_cast<size_t>(len)));
  for (std::string line; std::getline(in, line);) r.rows.push_back(line);
  return r;
}

// One row per BT, per BT and tag sequence and AllTransactions, which counts `count` transactions.
bool rowsAsExpected(const std::vector<std::string>& rows, long long count, std::string* why) {
  const size_t want = kThreads + kThreads * kValuesPerThread + 1;
  if (rows.size() != want) {
    *why = "rows: " + std::to_string(rows.size()) + " instead of " + std::to_string(want);
    return false;
  }
  const std::string& all = rows.back();
  if (all.find(">AllTransactions|") == std::string::npos ||
      qxtest::bodyOf74(all).at(4) != std::to_string(count)) {
    *why = "AllTransactions row: " + all;
    return false;
  }
  return true;
}

void BM_MonitorMemory(benchmark::State& state) {
  const bool atCaps = state.range(0) != 0;
  qxtest::BenchAgent::get();
  qxtest::setMonitorIdentity("T", "S", "A", 3, 4, 5);
  startRun();
  if (atCaps) fillIndexMapToTheCaps();
  runThreads();
  const ModelFigures models = modelFigures();
  ReportFigures first, second;
  for (auto _ : state) {
    first = measuredReport();
    second = measuredReport();
  }
  std::string why;
  // The next report covers an interval without transactions: the same rows, counting none.
  if (!rowsAsExpected(first.rows, kThreads * kRounds * kValuesPerThread, &why) ||
      !rowsAsExpected(second.rows, 0, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  state.counters["index_keys"] = indexMapKeys();
  state.counters["models"] = models.models;
  state.counters["largest_model_KB"] = static_cast<double>(models.largest) / 1024.0;
  state.counters["report_peak_MB"] = static_cast<double>(first.peakAdded) / (1024.0 * 1024.0);
  state.counters["next_report_peak_MB"] = static_cast<double>(second.peakAdded) / (1024.0 * 1024.0);
}

}  // namespace

// 0: the map holds only the keys of the transactions (the baseline); 1: at the caps.
BENCHMARK(BM_MonitorMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
