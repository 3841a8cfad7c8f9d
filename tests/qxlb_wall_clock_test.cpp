#include "qxlb_wall_clock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "qxlb_cpu_clock.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"

namespace wallclocktest {

using std::chrono::steady_clock;

constexpr long long kAgreementNs = 1'000'000;  // the clock agrees with the system clock within 1 ms

// How long the agreement test reads: QX_WALL_CLOCK_AGREEMENT_SECONDS (60 for the full minute), 5 by default.
std::chrono::seconds agreementDuration() {
  const char* text = std::getenv("QX_WALL_CLOCK_AGREEMENT_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

// How far one read of the clock lies outside the system clock's readings just before and after it
// (0 when between them).
long long distanceFromSystemClock() {
  const long long before = qxlb_wall_ns_system();
  const long long read = qxlb_wall_ns();
  const long long after = qxlb_wall_ns_system();
  if (read < before) return before - read;
  if (read > after) return read - after;
  return 0;
}

bool waitUntilFast() {
  return qxtest::waitFor(
      [] {
        qxlb_wall_ns();
        return qxlb_wall_clock_is_fast();
      },
      qxtest::kWait);
}

// Reads on `threads` threads for `duration`; the largest distance from the system clock seen.
long long largestDistanceOver(std::chrono::seconds duration, int threads) {
  std::atomic<long long> largest{0};
  std::vector<std::thread> readers;
  const auto until = steady_clock::now() + duration;
  for (int t = 0; t < threads; ++t)
    readers.emplace_back([&] {
      long long mine = 0;
      while (steady_clock::now() < until) mine = std::max(mine, distanceFromSystemClock());
      for (long long seen = largest.load(); mine > seen && !largest.compare_exchange_weak(seen, mine);) {
      }
    });
  for (auto& r : readers) r.join();
  return largest.load();
}

}  // namespace wallclocktest

using namespace wallclocktest;

// Over the test's duration (a minute with QX_WALL_CLOCK_AGREEMENT_SECONDS=60), every read on any of
// four threads lies within 1 ms of the system clock read around it, through the comparisons that
// the reads themselves make each second.
TEST(WallClock, AgreesWithTheSystemClockWithinAMillisecondOverTime) {
  if (!qxlb_tsc_is_invariant()) GTEST_SKIP() << "no invariant TSC: every read is clock_gettime";
  ASSERT_TRUE(waitUntilFast());
  const auto duration = agreementDuration();
  const long long largest = largestDistanceOver(duration, 4);
  EXPECT_LE(largest, kAgreementNs) << "over " << duration.count() << " s";
  EXPECT_TRUE(qxlb_wall_clock_is_fast());
  RecordProperty("largest_distance_ns", std::to_string(largest));
}

// A step of the system clock (forward, backward, large or just above what is slewed away) is
// followed within a second: from then on the reads agree with the stepped clock within 1 ms.
TEST(WallClock, FollowsAStepOfTheSystemClockWithinASecond) {
  if (!qxlb_tsc_is_invariant()) GTEST_SKIP() << "no invariant TSC: every read is clock_gettime";
  ASSERT_TRUE(waitUntilFast());
  const long long kSteps[] = {10'000'000'000LL, -10'000'000'000LL, 3'000'000LL, -2'000'000LL, 3600'000'000'000LL,
                              -3600'000'000'000LL};
  for (long long step : kSteps) {
    SCOPED_TRACE(step);
    qxlb_wall_clock_step_source(step);
    const auto stepped = steady_clock::now();
    // A test about a shorter time than the suite's bound: the clock must follow within a second.
    const bool followed = qxtest::waitFor([] { return distanceFromSystemClock() <= kAgreementNs; },
                                          std::chrono::seconds(1));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - stepped);
    EXPECT_TRUE(followed) << "not followed after " << took.count() << " ms";
    EXPECT_LE(largestDistanceOver(std::chrono::seconds(1), 2), kAgreementNs);
    EXPECT_TRUE(qxlb_wall_clock_is_fast());
  }
}

// Refused the TSC, every read is the system clock's; allowed again, the clock calibrates and serves
// reads from the TSC, still within 1 ms of the system clock.
TEST(WallClock, RefusedTscReadsTheSystemClockAndComesBack) {
  qxlb_wall_clock_refuse_tsc(true);
  EXPECT_FALSE(qxlb_wall_clock_is_fast());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(distanceFromSystemClock(), 0);
  qxlb_wall_clock_refuse_tsc(false);
  if (!qxlb_tsc_is_invariant()) GTEST_SKIP() << "no invariant TSC: every read is clock_gettime";
  ASSERT_TRUE(waitUntilFast());
  EXPECT_LE(largestDistanceOver(std::chrono::seconds(1), 1), kAgreementNs);
}

// The child of a fork, forked while other threads read and compare, reads the system clock's time
// and serves its reads from the TSC again.
TEST(WallClock, ForkChildKeepsTheTimeAndServesItsReadsFromTheTsc) {
  if (!qxlb_tsc_is_invariant()) GTEST_SKIP() << "no invariant TSC: every read is clock_gettime";
  ASSERT_TRUE(waitUntilFast());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        qxlb_wall_ns();
        qxlb_wall_clock_check();
      }
    });
  pid_t child = fork();
  if (child == 0) {
    int code = 0;
    for (int i = 0; i < 1000; ++i)
      if (distanceFromSystemClock() > kAgreementNs) code |= 1;
    if (!waitUntilFast()) code |= 2;
    for (int i = 0; i < 1000; ++i)
      if (distanceFromSystemClock() > kAgreementNs) code |= 4;
    _exit(code);
  }
  stop = true;
  for (auto& r : readers) r.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
