// The two digests against their baselines from the same run: a t-digest fed
// 10^6 values next to appending them to a vector and sorting it once, and one
// compact-digest update next to one read of the millisecond clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "base/libkycore/tdigest/tdigest.h"
#include "cdigest/pqlb_cdigest.h"
#include "qxlb_utiles.h"
#include "support/lognormal.h"

namespace {

const std::vector<double>& values() {
  static const std::vector<double> v = qxtest::lognormalDurations(1000000);
  return v;
}

void BM_VectorAppendAndSortOnce(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> v;
    for (double x : values()) v.push_back(x);
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(values().size()));
}

void BM_TDigestInsert(benchmark::State& state) {
  const double delta = state.range(0) == 0 ? 0.0 : 0.01;
  for (auto _ : state) {
    td_histogram_t* h = td_new(delta, 100);
    for (double x : values()) td_add(h, x, 1);
    benchmark::DoNotOptimize(td_value_at(h, 0.99));  // the last merge
    td_free(h);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(values().size()));
}

void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(my_gettimeofday());
}

void BM_CDigestUpdate(benchmark::State& state) {
  pqlb_cdigest_t* d = pqlb_new_cdigest(32, 32);
  size_t i = 0;
  const std::vector<double>& v = values();
  for (auto _ : state) {
    pqlb_cdigest_update(d, v[i]);
    if (++i == v.size()) i = 0;
  }
  benchmark::DoNotOptimize(d->count);
  pqlb_free_cdigest(d);
}

}  // namespace

BENCHMARK(BM_VectorAppendAndSortOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TDigestInsert)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);  // compression 10,000 and 100
BENCHMARK(BM_ClockRead);
BENCHMARK(BM_CDigestUpdate);
