// The calling tiers an instance has reported, as the instance record holds them.
#pragma once

#include <apr_thread_mutex.h>

struct QXCallerKeys;

// The callers an instance has reported, each once while the instance lives. Creation, look-up and
// insertion go under the one lock, so that two transactions of a new caller report it once.
constexpr int QX_MAX_TIER_CALLERS = 10000;
struct QXTierCallers_t {
  apr_thread_mutex_t* lock;
  QXCallerKeys* mapATD;  // the caller keys seen
  long long refused;  // new callers beyond the cap, not reported
};
