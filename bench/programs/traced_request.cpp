// traced_request: one traced request (begin, 10 method pairs, end) through the
// exported API, repeated, in an agent whose test run is running (no collector:
// the records go to a data pool that a background sender empties). Made for
// counting instructions (scripts/request_instructions.sh): the requests to
// count run inside measuredRequests, which callgrind collects alone, after
// warm-up requests that file the BT and the methods and let the clocks
// calibrate.
//   traced_request [requests]   (default 1000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "qxcore.h"
#include "support/bench_agent.h"

namespace {

constexpr int kMethods = 10;
const char* const kMethodNames[kMethods] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"};

void tracedRequest() {
  qxBTHandle h = qx_bt_begin("/bench/methods", nullptr, nullptr, nullptr, nullptr, nullptr);
  for (const char* m : kMethodNames) {
    qx_method_entry(h, m);
    qx_method_exit(h, m, nullptr);
  }
  qx_bt_end(h, 200, 0, nullptr);
}

}  // namespace

extern "C" __attribute__((noinline)) void measuredRequests(int count) {
  for (int i = 0; i < count; ++i) tracedRequest();
}

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  qxtest::BenchAgent::get();
  // The clocks take their TSC rate from readings at least 20 ms apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 200; ++i) tracedRequest();
  measuredRequests(count);
  std::printf("requests %d dropped %lld\n", count, qxtest::BenchAgent::get().dropped());
  std::fflush(stdout);
  std::_Exit(0);  // the agent's threads still run; the process ends without tearing the core down
}
