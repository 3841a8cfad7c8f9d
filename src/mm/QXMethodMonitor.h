// The method monitor: per-method counters reported every interval.
#pragma once

// Keyword qxVectorSeparator: separator of monitor vector names.
void setQXVectorSeperator(const char* value, const char* keyword, int kwIdx);

struct QXPerThreadData_t;
struct methodPropProperties;
// Adds one call to the counters of a monitored method; 1 when counted, else 0.
int updateCounterAndDurationForMethod(QXPerThreadData_t* qxTD, methodPropProperties* mpp, long long duration);
