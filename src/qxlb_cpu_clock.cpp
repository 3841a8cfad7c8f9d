#include "qxlb_cpu_clock.h"

#include <cpuid.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "qxlb_mt_log.h"

namespace {

constexpr int kMaxEvents = 256;               // threads with an event at most, whatever the descriptor limit
constexpr long long kCalibrationNs = 20'000'000;  // TSC rate measured over at least this much CLOCK_MONOTONIC
constexpr long long kMaxRunNs = 1'000'000;        // a thread running longer than this takes a new starting point
constexpr uint64_t kMaxRateError = 10'000;        // the TSC rate is taken within one part in this many

long long nsOf(const timespec& ts) { return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec; }

void compilerFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// ---- Process-wide state ----

// An event held by one thread; the table lets a fork's child release what it inherited.
struct EventSlot {
  std::atomic<const void*> owner{nullptr};
  std::atomic<int> fd{-1};
  std::atomic<void*> page{nullptr};
};

EventSlot gSlots[kMaxEvents];
std::atomic<int> gCap{-1};  // -1: not taken from the descriptor limit yet
// Threads whose generation differs give up their event and set up again (a fork, the refusal seam).
std::atomic<unsigned> gGeneration{1};
std::atomic<bool> gRefuse{false};
std::atomic<uint64_t> gNsPerTickQ32{0};  // ns per TSC tick, 32 fraction bits; 0 until calibrated
std::atomic<uint64_t> gMaxRunTicks{0};

bool hasInvariantTsc() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0x80000000, &a, &b, &c, &d) || a < 0x80000007) return false;
  __get_cpuid(0x80000007, &a, &b, &c, &d);
  return (d & (1u << 8)) != 0;
}

QXTscMonotonicSample sampleTscAndMonotonic(int tries) { return qxlb_tsc_sample(CLOCK_MONOTONIC, tries); }

const bool gInvariantTsc = hasInvariantTsc();
const QXTscMonotonicSample gCalibrationStart = sampleTscAndMonotonic(5);
const size_t gPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// The TSC rate, measured once enough time has passed since the library was loaded; 0 before.
uint64_t calibratedRate() {
  uint64_t rate = gNsPerTickQ32.load(std::memory_order_relaxed);
  if (rate) return rate;
  rate = qxlb_tsc_rate_q32(gCalibrationStart, sampleTscAndMonotonic(1));
  if (!rate) return 0;
  gMaxRunTicks.store((static_cast<uint64_t>(kMaxRunNs) << 32) / rate, std::memory_order_relaxed);
  uint64_t none = 0;
  gNsPerTickQ32.compare_exchange_strong(none, rate, std::memory_order_relaxed);
  return gNsPerTickQ32.load(std::memory_order_relaxed);
}

int capFromDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxEvents;
  // An eighth of the descriptors at most: the host's own files come first.
  return static_cast<int>(std::min<rlim_t>(kMaxEvents, limit.rlim_cur / 8));
}

int eventCap() {
  int cap = gCap.load(std::memory_order_relaxed);
  if (cap < 0) {
    int fresh = capFromDescriptorLimit();
    gCap.compare_exchange_strong(cap, fresh, std::memory_order_relaxed);
    cap = gCap.load(std::memory_order_relaxed);
  }
  return cap;
}

EventSlot* takeSlot(const void* owner) {
  int cap = eventCap();
  for (int i = 0; i < cap; ++i) {
    const void* none = nullptr;
    if (gSlots[i].owner.compare_exchange_strong(none, owner, std::memory_order_acq_rel)) return &gSlots[i];
  }
  return nullptr;
}

// Unmaps and closes a slot's event and frees the slot. The slot's fields are cleared before the
// descriptor is closed, so a fork's child never closes a number that the parent reused.
void releaseSlot(EventSlot& slot) {
  void* page = slot.page.exchange(nullptr, std::memory_order_acq_rel);
  int fd = slot.fd.exchange(-1, std::memory_order_acq_rel);
  if (page) munmap(page, gPageSize);
  if (fd >= 0) close(fd);
  slot.owner.store(nullptr, std::memory_order_release);
}

// A word in a page that a fork's child sees zeroed: a child made without the fork handlers (a raw
// clone) notices it before it touches a page of the parent's events, which the child has not got.
std::atomic<int>* makeForkMarker() {
  static std::atomic<int> withoutPage{1};
  void* page = mmap(nullptr, gPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return &withoutPage;
  if (madvise(page, gPageSize, MADV_WIPEONFORK) != 0) {
    munmap(page, gPageSize);
    return &withoutPage;
  }
  auto* marker = new (page) std::atomic<int>(1);
  return marker;
}

std::atomic<int>* const gForkMarker = makeForkMarker();

// The child of a fork has only the forking thread, and every event it inherited counts a thread of
// the parent: each is forgotten, and the forking thread sets up again at its next read. Right after
// the fork (the fork handler) the child closes them too; a child that notices later may have
// closed those descriptor numbers and reused them or the addresses, so it only forgets them.
void forgetInheritedEvents(bool close) {
  for (EventSlot& slot : gSlots) {
    if (!slot.owner.load(std::memory_order_relaxed)) continue;
    if (close) {
      releaseSlot(slot);
    } else {
      slot.page.store(nullptr, std::memory_order_relaxed);
      slot.fd.store(-1, std::memory_order_relaxed);
      slot.owner.store(nullptr, std::memory_order_relaxed);
    }
  }
  gForkMarker->store(1, std::memory_order_relaxed);
  gGeneration.fetch_add(1, std::memory_order_relaxed);
}

// A fork's child thread has a CPU clock of its own, starting again from zero.
void restartCallingThreadsClock();

void releaseInheritedEvents() {
  forgetInheritedEvents(true);
  restartCallingThreadsClock();
}

bool sameProcess() {
  if (gForkMarker->load(std::memory_order_relaxed) != 0) return true;
  if (gForkMarker->exchange(1, std::memory_order_relaxed) == 0) forgetInheritedEvents(false);
  restartCallingThreadsClock();
  return false;
}

void releaseThreadClock(void* clock);

struct ExitHook {
  pthread_key_t key{};
  bool ok = false;
  ExitHook() {
    ok = pthread_key_create(&key, releaseThreadClock) == 0;
    pthread_atfork(nullptr, nullptr, releaseInheritedEvents);
  }
};
ExitHook gExitHook;

// ---- Per-thread state ----

enum class ClockState : uint8_t { Unset, Fast, System, Ended };

struct ThreadClock {
  unsigned generation;
  ClockState state;
  bool busy;    // inside a read: a signal handler's read takes clock_gettime
  bool hooked;  // the thread-exit hook is set
  EventSlot* slot;
  const volatile perf_event_mmap_page* page;
  uint32_t seq;  // the page's sequence at the starting point
  uint64_t syncTsc;
  long long syncNs;
  uint64_t nsPerTickQ32;
  uint64_t maxRunTicks;  // 0: every read takes a new starting point
  long long last;
};

thread_local constinit ThreadClock tlClock{};

void restartCallingThreadsClock() { tlClock.last = 0; }

void releaseEvent(ThreadClock& c) {
  // A fork's child has already released the slot and cleared its owner.
  if (c.slot && c.slot->owner.load(std::memory_order_acquire) == &c) releaseSlot(*c.slot);
  c.slot = nullptr;
  c.page = nullptr;
}

void releaseThreadClock(void* clock) {
  ThreadClock& c = *static_cast<ThreadClock*>(clock);
  releaseEvent(c);
  c.state = ClockState::Ended;
}

// ---- The one log line of the first fallback ----
//
// The read that sets a thread up may be a signal handler's, perhaps one that interrupted the
// trace log itself: it only notes why the thread falls back. A later read of a thread on
// clock_gettime, outside a write of the log, writes the note, once a process.

enum class Fallback : uint32_t { None, Refused, NoInvariantTsc, NoExitHook, LimitReached, OpenFailed, MapFailed };

const char* textOf(Fallback why) {
  switch (why) {
    case Fallback::None: break;
    case Fallback::Refused: return "the event is refused";
    case Fallback::NoInvariantTsc: return "the TSC is not invariant";
    case Fallback::NoExitHook: return "no thread-exit hook";
    case Fallback::LimitReached: return "the limit of threads with an event is reached";
    case Fallback::OpenFailed: return "perf_event_open failed";
    case Fallback::MapFailed: return "mmap of the event failed";
  }
  return "";
}

// The reason in the high half, its errno in the low half; 0: nothing noted; kFallbackLogged: written.
constexpr uint64_t kFallbackLogged = ~0ull;
std::atomic<uint64_t> gFallbackNote{0};

void noteFallback(Fallback why, int err) {
  uint64_t none = 0;
  uint64_t note = static_cast<uint64_t>(why) << 32 | static_cast<uint32_t>(err);
  gFallbackNote.compare_exchange_strong(none, note, std::memory_order_relaxed);
}

void logNotedFallback() {
  uint64_t note = gFallbackNote.load(std::memory_order_relaxed);
  if (note == 0 || note == kFallbackLogged || !trace_log_key || qxlb_mt_trace_log_writing_here()) return;
  if (!gFallbackNote.compare_exchange_strong(note, kFallbackLogged, std::memory_order_relaxed)) return;
  const int savedErrno = errno;  // the host's
  qxlb_mt_trace_log(trace_log_key, nullptr, 0, "FLOWPATH", "Info", __FILE_NAME__, __LINE__, __func__,
                    "Thread CPU time is read with clock_gettime on threads without a task-clock event: %s (errno %d)",
                    textOf(static_cast<Fallback>(note >> 32)), static_cast<int>(static_cast<uint32_t>(note)));
  errno = savedErrno;
}

bool hookThreadExit(ThreadClock& c) {
  if (c.hooked) return true;
  c.hooked = gExitHook.ok && pthread_setspecific(gExitHook.key, &c) == 0;
  return c.hooked;
}

int openTaskClock() {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.exclude_kernel = 1;  // what an unprivileged thread may ask for; the page is all that is used
  attr.exclude_hv = 1;
  attr.inherit = 0;  // the calling thread only, never its children
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// Opens and maps the calling thread's event; the reason when it cannot.
Fallback openEvent(ThreadClock& c, int& err) {
  err = 0;
  if (gRefuse.load(std::memory_order_relaxed)) return Fallback::Refused;
  if (!gInvariantTsc) return Fallback::NoInvariantTsc;
  if (!hookThreadExit(c)) return Fallback::NoExitHook;
  EventSlot* slot = takeSlot(&c);
  if (!slot) return Fallback::LimitReached;
  int fd = openTaskClock();
  if (fd < 0) {
    err = errno;
    slot->owner.store(nullptr, std::memory_order_release);
    return Fallback::OpenFailed;
  }
  void* page = mmap(nullptr, gPageSize, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) {
    err = errno;
    close(fd);
    slot->owner.store(nullptr, std::memory_order_release);
    return Fallback::MapFailed;
  }
  slot->fd.store(fd, std::memory_order_release);
  slot->page.store(page, std::memory_order_release);
  c.slot = slot;
  c.page = static_cast<const volatile perf_event_mmap_page*>(page);
  return Fallback::None;
}

void setUp(ThreadClock& c) {
  const int savedErrno = errno;  // the host's, perhaps inside a signal handler
  releaseEvent(c);
  bool hooked = c.hooked;
  long long last = c.last;  // reads never go back, whichever way they are served
  c = ThreadClock{};
  c.hooked = hooked;
  c.last = last;
  c.busy = true;
  c.generation = gGeneration.load(std::memory_order_relaxed);
  int err = 0;
  Fallback refusal = openEvent(c, err);
  c.state = refusal != Fallback::None ? ClockState::System : ClockState::Fast;
  if (refusal != Fallback::None) noteFallback(refusal, err);
  errno = savedErrno;
}

long long keepRising(ThreadClock& c, long long ns) {
  if (ns < c.last) ns = c.last;
  c.last = ns;
  return ns;
}

// One system read that becomes the new starting point when the thread was not switched out around it.
long long synchronise(ThreadClock& c) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t before = c.page->lock;
    compilerFence();
    long long ns = qxlb_thread_cpu_ns_system();
    uint64_t tsc = qxlb_rdtsc();
    compilerFence();
    if (c.page->lock != before) continue;
    c.seq = before;
    c.syncTsc = tsc;
    c.syncNs = ns;
    c.nsPerTickQ32 = calibratedRate();
    c.maxRunTicks = c.nsPerTickQ32 ? gMaxRunTicks.load(std::memory_order_relaxed) : 0;
    return keepRising(c, ns);
  }
  // Switched out at every attempt: this read stands, the next one tries again.
  c.maxRunTicks = 0;
  return keepRising(c, qxlb_thread_cpu_ns_system());
}

long long fastRead(ThreadClock& c) {
  uint64_t now = qxlb_rdtsc();
  compilerFence();
  uint32_t seq = c.page->lock;
  uint64_t ran = now - c.syncTsc;
  if (seq != c.seq || ran >= c.maxRunTicks) return synchronise(c);
  return keepRising(c, c.syncNs + static_cast<long long>((ran * c.nsPerTickQ32) >> 32));
}

long long slowRead(ThreadClock& c) {
  if (c.state == ClockState::Ended) return qxlb_thread_cpu_ns_system();
  bool settingUp = c.generation != gGeneration.load(std::memory_order_relaxed);
  if (settingUp) setUp(c);
  if (c.state == ClockState::Fast) return synchronise(c);
  if (!settingUp) logNotedFallback();
  return keepRising(c, qxlb_thread_cpu_ns_system());
}

}  // namespace

bool qxlb_tsc_is_invariant() { return gInvariantTsc; }

// One read of the clock between two TSC readings: `width` ticks apart when an interrupt or a
// preemption came between them, so the try with the narrowest bracket of a few is kept.
QXTscMonotonicSample qxlb_tsc_sample(int clock, int tries) {
  QXTscMonotonicSample best{0, 0, UINT64_MAX};
  for (int i = 0; i < tries; ++i) {
    timespec ts{};
    uint64_t before = qxlb_rdtsc();
    clock_gettime(static_cast<clockid_t>(clock), &ts);
    uint64_t after = qxlb_rdtsc();
    if (after - before < best.width) best = {before + (after - before) / 2, nsOf(ts), after - before};
  }
  return best;
}

uint64_t qxlb_tsc_rate_q32(const QXTscMonotonicSample& start, const QXTscMonotonicSample& now) {
  long long elapsed = now.monoNs - start.monoNs;
  uint64_t ticks = now.tsc - start.tsc;
  if (elapsed < kCalibrationNs || now.tsc <= start.tsc) return 0;
  // Each midpoint may be off by half its bracket: a stretched sample waits for one that keeps the
  // rate's error below kMaxRateError.
  if ((start.width / 2 + now.width / 2) > ticks / kMaxRateError) return 0;
  unsigned __int128 q32 = (static_cast<unsigned __int128>(elapsed) << 32) / ticks;
  // Outside 0.1 to 10 ns a tick (10 GHz to 100 MHz) the TSC is not a clock to trust.
  if (q32 < (1ull << 32) / 10 || q32 > (10ull << 32)) return 0;
  return static_cast<uint64_t>(q32);
}

long long qxlb_thread_cpu_ns_system() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return nsOf(ts);
}

long long qxlb_thread_cpu_ns() {
  ThreadClock& c = tlClock;
  // A signal handler that interrupted this thread's own read leaves the state alone.
  if (c.busy) return qxlb_thread_cpu_ns_system();
  c.busy = true;
  compilerFence();
  bool fast = c.state == ClockState::Fast && sameProcess() &&
              c.generation == gGeneration.load(std::memory_order_relaxed);
  long long ns = fast ? fastRead(c) : slowRead(c);
  compilerFence();
  c.busy = false;
  return ns;
}

bool qxlb_thread_cpu_clock_is_fast() {
  const ThreadClock& c = tlClock;
  return c.state == ClockState::Fast && c.generation == gGeneration.load(std::memory_order_relaxed) &&
         c.maxRunTicks != 0;
}

int qxlb_thread_cpu_clock_events_in_use() {
  int n = 0;
  for (const EventSlot& slot : gSlots)
    if (slot.owner.load(std::memory_order_relaxed)) ++n;
  return n;
}

int qxlb_thread_cpu_clock_event_cap() { return eventCap(); }

void qxlb_thread_cpu_clock_refuse_events(bool refuse) {
  gRefuse.store(refuse, std::memory_order_relaxed);
  gGeneration.fetch_add(1, std::memory_order_relaxed);
}

void qxlb_thread_cpu_clock_rearm_fallback_log() { gFallbackNote.store(0, std::memory_order_relaxed); }

void qxlb_thread_cpu_clock_set_event_cap(int cap) {
  gCap.store(cap < 0 ? capFromDescriptorLimit() : std::min(cap, kMaxEvents), std::memory_order_relaxed);
}
