#include "bt/QXBTMonitorDataCounters.h"

#include <climits>
#include <cstdlib>

#include "base/libkycore/tdigest/tdigest.h"
#include "cdigest/pqlb_cdigest.h"

namespace {

// Sums of times stop at the largest value instead of overflowing: replayed frames carry times
// from another process.
void addTo(long long& sum, long long v) {
  if (__builtin_add_overflow(sum, v, &sum)) sum = v > 0 ? LLONG_MAX : LLONG_MIN;
}

using Counters = QXBTMonitorDataCounters;

// One category's count, sum, minimum and maximum.
struct CategoryFields {
  int Counters::*count;
  long long Counters::*sum;
  long long Counters::*min;
  long long Counters::*max;
};

constexpr CategoryFields kNormal{&Counters::normalCount, &Counters::normalDuration, &Counters::minNormalDuration,
                                 &Counters::maxNormalDuration};
constexpr CategoryFields kSlow{&Counters::slowCount, &Counters::slowDuration, &Counters::minSlowDuration,
                               &Counters::maxSlowDuration};
constexpr CategoryFields kVerySlow{&Counters::verySlowCount, &Counters::verySlowDuration,
                                   &Counters::minVerySlowDuration, &Counters::maxVerySlowDuration};
constexpr CategoryFields kError{&Counters::errorCount, &Counters::errorDuration, &Counters::minErrorDuration,
                                &Counters::maxErrorDuration};

// Every count/sum/min/max group of a record, with the initial value of its minimum.
struct FoldedFields {
  CategoryFields f;
  long long unsetMin;
};
constexpr FoldedFields kFolded[] = {
    {{&Counters::count, &Counters::duration, &Counters::minDuration, &Counters::maxDuration}, QX_UNSET_INT_MIN},
    {{nullptr, &Counters::cpuTime, &Counters::minCpuTime, &Counters::maxCpuTime}, QX_UNSET_LONG_MIN},
    {kNormal, QX_UNSET_INT_MIN},
    {kSlow, QX_UNSET_INT_MIN},
    {kVerySlow, QX_UNSET_INT_MIN},
    {kError, QX_UNSET_INT_MIN},
    {{&Counters::waitCount, &Counters::cumWaitTime, &Counters::minWaitTime, &Counters::maxWaitTime},
     QX_UNSET_INT_MIN},
    {{&Counters::syncCount, &Counters::cumSyncTime, &Counters::minSyncTime, &Counters::maxSyncTime},
     QX_UNSET_INT_MIN},
    {{&Counters::queueCount, &Counters::cumQueueTime, &Counters::minQueueTime, &Counters::maxQueueTime},
     QX_UNSET_INT_MIN},
};

void takeMin(long long& min, long long v) {
  if (v < min) min = v;
}
void takeMax(long long& max, long long v) {
  if (v > max) max = v;
}

void countCategory(Counters* c, const CategoryFields& f, long long duration) {
  takeMin(c->*f.min, duration);
  takeMax(c->*f.max, duration);
  ++(c->*f.count);
  addTo(c->*f.sum, duration);
}

}  // namespace

void initQXBTMonitorDataCounters(QXBTMonitorDataCounters* c) {
  if (!c) return;
  for (const FoldedFields& g : kFolded) {
    if (g.f.count) c->*g.f.count = 0;
    c->*g.f.sum = 0;
    c->*g.f.min = g.unsetMin;
    c->*g.f.max = 0;
  }
  c->dataExist = 0;
  c->unique_id = -1;
}

void initOnStartInstrumentation(QXBTMonitorDataCounters* c) { initQXBTMonitorDataCounters(c); }

void updateGenericCounterForFP(QXBTMonitorDataCounters* c, long long d, long long cpu, long long s, long long w,
                               long long q) {
  takeMin(c->minDuration, d);
  takeMin(c->minCpuTime, cpu);
  takeMax(c->maxDuration, d);
  takeMax(c->maxCpuTime, cpu);
  takeMax(c->maxQueueTime, q);
  if (q > 0) takeMin(c->minQueueTime, q);
  takeMax(c->maxWaitTime, w);
  takeMin(c->minWaitTime, w);
  takeMax(c->maxSyncTime, s);
  takeMin(c->minSyncTime, s);
  ++c->count;
  addTo(c->duration, d);
  addTo(c->cpuTime, cpu);
  addTo(c->cumWaitTime, w);
  addTo(c->cumSyncTime, s);
  if (q > 0) addTo(c->cumQueueTime, q);
  ++c->waitCount;
  ++c->syncCount;
  ++c->queueCount;
}

void updateCounterForNormal(QXBTMonitorDataCounters* c, long long d) { countCategory(c, kNormal, d); }
void updateCounterForSlow(QXBTMonitorDataCounters* c, long long d) { countCategory(c, kSlow, d); }
void updateCounterForVerySlow(QXBTMonitorDataCounters* c, long long d) { countCategory(c, kVerySlow, d); }
void updateCounterForError(QXBTMonitorDataCounters* c, long long d) { countCategory(c, kError, d); }

bool updateCountersForCategory(QXBTMonitorDataCounters* c, int category, long long d, long long cpu, long long s,
                               long long w, long long q) {
  const CategoryFields* f = nullptr;
  switch (category) {
    case QX_CATEGORY_NORMAL: f = &kNormal; break;
    case QX_CATEGORY_SLOW: f = &kSlow; break;
    case QX_CATEGORY_VERY_SLOW: f = &kVerySlow; break;
    case QX_CATEGORY_ERROR: f = &kError; break;
    case QX_CATEGORY_UNCATEGORISED: break;
    default: return false;
  }
  updateGenericCounterForFP(c, d, cpu, s, w, q);
  if (f) countCategory(c, *f, d);
  return true;
}

void updateBTDataCountersForAggregate(QXBTMonitorDataCounters* a, QXBTMonitorDataCounters* s) {
  if (!a || !s) return;
  for (const FoldedFields& g : kFolded) {
    takeMin(a->*g.f.min, s->*g.f.min);
    takeMax(a->*g.f.max, s->*g.f.max);
    if (g.f.count) a->*g.f.count += s->*g.f.count;
    a->*g.f.sum += s->*g.f.sum;
  }
  a->tagName = s->tagName;
  a->unique_id = s->unique_id;
  initQXBTMonitorDataCounters(s);
}

double checkAndGetIntMinValue(long long value) {
  return value == QX_UNSET_INT_MIN ? QX_UNSET_MIN_PRINTED : static_cast<double>(value);
}

double checkAndGetLongMinValue(long long value) {
  return value == QX_UNSET_LONG_MIN ? QX_UNSET_MIN_PRINTED : static_cast<double>(value);
}

void releaseBTCounterRecord(QXBTMonitorDataCounters* c) {
  if (!c) return;
  qxDigestFeedRelease(&c->digestFeed);
  releaseAggregateDigests(c);
  std::free(c);
}

void releaseAggregateDigests(QXBTMonitorDataCounters* c) {
  if (!c) return;
  td_free(c->tdigest_key);
  pqlb_free_cdigest(c->cdigest_key);
  c->tdigest_key = nullptr;
  c->cdigest_key = nullptr;
  c->tdigestDataExist = 0;
  c->cdigestDataExist = 0;
}
