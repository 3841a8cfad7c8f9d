#include "qxlb_cpu_clock.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_fixture.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"

namespace {

using std::chrono::milliseconds;

long long monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Whether this machine lets a thread open a task-clock event on itself (what the fast clock needs).
bool taskClockAvailable() {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Reads until the calling thread's clock is served without system calls (the TSC rate is measured a
// short while after start-up); false when it stays on clock_gettime.
bool waitUntilFast() {
  return qxtest::waitFor(
      [] {
        qxlb_thread_cpu_ns();
        return qxlb_thread_cpu_clock_is_fast();
      },
      qxtest::kWait);
}

// The fast clock must take over where the machine offers the event; elsewhere the fallback is tested.
void expectFastWhereAvailable() {
  bool fast = waitUntilFast();
  if (taskClockAvailable()) EXPECT_TRUE(fast) << "the task-clock event opens here, yet reads stay on clock_gettime";
}

// What happens inside a measured interval.
enum class Work { Busy, Sleeps, Yields, SystemCalls };

const char* nameOf(Work w) {
  switch (w) {
    case Work::Busy: return "busy";
    case Work::Sleeps: return "busy with sleeps";
    case Work::Yields: return "busy with sched_yield";
    case Work::SystemCalls: return "system calls";
  }
  return "?";
}

// Runs `w` for `wallNs` of wall time, reading the fast clock all along; counts reads that went back.
void doWork(Work w, long long wallNs, long long& previous, int& decreases) {
  long long end = monotonicNs() + wallNs;
  long long nextPause = monotonicNs() + wallNs / 4;
  do {
    long long now = qxlb_thread_cpu_ns();
    if (now < previous) ++decreases;
    previous = now;
    switch (w) {
      case Work::Busy:
        break;
      case Work::Sleeps:
        if (monotonicNs() >= nextPause) {
          timespec pause{0, 50'000};
          nanosleep(&pause, nullptr);
          nextPause += wallNs / 4;
        }
        break;
      case Work::Yields:
        sched_yield();
        break;
      case Work::SystemCalls:
        for (int i = 0; i < 8; ++i) syscall(SYS_getppid);
        break;
    }
  } while (monotonicNs() < end);
}

struct Agreement {
  long long worstExcessNs = 0;  // how far the worst case went beyond its allowance (<= 0: within)
  std::string worst;
  int decreases = 0;
  int negative = 0;
};

struct Interval {
  long long fast, system;
};

Interval measureOnce(Work w, long long wallNs, long long& previous, Agreement& a) {
  long long f0 = qxlb_thread_cpu_ns();
  long long s0 = qxlb_thread_cpu_ns_system();
  if (f0 < previous) ++a.decreases;
  previous = f0;
  doWork(w, wallNs, previous, a.decreases);
  long long f1 = qxlb_thread_cpu_ns();
  long long s1 = qxlb_thread_cpu_ns_system();
  if (f1 < previous) ++a.decreases;
  previous = f1;
  if (f1 < f0) ++a.negative;
  return {f1 - f0, s1 - s0};
}

// Measures each interval with both clocks: the fast interval must be within 2% or 2 µs of the
// system clock's, never negative, and no read may go back.
//
// On a loaded virtual machine clock_gettime's thread CPU time at times lags the time the thread
// ran by tens of µs and makes up for it at a later read; an interval that ends in such a lag is
// off by it whatever the fast clock does. So a case counts as failed only when each of a few
// measurements of it disagrees; a fault of the fast clock (a switch it misses, a wrong TSC rate)
// fails every measurement.
Agreement measure(const std::vector<Work>& works, const std::vector<long long>& wallNs, int rounds) {
  constexpr int kAttempts = 6;
  Agreement a;
  a.worstExcessNs = LLONG_MIN;
  long long previous = 0;
  for (int r = 0; r < rounds; ++r)
    for (Work w : works)
      for (long long d : wallNs) {
        long long best = LLONG_MAX;
        std::string bestText;
        for (int attempt = 0; attempt < kAttempts && best > 0; ++attempt) {
          Interval i = measureOnce(w, d, previous, a);
          long long excess = std::abs(i.fast - i.system) - std::max(2'000LL, i.system / 50);
          if (excess >= best) continue;
          best = excess;
          bestText = std::string(nameOf(w)) + " for " + std::to_string(d) + " ns: fast " + std::to_string(i.fast) +
                     " ns, system " + std::to_string(i.system) + " ns";
        }
        if (best > a.worstExcessNs) {
          a.worstExcessNs = best;
          a.worst = bestText;
        }
      }
  return a;
}

void expectAgreement(const Agreement& a) {
  EXPECT_LE(a.worstExcessNs, 0) << a.worst;
  EXPECT_EQ(a.decreases, 0);
  EXPECT_EQ(a.negative, 0);
}

const std::vector<Work> kAllWork = {Work::Busy, Work::Sleeps, Work::Yields, Work::SystemCalls};

// The TSC rate from two samples of a 4 GHz TSC: taken only once the samples are far enough apart
// and their brackets (an interrupt or a preemption between a sample's TSC readings stretches it)
// cannot move it by more than one part in 10,000.
TEST(ThreadCpuClock, TscRateWaitsForSamplesThatFixItClosely) {
  constexpr uint64_t kTicksPerMs = 4'000'000;
  const QXTscMonotonicSample start{1'000'000, 5'000'000'000LL, 60};
  const auto after = [&](long long ms, uint64_t width) {
    return QXTscMonotonicSample{start.tsc + static_cast<uint64_t>(ms) * kTicksPerMs, start.monoNs + ms * 1'000'000,
                                width};
  };
  const uint64_t quarterNs = (1ull << 32) / 4;
  struct Case {
    const char* what;
    QXTscMonotonicSample from, to;
    bool taken;
  } cases[] = {
      {"narrow brackets 20 ms apart", start, after(20, 60), true},
      {"narrow brackets 19 ms apart", start, after(19, 60), false},
      {"the later sample stretched by 4 ms", start, after(20, 4 * kTicksPerMs), false},
      {"the earlier sample stretched by 16 us", {start.tsc, start.monoNs, 64'000}, after(20, 60), false},
      {"the same 200 ms apart", {start.tsc, start.monoNs, 64'000}, after(200, 60), true},
      {"a TSC that went back", start, {start.tsc - 1, start.monoNs + 30'000'000, 60}, false},
      {"a TSC of 20 GHz", start, {start.tsc + 400'000'000, start.monoNs + 20'000'000, 60}, false},
  };
  for (const Case& c : cases) {
    const uint64_t rate = qxlb_tsc_rate_q32(c.from, c.to);
    if (!c.taken) {
      EXPECT_EQ(rate, 0u) << c.what;
      continue;
    }
    EXPECT_LE(rate > quarterNs ? rate - quarterNs : quarterNs - rate, quarterNs / 10'000) << c.what;
  }
}

TEST(ThreadCpuClock, AgreesWithTheSystemClockOverBusyLoopsSleepsYieldsAndSystemCalls) {
  expectFastWhereAvailable();
  expectAgreement(measure(kAllWork, {1'000, 10'000, 100'000, 1'000'000, 10'000'000}, 3));
  expectAgreement(measure({Work::Busy, Work::SystemCalls}, {100'000'000}, 1));
}

TEST(ThreadCpuClock, AgreesOnEveryThreadWhenThreadsOutnumberTheCores) {
  const int threads = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<Agreement> results(static_cast<size_t>(threads));
  std::vector<int> fast(static_cast<size_t>(threads), 0);
  bool available = taskClockAvailable();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        fast[static_cast<size_t>(t)] = waitUntilFast();
        results[static_cast<size_t>(t)] = measure({Work::Busy, Work::Yields}, {1'000, 100'000, 5'000'000}, 2);
      });
  }
  bool allMayHaveAnEvent = available && threads < qxlb_thread_cpu_clock_event_cap();
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    expectAgreement(results[static_cast<size_t>(t)]);
    if (allMayHaveAnEvent) EXPECT_TRUE(fast[static_cast<size_t>(t)]);
  }
}

TEST(ThreadCpuClock, RefusedEventFallsBackToTheSystemClockAndComesBack) {
  expectFastWhereAvailable();
  int held = qxlb_thread_cpu_clock_events_in_use();
  long long before = qxlb_thread_cpu_ns();
  qxlb_thread_cpu_clock_refuse_events(true);
  long long during = qxlb_thread_cpu_ns();
  EXPECT_FALSE(qxlb_thread_cpu_clock_is_fast());
  EXPECT_GE(during, before);
  EXPECT_EQ(qxlb_thread_cpu_clock_events_in_use(), 0) << "the refused thread still holds its event";
  expectAgreement(measure(kAllWork, {1'000, 1'000'000}, 2));
  qxlb_thread_cpu_clock_refuse_events(false);
  expectFastWhereAvailable();
  EXPECT_EQ(qxlb_thread_cpu_clock_events_in_use(), held);
  expectAgreement(measure(kAllWork, {1'000, 1'000'000}, 2));
}

int openPerfDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    char path[64], target[64] = {};
    std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    if (readlink(path, target, sizeof target - 1) > 0 && std::strstr(target, "perf_event")) ++n;
  }
  closedir(dir);
  return n;
}

TEST(ThreadCpuClock, ThreadsBeyondTheCapFallBackAndEndedThreadsGiveTheirEventBack) {
  constexpr int kCap = 3;
  constexpr int kWave = 40;
  constexpr int kWaves = 10;
  qxlb_thread_cpu_clock_set_event_cap(kCap);
  int descriptorsBefore = openPerfDescriptors();
  int inUseBefore = qxlb_thread_cpu_clock_events_in_use();
  int mostInUse = 0;
  int fastThreads = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::atomic<int> fastInWave{0};
    std::barrier allRead(kWave + 1);
    std::barrier mayEnd(kWave + 1);
    std::vector<std::jthread> pool;
    for (int t = 0; t < kWave; ++t)
      pool.emplace_back([&] {
        long long a = qxlb_thread_cpu_ns();
        long long b = qxlb_thread_cpu_ns();
        EXPECT_GE(b, a);
        if (qxlb_thread_cpu_clock_is_fast()) ++fastInWave;
        allRead.arrive_and_wait();
        mayEnd.arrive_and_wait();
      });
    allRead.arrive_and_wait();
    mostInUse = std::max(mostInUse, qxlb_thread_cpu_clock_events_in_use());
    mayEnd.arrive_and_wait();
    pool.clear();
    fastThreads += fastInWave.load();
    // Joined threads have run their exit hook: their events are closed.
    EXPECT_EQ(qxlb_thread_cpu_clock_events_in_use(), inUseBefore) << "wave " << wave;
  }
  EXPECT_LE(mostInUse, kCap);
  EXPECT_LE(fastThreads, kCap * kWaves);
  EXPECT_EQ(openPerfDescriptors(), descriptorsBefore);
  qxlb_thread_cpu_clock_set_event_cap(-1);
  EXPECT_GT(qxlb_thread_cpu_clock_event_cap(), kCap);
}

// What a child checks of the clock it inherited; its exit code, 0 when all is well.
int checkClockInChild(bool forkHandlersRan) {
  int code = 0;
  // Right after a fork the child holds none of the parent's events; a raw clone forgets them at its first read.
  if (forkHandlersRan && qxlb_thread_cpu_clock_events_in_use() != 0) code |= 1;
  if (forkHandlersRan && openPerfDescriptors() != 0) code |= 2;
  long long fast = qxlb_thread_cpu_ns();
  long long system = qxlb_thread_cpu_ns_system();
  if (fast > system || system - fast > 2'000'000) code |= 4;
  long long previous = fast;
  int decreases = 0;
  doWork(Work::Busy, 2'000'000, previous, decreases);
  if (decreases) code |= 8;
  if (forkHandlersRan && openPerfDescriptors() != qxlb_thread_cpu_clock_events_in_use()) code |= 16;
  if (qxlb_thread_cpu_clock_events_in_use() > 1) code |= 32;
  return code;
}

// The child of a fork reads its own clock, not the page of the parent's event (which it has not
// got: the page is not copied into children), and keeps none of the parent's events; so does a
// child made by a raw clone, which runs no fork handlers.
TEST(ThreadCpuClock, ForkChildReadsItsOwnClockAndKeepsNoInheritedEvent) {
  for (bool viaFork : {true, false}) {
    SCOPED_TRACE(viaFork ? "fork" : "raw clone");
    expectFastWhereAvailable();
    // Other threads with events, whose descriptors the child inherits.
    std::barrier ready(3), done(3);
    std::jthread a([&] { qxlb_thread_cpu_ns(); ready.arrive_and_wait(); done.arrive_and_wait(); });
    std::jthread b([&] { qxlb_thread_cpu_ns(); ready.arrive_and_wait(); done.arrive_and_wait(); });
    struct LetThemEnd {
      std::barrier<>& done;
      ~LetThemEnd() { done.arrive_and_wait(); }
    } letThemEnd{done};
    ready.arrive_and_wait();
    // The parent's thread has run a good while: a child reading the parent's time would be far off.
    long long spinUntil = qxlb_thread_cpu_ns_system() + 30'000'000;
    while (qxlb_thread_cpu_ns() < spinUntil) {
    }
    pid_t child = viaFork ? fork() : static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
    ASSERT_GE(child, 0);
    if (child == 0) _exit(checkClockInChild(viaFork));
    int status = 0;
    bool ended = qxtest::waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, qxtest::kWait);
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: events kept, 2: descriptors kept, 4: parent's time read, 8: went back, "
                                         "16: descriptors not those of the child's events, 32: events kept";
  }
}

std::atomic<int> gSignalReads{0};
std::atomic<int> gSignalZeroReads{0};

void readInHandler(int) {
  int saved = errno;
  if (qxlb_thread_cpu_ns() <= 0) gSignalZeroReads.fetch_add(1);
  gSignalReads.fetch_add(1);
  errno = saved;
}

// A timer signals this thread every 20 µs and so interrupts reads of the clock at random points;
// the handler reads the clock too.
TEST(ThreadCpuClock, SignalHandlersThatReadTheClockLeaveTheInterruptedReadsSound) {
  expectFastWhereAvailable();
  struct sigaction action{};
  action.sa_handler = readInHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previousAction{};
  ASSERT_EQ(sigaction(SIGRTMIN, &action, &previousAction), 0);
  sigevent toThisThread{};
  toThisThread.sigev_notify = SIGEV_THREAD_ID;
  toThisThread.sigev_signo = SIGRTMIN;
  toThisThread._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer{};
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &toThisThread, &timer), 0);
  itimerspec every{{0, 20'000}, {0, 20'000}};
  ASSERT_EQ(timer_settime(timer, 0, &every, nullptr), 0);
  long long previous = 0;
  int decreases = 0;
  long long f0 = qxlb_thread_cpu_ns(), s0 = qxlb_thread_cpu_ns_system();
  // A busy loop, not a wait: a sleep interrupted every 20 µs may never reach its end.
  const auto deadline = std::chrono::steady_clock::now() + qxtest::kWait;
  bool signalled = false;
  while (!signalled && std::chrono::steady_clock::now() < deadline) {
    doWork(Work::Busy, 1'000'000, previous, decreases);
    signalled = gSignalReads.load() >= 2000;
  }
  long long f1 = qxlb_thread_cpu_ns(), s1 = qxlb_thread_cpu_ns_system();
  timer_delete(timer);
  sigaction(SIGRTMIN, &previousAction, nullptr);
  EXPECT_TRUE(signalled) << gSignalReads.load() << " signals";
  EXPECT_EQ(gSignalZeroReads.load(), 0);
  EXPECT_EQ(decreases, 0);
  EXPECT_NEAR(static_cast<double>(f1 - f0), static_cast<double>(s1 - s0), std::max(2'000.0, (s1 - s0) / 50.0));
}

int fallbackLogLines(const qxtest::StartedAgent& agent) {
  int n = 0;
  for (const std::string& line : qxtest::traceLines(agent.traceText()))
    if (line.find("read with clock_gettime on threads without a task-clock event: the event is refused") !=
        std::string::npos)
      ++n;
  return n;
}

void firstReadOfTheThread(int) {
  int saved = errno;
  qxlb_thread_cpu_ns();
  errno = saved;
}

// A thread whose first read is a signal handler's falls back without writing the log there (the
// handler may have interrupted a write of the log); its next ordinary read writes the line, once.
TEST(ThreadCpuClock, FallbackIsLoggedByALaterOrdinaryReadNeverInsideASignalHandler) {
  qxtest::StartedAgent agent;
  qxlb_thread_cpu_clock_rearm_fallback_log();
  qxlb_thread_cpu_clock_refuse_events(true);
  struct sigaction action{};
  action.sa_handler = firstReadOfTheThread;
  sigemptyset(&action.sa_mask);
  struct sigaction previousAction{};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previousAction), 0);
  int afterHandler = -1, afterRead = -1, afterMoreReads = -1;
  std::jthread([&] {
    pthread_kill(pthread_self(), SIGUSR2);  // delivered before pthread_kill returns
    afterHandler = fallbackLogLines(agent);
    qxlb_thread_cpu_ns();
    afterRead = fallbackLogLines(agent);
    qxlb_thread_cpu_ns();
    qxlb_thread_cpu_ns();
    afterMoreReads = fallbackLogLines(agent);
  }).join();
  sigaction(SIGUSR2, &previousAction, nullptr);
  qxlb_thread_cpu_clock_refuse_events(false);
  EXPECT_EQ(afterHandler, 0);
  EXPECT_EQ(afterRead, 1);
  EXPECT_EQ(afterMoreReads, 1);
}

}  // namespace
