#include "qxlb_wall_clock.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "qxlb_cpu_clock.h"

namespace {

constexpr long long kPeriodNs = 900'000'000;     // the anchor is compared with the system clock this often
constexpr long long kGraceNs = 10'000'000;       // past due by more than this, reads take clock_gettime
constexpr long long kRetryNs = 10'000'000;       // a comparison that could not be made is tried again after this
constexpr long long kStepNs = 500'000;           // a larger difference is a step: the anchor moves at once
constexpr long long kMaxBracketNs = 200'000;     // a wider bracket of a reading of the system clock is refused (an anchor is off by half its bracket at most)
constexpr int kTries = 3;                        // readings per sample, the narrowest kept

std::atomic<long long> gSourceStepNs{0};
std::atomic<bool> gRefuse{false};

long long nsOf(const timespec& ts) { return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec; }

long long ticksToNs(uint64_t ticks, uint64_t rateQ32) {
  return static_cast<long long>((static_cast<unsigned __int128>(ticks) * rateQ32) >> 32);
}

uint64_t nsToTicks(long long ns, uint64_t rateQ32) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(ns) << 32) / rateQ32);
}

// ---- The anchor, published under a sequence count (odd while it is written) ----

struct Anchor {
  uint64_t tsc = 0;
  long long ns = 0;       // CLOCK_REALTIME at `tsc`
  uint64_t rateQ32 = 0;   // ns per tick with 32 fraction bits; 0: no anchor, reads take clock_gettime
  uint64_t dueTsc = 0;    // the next comparison is due
  uint64_t expireTsc = 0; // after this, without a comparison, reads take clock_gettime
};

struct alignas(64) PublishedAnchor {
  std::atomic<uint64_t> seq{0};
  std::atomic<uint64_t> tsc{0};
  std::atomic<long long> ns{0};
  std::atomic<uint64_t> rateQ32{0};
  std::atomic<uint64_t> dueTsc{0};
  std::atomic<uint64_t> expireTsc{0};
};

PublishedAnchor gAnchor;

// A consistent copy of the anchor; false while it is written or when there is none.
bool loadAnchor(Anchor& a) {
  uint64_t seq = gAnchor.seq.load(std::memory_order_acquire);
  a.tsc = gAnchor.tsc.load(std::memory_order_relaxed);
  a.ns = gAnchor.ns.load(std::memory_order_relaxed);
  a.rateQ32 = gAnchor.rateQ32.load(std::memory_order_relaxed);
  a.dueTsc = gAnchor.dueTsc.load(std::memory_order_relaxed);
  a.expireTsc = gAnchor.expireTsc.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return (seq & 1) == 0 && gAnchor.seq.load(std::memory_order_relaxed) == seq && a.rateQ32 != 0;
}

void publishAnchor(const Anchor& a) {
  uint64_t seq = gAnchor.seq.load(std::memory_order_relaxed);
  gAnchor.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  gAnchor.tsc.store(a.tsc, std::memory_order_relaxed);
  gAnchor.ns.store(a.ns, std::memory_order_relaxed);
  gAnchor.rateQ32.store(a.rateQ32, std::memory_order_relaxed);
  gAnchor.dueTsc.store(a.dueTsc, std::memory_order_relaxed);
  gAnchor.expireTsc.store(a.expireTsc, std::memory_order_relaxed);
  gAnchor.seq.store(seq + 2, std::memory_order_release);
}

// The TSC may read a little behind the anchor on another core: the ticks since it are signed.
long long readAt(uint64_t anchorTsc, long long anchorNs, uint64_t rateQ32, uint64_t tsc) {
  const __int128 ticks = static_cast<int64_t>(tsc - anchorTsc);
  return anchorNs + static_cast<long long>((ticks * static_cast<int64_t>(rateQ32)) >> 32);
}

long long readAt(const Anchor& a, uint64_t tsc) { return readAt(a.tsc, a.ns, a.rateQ32, tsc); }

bool before(uint64_t tsc, uint64_t limit) { return static_cast<int64_t>(tsc - limit) < 0; }

// ---- The comparisons, made by one thread at a time ----

std::atomic<bool> gComparing{false};
std::atomic<uint64_t> gNextTryTsc{0};  // no comparison is tried before this (0: at once)
uint64_t gBaseRateQ32 = 0;             // the last rate measured since the baseline (under gComparing)
const bool gUsable = qxlb_tsc_is_invariant();
const QXTscMonotonicSample gBaseline = qxlb_tsc_sample(CLOCK_MONOTONIC, 5);

QXTscMonotonicSample sampleSystemClock() {
  QXTscMonotonicSample s = qxlb_tsc_sample(CLOCK_REALTIME, kTries);
  s.monoNs += gSourceStepNs.load(std::memory_order_relaxed);
  return s;
}

// The anchor a comparison with `real` gives, after `old` (none when its rate is 0).
Anchor nextAnchor(const Anchor& old, const QXTscMonotonicSample& real, uint64_t baseRate) {
  Anchor a{real.tsc, real.monoNs, baseRate, 0, 0};
  const uint64_t periodTicks = nsToTicks(kPeriodNs, baseRate);
  a.dueTsc = real.tsc + periodTicks;
  a.expireTsc = a.dueTsc + nsToTicks(kGraceNs, baseRate);
  if (old.rateQ32 == 0) return a;
  const long long predicted = readAt(old, real.tsc);
  const long long error = real.monoNs - predicted;
  if (error > kStepNs || error < -kStepNs) return a;
  // Slewed: the reads go on from where they were and meet the system clock at the next comparison.
  a.ns = predicted;
  const __int128 correction = (static_cast<__int128>(error) << 32) / static_cast<__int128>(periodTicks);
  a.rateQ32 = static_cast<uint64_t>(static_cast<__int128>(baseRate) + correction);
  return a;
}

// One comparison; false when it could not be made (the rate not measurable yet, a stretched sample).
bool compare() {
  const uint64_t rate = qxlb_tsc_rate_q32(gBaseline, qxlb_tsc_sample(CLOCK_MONOTONIC, kTries));
  if (rate) gBaseRateQ32 = rate;
  if (!gBaseRateQ32) return false;
  const QXTscMonotonicSample real = sampleSystemClock();
  if (ticksToNs(real.width, gBaseRateQ32) > kMaxBracketNs) return false;
  Anchor old;
  if (!loadAnchor(old)) old.rateQ32 = 0;
  publishAnchor(nextAnchor(old, real, gBaseRateQ32));
  return true;
}

void tryCompare() {
  if (!gUsable || gRefuse.load(std::memory_order_relaxed)) return;
  if (before(qxlb_rdtsc(), gNextTryTsc.load(std::memory_order_relaxed))) return;
  bool idle = false;
  if (!gComparing.compare_exchange_strong(idle, true, std::memory_order_acquire)) return;
  if (compare()) {
    gNextTryTsc.store(gAnchor.dueTsc.load(std::memory_order_relaxed), std::memory_order_relaxed);
  } else if (gBaseRateQ32) {
    gNextTryTsc.store(qxlb_rdtsc() + nsToTicks(kRetryNs, gBaseRateQ32), std::memory_order_relaxed);
  }
  gComparing.store(false, std::memory_order_release);
}

// A fork's child has only the forking thread: a comparison another thread of the parent was making
// never ends there, and the anchor it was writing may be torn. The child takes a new one.
void takeNewAnchorInChild() {
  gComparing.store(false, std::memory_order_relaxed);
  gNextTryTsc.store(0, std::memory_order_relaxed);
  uint64_t seq = gAnchor.seq.load(std::memory_order_relaxed);
  gAnchor.rateQ32.store(0, std::memory_order_relaxed);
  gAnchor.seq.store((seq | 1) + 1, std::memory_order_relaxed);
}

[[maybe_unused]] const int gForkHook = pthread_atfork(nullptr, nullptr, takeNewAnchorInChild);

long long slowRead() {
  tryCompare();
  Anchor a;
  const bool anchored = loadAnchor(a);
  const uint64_t now = qxlb_rdtsc();
  if (anchored && before(now, a.expireTsc) && !gRefuse.load(std::memory_order_relaxed)) return readAt(a, now);
  return qxlb_wall_ns_system();
}

}  // namespace

long long qxlb_wall_ns_system() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return nsOf(ts) + gSourceStepNs.load(std::memory_order_relaxed);
}

long long qxlb_wall_ns() {
  const uint64_t seq = gAnchor.seq.load(std::memory_order_acquire);
  const uint64_t anchorTsc = gAnchor.tsc.load(std::memory_order_relaxed);
  const long long anchorNs = gAnchor.ns.load(std::memory_order_relaxed);
  const uint64_t rateQ32 = gAnchor.rateQ32.load(std::memory_order_relaxed);
  const uint64_t dueTsc = gAnchor.dueTsc.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint64_t now = qxlb_rdtsc();
  // A read while the anchor is written, without one, or with a comparison due goes the slow way.
  if (gAnchor.seq.load(std::memory_order_relaxed) != seq || (seq & 1) || rateQ32 == 0 || !before(now, dueTsc))
    return slowRead();
  return readAt(anchorTsc, anchorNs, rateQ32, now);
}

void qxlb_wall_clock_check() { tryCompare(); }

bool qxlb_wall_clock_is_fast() {
  Anchor a;
  return !gRefuse.load(std::memory_order_relaxed) && loadAnchor(a) && before(qxlb_rdtsc(), a.expireTsc);
}

void qxlb_wall_clock_refuse_tsc(bool refuse) {
  gRefuse.store(refuse, std::memory_order_relaxed);
  for (bool idle = false; !gComparing.compare_exchange_weak(idle, true, std::memory_order_acquire); idle = false) {
  }
  if (refuse) publishAnchor(Anchor{});
  gNextTryTsc.store(0, std::memory_order_relaxed);
  gComparing.store(false, std::memory_order_release);
}

void qxlb_wall_clock_step_source(long long ns) { gSourceStepNs.fetch_add(ns, std::memory_order_relaxed); }
