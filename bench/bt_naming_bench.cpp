// Naming a request whose BT exists, on 1 and 8 threads, next to baselines
// measured in the same run: hashing the URL (the least a lookup by name must
// do) and locking the transaction's own BT-update lock (which naming holds).
#include <apr_thread_mutex.h>
#include <benchmark/benchmark.h>

#include <cstring>

#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/QXBTObjectMap.h"
#include "support/bt_registry.h"

namespace {

constexpr const char* kUrl = "/shop/cart/item/42";
constexpr const char* kHeaders = "Accept=text%2Fhtml&CustomeHeader=blue&User-Agent=bench";

qxtest::BTRegistry& registry() {
  static qxtest::BTRegistry* bt = [] {
    auto* r = new qxtest::BTRegistry();
    // A few hundred requests named before: the BT of kUrl exists among others.
    for (int i = 0; i < 200; ++i) {
      std::string url = "/warm/" + std::to_string(i) + "/x";
      get_obj_from_bt_name(url.c_str(), "", kHeaders, r->updateBTLock, "GET");
    }
    get_obj_from_bt_name(kUrl, "", kHeaders, r->updateBTLock, "GET");
    return r;
  }();
  return *bt;
}

apr_thread_mutex_t* threadLock() {
  thread_local apr_thread_mutex_t* lock = [] {
    apr_thread_mutex_t* m = nullptr;
    apr_thread_mutex_create(&m, APR_THREAD_MUTEX_NESTED, qxCurrentInstance()->control_pool);
    return m;
  }();
  return lock;
}

void BM_NameKnownUrl(benchmark::State& state) {
  registry();
  apr_thread_mutex_t* lock = threadLock();
  for (auto _ : state) benchmark::DoNotOptimize(get_obj_from_bt_name(kUrl, "", kHeaders, lock, "GET"));
  state.SetItemsProcessed(state.iterations());
}

void BM_Baseline_HashUrl(benchmark::State& state) {
  for (auto _ : state) {
    const char* url = kUrl;
    benchmark::DoNotOptimize(url);
    benchmark::DoNotOptimize(bt_name_hash(url));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Baseline_TransactionLock(benchmark::State& state) {
  registry();
  apr_thread_mutex_t* lock = threadLock();
  for (auto _ : state) {
    apr_thread_mutex_lock(lock);
    apr_thread_mutex_unlock(lock);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Baseline_HashUrl)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Baseline_TransactionLock)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_NameKnownUrl)->Threads(1)->Threads(8)->UseRealTime();
