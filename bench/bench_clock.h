// The clocks of a benchmark's threads for the length of one run: the fast thread
// CPU and wall clocks, or clock_gettime forced for both (the clocks as they were
// before the fast ones), or clock_gettime with records and items written by
// snprintf (the path as it was before both).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "qxlb_cpu_clock.h"
#include "qxlb_format.h"
#include "qxlb_wall_clock.h"

namespace qxbench {

enum class CpuClock { Fast, SystemCall, SystemCallAndPrintf };

class CpuClockFor {
 public:
  // Fast: waits (bounded) until the calling thread reads both clocks from the TSC, as it does once
  // the TSC rate is known, and reports in the counter "fast" whether it does.
  CpuClockFor(benchmark::State& state, CpuClock clock)
      : forced_(clock != CpuClock::Fast), printf_(clock == CpuClock::SystemCallAndPrintf),
        first_(state.thread_index() == 0) {
    if (forced_) {
      if (first_) qxlb_wall_clock_refuse_tsc(true);
      qxlb_thread_cpu_clock_refuse_events(true);
      if (printf_) qxlb_format_use_printf(true);
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!bothFast() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (first_) state.counters["fast"] = bothFast() ? 1 : 0;
  }
  ~CpuClockFor() {
    if (forced_) qxlb_thread_cpu_clock_refuse_events(false);
    if (forced_ && first_) qxlb_wall_clock_refuse_tsc(false);
    if (printf_) qxlb_format_use_printf(false);
  }
  CpuClockFor(const CpuClockFor&) = delete;
  CpuClockFor& operator=(const CpuClockFor&) = delete;

 private:
  static bool bothFast() {
    qxlb_thread_cpu_ns();
    qxlb_wall_ns();
    return qxlb_thread_cpu_clock_is_fast() && qxlb_wall_clock_is_fast();
  }

  bool forced_;
  bool printf_;
  bool first_;
};

}  // namespace qxbench
