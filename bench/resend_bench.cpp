// A host thread's new method (numbered, filed and announced) while a full
// meta-data re-send waits for a collector that stopped reading its control
// connection, next to the same call with no re-send, in the same run. The
// re-send copies each cache's lines under the cache's lock and writes them
// after it, so the two should cost the same.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "QXDataDispatcher.h"
#include "QXMethodManager.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "qx_sdk.h"
#include "qxcore.h"
#include "support/collector_run.h"

namespace {

using namespace std::chrono_literals;
using qxtest::ConnKind;

// Both benchmarks together add fewer methods than a table version holds, with the long-named ones.
constexpr int kCalls = 400;
constexpr int kLongNames = 6000;

bool isFullResendMark(const std::string& l) { return l.rfind("11,", 0) == 0 && l.size() > 4 && l.substr(l.size() - 4) == ",All"; }

// An agent in a run whose method table holds long names: their re-send is more than the network
// holds for a collector that does not read.
class ResendRun {
 public:
  static ResendRun& get() {
    static ResendRun* run = new ResendRun();  // lives until the process exits, as the agent does
    return *run;
  }
  bool ready() const { return ready_; }

  // Once: the collector stops reading its control connection and is asked for a full re-send to
  // both connections; true once the re-send's methods are on their way.
  bool stallAResend() {
    static const bool stalled = [this] {
      auto& qxc = run_.collector();
      qxc.setStalled(ConnKind::Control);
      return qxc.sendControl("qx_meta_data_req:action=send_meta_data;a;b;c;ALL;2\n") &&
             qxc.waitForLinesAfter(ConnKind::Data, isFullResendMark, qxtest::startsWith("5,"), 1, 10s);
    }();
    return ready_ && stalled;
  }

 private:
  ResendRun() {
    qxDataRecordSink = nullptr;  // the run's record capture would copy every record
    ready_ = run_.start() && run_.collector().waitForConnections(ConnKind::Data, 1, 5s);
    node_t* table = getCurrentMethodTable();
    const std::string stem(1000, 'm');
    for (int i = 0; ready_ && i < kLongNames; ++i)
      ready_ = searchAndUpdateMethodHashMap((stem + std::to_string(i)).c_str(), table, 0, 0, 0) != nullptr;
  }
  qxtest::CollectorRun run_;
  bool ready_ = false;
};

std::atomic<int> gSerial{0};

void addNewMethods(benchmark::State& state) {
  qxBTHandle h = qx_bt_begin("/bench", nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h) {
    state.SkipWithError("no transaction");
    return;
  }
  char name[64];
  for (auto _ : state) {
    std::snprintf(name, sizeof name, "bench.method%d", gSerial.fetch_add(1));
    qx_method_entry(h, name);
    qx_method_exit(h, name, nullptr);
  }
  qx_bt_end(h, 200, 0, nullptr);
}

void BM_NewMethod(benchmark::State& state) {
  if (!ResendRun::get().ready()) {
    state.SkipWithError("no run");
    return;
  }
  addNewMethods(state);
}

void BM_NewMethodDuringAStalledResend(benchmark::State& state) {
  if (!ResendRun::get().stallAResend()) {
    state.SkipWithError("no stalled re-send");
    return;
  }
  addNewMethods(state);
}

BENCHMARK(BM_NewMethod)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewMethodDuringAStalledResend)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

}  // namespace
