// Naming a request whose BT exists, on 1 and 8 threads, next to baselines
// measured in the same run: hashing the URL (the least a lookup by name must
// do) and locking the transaction's own BT-update lock (which naming holds).
// Naming by 100 wildcard pattern rules runs next to naming by the global
// rule, and the request-header rules next to escaping the same header text.
// Naming a 60-character URL by 200 custom-rule keywords runs next to naming
// the same URL by the global rule.
#include <apr_thread_mutex.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bt/QXBTManager.h"
#include "bt/QXBTMonitor.h"
#include "flowpath/QXPerThreadData.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxlb_utiles.h"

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
    // Room for every BT the benchmarks name: a full registry would name them all "Others".
    qxCurrentInstance()->config.max_bt_count.store(QX_BT_AGG_ARRAY_KEYWORD_MAX);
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

// Names `url` in the benchmark's loop. The counter "others" is 1 when the name fell back to "Others":
// the figure then measures the fallback, not the naming.
void nameInLoop(benchmark::State& state, const char* url) {
  apr_thread_mutex_t* lock = threadLock();
  BTObject* obj = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(obj = get_obj_from_bt_name(url, "", kHeaders, lock, "GET"));
  state.SetItemsProcessed(state.iterations());
  state.counters["others"] =
      benchmark::Counter(obj && obj->bt_id == QX_BT_OTHERS_ID ? 1 : 0, benchmark::Counter::kAvgThreads);
}

void BM_NameKnownUrl(benchmark::State& state) {
  registry();
  nameInLoop(state, kUrl);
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

// 100 wildcard pattern rules and 10 request-header rules, none for the headers below.
std::string patternRules() {
  std::string text;
  for (int i = 0; i < 100; ++i)
    text += "7|P" + std::to_string(i) + "|" + std::to_string(i + 2) + "|0|/s" + std::to_string(i) + "/*/item|0|-\n";
  for (int i = 0; i < 10; ++i)
    text += "10|X-Rule" + std::to_string(i) + "|-|-|1|EQUALS:Gold" + std::to_string(i) + ":gold;\n";
  return text;
}

const std::string& headerOf30Pairs() {
  static const std::string text = [] {
    std::string h;
    for (int i = 0; i < 30; ++i) h += (i ? "&" : "") + std::string("Header-") + std::to_string(i) + "=value," + std::to_string(i);
    return h;
  }();
  return text;
}

// The rules every thread of one benchmark names by; read by its first thread before the others start.
void useRules(benchmark::State& state, const char* text) {
  registry();
  if (state.thread_index() == 0) qxbt_read_rule_file(text);
}

void BM_NameByGlobalRule(benchmark::State& state) {
  useRules(state, nullptr);
  nameInLoop(state, "/s42/cart/item");
}

void BM_NameBy100PatternRules(benchmark::State& state) {
  static const std::string rules = patternRules();
  useRules(state, rules.c_str());
  nameInLoop(state, "/s42/cart/item");
}

void BM_RequestHeaderRules10(benchmark::State& state) {
  static const std::string rules = patternRules();
  useRules(state, rules.c_str());
  QXPerThreadData_t s{};
  for (auto _ : state) benchmark::DoNotOptimize(setHttpReqHeaderBT(&s, headerOf30Pairs().c_str()));
  state.SetItemsProcessed(state.iterations());
}

// 60 characters; the global rule names it by its first two segments.
constexpr const char* kLongUrl = "/store/catalog/electronics/phones/smart/model-x2000/details/";
static_assert(std::char_traits<char>::length(kLongUrl) == 60);

// 200 keywords of the four constraints; one of them, inside the URL, names it.
std::string keywordRules() {
  static const char* kOps[] = {"startswith", "endswith", "contains", "EQUALS"};
  std::string text;
  for (int i = 0; i < 199; ++i)
    text += "2|2|r" + std::to_string(i) + "|K" + std::to_string(i) + "|x|1|" + std::to_string(i % 9) + "|[input1=" +
            kOps[i % 4] + "&&input2=/seg" + std::to_string(i) + "/part]|y\n";
  return text + "2|2|phones|Phones|x|1|5|[input1=contains&&input2=/phones/]|y\n";
}

void nameLongUrl(benchmark::State& state, const char* rules) {
  useRules(state, rules);
  nameInLoop(state, kLongUrl);
}

void BM_NameLongUrlByGlobalRule(benchmark::State& state) { nameLongUrl(state, nullptr); }

void BM_NameLongUrlBy200Keywords(benchmark::State& state) {
  static const std::string rules = keywordRules();
  nameLongUrl(state, rules.c_str());
}

void BM_Baseline_EscapeHeader30(benchmark::State& state) {
  char escaped[4096];
  for (auto _ : state) {
    escapeURLEncodingForHttp(escaped, sizeof escaped, headerOf30Pairs().c_str());
    benchmark::DoNotOptimize(escaped);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Baseline_HashUrl)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Baseline_TransactionLock)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_NameKnownUrl)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_NameByGlobalRule)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_NameBy100PatternRules)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_NameLongUrlByGlobalRule)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_NameLongUrlBy200Keywords)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Baseline_EscapeHeader30);
BENCHMARK(BM_RequestHeaderRules10);
