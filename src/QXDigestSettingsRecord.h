// Percentile-digest settings of BTs and backends, as the instance record holds them.
#pragma once

#include <atomic>

struct QXDigestSettings_t {
  std::atomic<signed char> is_enabled;  // 0 off, 1 t-digest (record 96), 2 compact digest (record 121)
  std::atomic<long long> aggregate_time;  // ms
  std::atomic<long long> nextLogTime;     // record clock, ms
  std::atomic<signed char> serialization;  // payload mode of record 96
  std::atomic<double> delta;
  std::atomic<unsigned> k;
  std::atomic<long long> group_id;
  std::atomic<int> graph_id;
};
