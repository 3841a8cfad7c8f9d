// Percentile-digest settings of BTs and backends.
#pragma once

struct QXDigestSettings_t {
  int enable;
  long long aggregationTime;  // ms
  int serialization;
  double delta;
  int k;
  int groupId;
  int graphId;
};

void QXDigestPercentileInit();
