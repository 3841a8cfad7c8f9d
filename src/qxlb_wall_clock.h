// Wall-clock time (CLOCK_REALTIME) from the TSC on most reads.
//
// Where the TSC is invariant, a read is the TSC turned into ns from an anchor:
// a reading of CLOCK_REALTIME between two TSC readings, and the TSC rate
// measured against CLOCK_MONOTONIC since the library was loaded. The anchor is
// compared with CLOCK_REALTIME about once a second (the data thread asks, and
// so does the first read that finds the comparison due): a difference below
// half a millisecond is slewed away over the next second, a larger one (the
// system clock was stepped) moves the anchor at once. Until the rate is known,
// without an invariant TSC, when a comparison is overdue and cannot be made,
// and while the anchor is being moved, reads take clock_gettime.
//
// Reads are loads of a few words no thread writes between comparisons, so
// threads do not contend on them; they are safe in signal handlers.
#pragma once

// ns since the epoch, as clock_gettime(CLOCK_REALTIME) gives them (within a few µs).
long long qxlb_wall_ns();
inline long long qxlb_wall_us() { return qxlb_wall_ns() / 1000; }
inline long long qxlb_wall_ms() { return qxlb_wall_ns() / 1'000'000; }
// The same through clock_gettime(CLOCK_REALTIME), the time source the anchor follows.
long long qxlb_wall_ns_system();

// Compares the anchor with CLOCK_REALTIME when a comparison is due (a second after the last one),
// or takes the first anchor once the rate can be measured; a thread that finds another one at it
// leaves it to that one. Called at least once a second by the data thread.
void qxlb_wall_clock_check();

// Whether reads are served from the TSC now.
bool qxlb_wall_clock_is_fast();

// ---- Test and benchmark seams ----

// While set, every read takes clock_gettime and no anchor is kept; clearing it lets the clock
// calibrate again.
void qxlb_wall_clock_refuse_tsc(bool refuse);
// Steps the time source the clock follows (CLOCK_REALTIME as the library reads it) by `ns`, as a
// step of the system clock would, without touching the machine's clock.
void qxlb_wall_clock_step_source(long long ns);
