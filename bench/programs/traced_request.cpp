// traced_request: one traced request (begin, 10 method pairs, end) through the
// exported API, repeated, in an agent whose test run is running (no collector:
// the records go to a data pool that a background sender empties). Made for
// counting instructions (scripts/request_instructions.sh): the requests to
// count run inside measuredRequests, which callgrind collects alone, after
// warm-up requests that file the BT and the methods and let the clocks
// calibrate. With a second argument the counted unit is one database callout
// (begin and end), one HTTP callout, or one method pair, inside a running
// request, instead of a whole request.
//   traced_request [count] [request|db|http|pair]   (default 1000 request)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <cstring>

#include "QXMethodManager.h"
#include "QXSQLProcessor.h"
#include "qxcore.h"
#include "qxlb_cpu_clock.h"
#include "qxlb_wall_clock.h"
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

// The callout methods, filed as the entry-point file would.
void fileCallouts() {
  QXSQLProcessorInit();
  node_t* node = getCurrentMethodTable();
  getMethodHashMapLock();
  updateMethodHashMap("Bench.db", 2, 2, node, 10);
  updateMethodHashMap("Bench.http", 2, 1, node, 0);
  releaseMethodHashMapLock();
}

void dbCallout(qxBTHandle h) {
  qx_ip_db_callout_begin("Bench.db", h, "select * from orders where id = ?", nullptr);
  qx_ip_db_callout_end("Bench.db", "mysql|orders-host|3306|select|MySQL|orders", h, nullptr);
}

void httpCallout(qxBTHandle h) {
  qx_ip_http_callout_begin("Bench.http", h, "http://cart/p");
  qx_ip_http_callout_end("Bench.http", "http|cart.host|8080|/p", h, nullptr);
}

void methodPair(qxBTHandle h) {
  qx_method_entry(h, "m0");
  qx_method_exit(h, "m0", nullptr);
}

void (*gUnit)(qxBTHandle) = nullptr;  // null: whole requests

// Units inside one running request, which ends after every 500 of them (a request writes items for
// a bounded number of methods).
void runUnits(int count) {
  qxBTHandle h = qx_bt_begin("/bench/units", nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    gUnit(h);
    if (i % 500 == 499) {
      qx_bt_end(h, 200, 0, nullptr);
      h = qx_bt_begin("/bench/units", nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
  qx_bt_end(h, 200, 0, nullptr);
}

}  // namespace

extern "C" __attribute__((noinline)) void measuredRequests(int count) {
  if (gUnit) {
    runUnits(count);
    return;
  }
  for (int i = 0; i < count; ++i) tracedRequest();
}

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const char* kind = argc > 2 ? argv[2] : "request";
  qxtest::BenchAgent::get();
  fileCallouts();
  if (std::strcmp(kind, "db") == 0) gUnit = dbCallout;
  if (std::strcmp(kind, "http") == 0) gUnit = httpCallout;
  if (std::strcmp(kind, "pair") == 0) gUnit = methodPair;
  // The clocks take their TSC rate from readings at least 20 ms apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 200; ++i) tracedRequest();
  if (gUnit) runUnits(200);
  measuredRequests(count);
  std::printf("units %d dropped %lld, thread CPU clock fast %d, wall clock fast %d\n", count,
              qxtest::BenchAgent::get().dropped(), qxlb_thread_cpu_clock_is_fast() ? 1 : 0,
              qxlb_wall_clock_is_fast() ? 1 : 0);
  std::fflush(stdout);
  std::_Exit(0);  // the agent's threads still run; the process ends without tearing the core down
}
