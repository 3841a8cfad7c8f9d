// The thread CPU clock of a benchmark's threads for the length of one run: the
// fast clock, or clock_gettime forced (the clock as it was before the fast one),
// or clock_gettime with records and items written by snprintf (the path as it
// was before both).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "qxlb_cpu_clock.h"
#include "qxlb_format.h"

namespace qxbench {

enum class CpuClock { Fast, SystemCall, SystemCallAndPrintf };

class CpuClockFor {
 public:
  // Fast: waits (bounded) until the calling thread reads without system calls, as it does once the
  // TSC rate is known, and reports in the counter "fast" whether it does.
  CpuClockFor(benchmark::State& state, CpuClock clock)
      : forced_(clock != CpuClock::Fast), printf_(clock == CpuClock::SystemCallAndPrintf) {
    if (forced_) {
      qxlb_thread_cpu_clock_refuse_events(true);
      if (printf_) qxlb_format_use_printf(true);
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (qxlb_thread_cpu_ns(), !qxlb_thread_cpu_clock_is_fast() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (state.thread_index() == 0) state.counters["fast"] = qxlb_thread_cpu_clock_is_fast() ? 1 : 0;
  }
  ~CpuClockFor() {
    if (forced_) qxlb_thread_cpu_clock_refuse_events(false);
    if (printf_) qxlb_format_use_printf(false);
  }
  CpuClockFor(const CpuClockFor&) = delete;
  CpuClockFor& operator=(const CpuClockFor&) = delete;

 private:
  bool forced_;
  bool printf_;
};

}  // namespace qxbench
