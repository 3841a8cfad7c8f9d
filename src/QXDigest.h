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

// Keywords tDigestPercentileBT / tDigestPercentileIP:
// "enable%20aggregationTime%20serialization%20delta%20k%20groupId%20graphId".
void setDigestPercentileBT(const char* value, const char* keyword, int kwIdx);
void setDigestPercentileIP(const char* value, const char* keyword, int kwIdx);
