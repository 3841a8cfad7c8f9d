// The calling thread's CPU time, as CLOCK_THREAD_CPUTIME_ID counts it, without
// a system call on most reads.
//
// Each thread opens a software task-clock event on itself and maps its first
// page. The kernel rewrites that page whenever the thread is switched out or
// in, so while the page's sequence is the one seen at the last system read,
// the thread has run the whole time and its CPU time has advanced with the
// TSC. A changed page (or a long run) costs one clock_gettime to take a new
// starting point. Threads that cannot have an event (refused, no invariant
// TSC, the event limit reached, a read inside a signal handler that
// interrupted a read) use clock_gettime.
#pragma once

#include <cstdint>

// The calling thread's CPU time in ns; 0 when the clock cannot be read.
// Never smaller than the thread's previous read. Safe in signal handlers.
long long qxlb_thread_cpu_ns();
// The same through clock_gettime(CLOCK_THREAD_CPUTIME_ID): always a system call.
long long qxlb_thread_cpu_ns_system();

// Whether the calling thread's reads are served from its event and the TSC.
bool qxlb_thread_cpu_clock_is_fast();
// Threads that hold an event now.
int qxlb_thread_cpu_clock_events_in_use();
// Threads that may hold an event at once (a host with thousands of threads
// must not run out of descriptors).
int qxlb_thread_cpu_clock_event_cap();

// The TSC reading the fast reads advance with.
inline uint64_t qxlb_rdtsc() { return __builtin_ia32_rdtsc(); }

// A reading of CLOCK_MONOTONIC with the TSC at its middle, taken between two
// TSC readings `width` ticks apart.
struct QXTscMonotonicSample {
  uint64_t tsc;
  long long monoNs;
  uint64_t width;
};

// Whether the processor's TSC runs at a constant rate in every power state.
bool qxlb_tsc_is_invariant();

// The reading of `clock` (a clock_gettime clock) with the narrowest TSC bracket of `tries` tries;
// `monoNs` holds that clock's ns.
QXTscMonotonicSample qxlb_tsc_sample(int clock, int tries);

// ns per TSC tick with 32 fraction bits, from two samples at least 20 ms
// apart; 0 while they are too close, while their brackets leave the rate
// uncertain by more than one part in 10,000 (an interrupt or a preemption
// stretched one), or when the rate is no plausible TSC's.
uint64_t qxlb_tsc_rate_q32(const QXTscMonotonicSample& start, const QXTscMonotonicSample& now);

// ---- Test and benchmark seams ----

// While set, every thread is refused its event and reads clock_gettime; each
// thread notices at its next read. Clearing it lets threads open events again.
void qxlb_thread_cpu_clock_refuse_events(bool refuse);
// Lets the next fallback be logged again (the log of the first one is written once a process).
void qxlb_thread_cpu_clock_rearm_fallback_log();
// Limits the threads with an event to `cap` (for new events; a negative value
// restores the limit taken from the descriptor limit).
void qxlb_thread_cpu_clock_set_event_cap(int cap);
