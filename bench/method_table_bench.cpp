// Cost of run-time changes to the method table, each figure next to its
// baseline from the same run: a 5,000-line profile applied to a 5,000-record
// table next to the deep copy and publish it must make; known-method
// entry/exit pairs on 8 threads while profiles are applied in a loop, next to
// the same pairs without.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "QXInstance.h"
#include "QXInstrumentationFiles.h"
#include "QXMethodManager.h"
#include "qxcore.h"
#include "support/bench_agent.h"

namespace {

constexpr int kRecords = 5000;

// Lines "m|C<i>|m|0|0": the methods C<i>.m, none an entry point.
const std::string& profileText() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < kRecords; ++i) t += "m|C" + std::to_string(i) + "|m|0|0\n";
    return t;
  }();
  return text;
}

// The table holds the profile's 5,000 records from the first use on.
void fileProfileOnce() {
  static bool done = [] {
    qxtest::BenchAgent::get();
    qxCurrentInstance()->isRunTime = 1;
    setMethodHashMapNode(profileText().c_str());
    return true;
  }();
  (void)done;
}

void BM_CopyAndPublish5000(benchmark::State& state) {
  fileProfileOnce();
  for (auto _ : state) {
    getMethodHashMapLock();
    qxPublishMethodVersion(qxCopyCurrentMethodVersion(1));
    releaseMethodHashMapLock();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Profile5000On5000(benchmark::State& state) {
  fileProfileOnce();
  for (auto _ : state) setMethodHashMapNode(profileText().c_str());
  state.SetItemsProcessed(state.iterations());
}

// Thread 0 runs an applier beside the tracing threads for the length of the run.
class ProfileApplier {
 public:
  ProfileApplier(benchmark::State& state, bool on) : on_(on && state.thread_index() == 0) {
    if (!on_) return;
    stop_ = false;
    applied_ = 0;
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        setMethodHashMapNode(profileText().c_str());
        applied_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~ProfileApplier() {
    if (!on_) return;
    stop_ = true;
    thread_.join();
  }
  long long applied() const { return applied_.load(); }
  ProfileApplier(const ProfileApplier&) = delete;
  ProfileApplier& operator=(const ProfileApplier&) = delete;

 private:
  bool on_;
  static inline std::atomic<bool> stop_{false};
  static inline std::atomic<long long> applied_{0};
  std::thread thread_;
};

// Entry/exit pairs of a method the profile files, inside one running transaction per thread.
void BM_KnownMethodPairs(benchmark::State& state, bool applying) {
  fileProfileOnce();
  ProfileApplier applier(state, applying);
  const std::string method = "C" + std::to_string(state.thread_index()) + ".m";
  qxBTHandle h = qx_bt_begin("/bench/profile", nullptr, nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    qx_method_entry(h, method.c_str());
    qx_method_exit(h, method.c_str(), nullptr);
  }
  qx_bt_end(h, 200, 0, nullptr);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && applying) state.counters["profiles_applied"] = static_cast<double>(applier.applied());
}

BENCHMARK(BM_CopyAndPublish5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Profile5000On5000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KnownMethodPairs, alone, false)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_KnownMethodPairs, profiles_applied, true)->Threads(8)->UseRealTime();

}  // namespace
