// Bytes per second that reach a loopback collector from 1 and 4 producer
// threads: through dumpData and the data thread, and, as the baseline in the
// same run, from a plain socket sender (each producer fills a 100 KB buffer
// with the same records and writes it on one shared connection). The
// collector only counts what it receives. The producers write for 2 s; the
// rate is what the collector received from 0.25 s on (the data thread sends
// the pool every 100 ms, so a shorter window would measure that period) to
// the producers' end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QXDataDispatcher.h"
#include "QXInstance.h"
#include "support/collector_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kPlainBufferBytes = 102400;  // the data pool's chunk size

// The 200-byte record of the dumpData benchmark, numbered per producer.
int formatRecord(char* out, size_t size, int producer, long long n) {
  static constexpr char kBlob[] =
      "1:0_0_0__2:0_0_5__2:0_1_7_0___3:0_0_9__3:0_1_2_0___4:0_0_12__4:0_1_1_0___5:0_0_14__5:0_1_3_0___6:0_0_18__6:0_"
      "1_2_0___7:0_0_19__7:0_1_12_0___1:0_1_20_0___";
  return std::snprintf(out, size, "4,%lld,%d,%d,%lld,%lld,%d,%d,,%d,%d,%s\n", 1765872000000LL + n, 200, 10,
                       1000000LL + n % 9000000, 2000LL, 2, producer, 0, -1, kBlob);
}

// An agent in a run against a counting collector, with its data connection up.
class DataRun {
 public:
  static DataRun& get() {
    static DataRun* run = new DataRun();  // lives until the process exits, as the agent does
    return *run;
  }
  qxtest::TestCollector& collector() { return run_.collector(); }
  bool ready() const { return ready_; }

 private:
  DataRun() {
    ready_ = run_.start() && run_.collector().waitForConnections(qxtest::ConnKind::Data, 1, 5s);
    qxDataRecordSink = nullptr;  // the run's record capture would copy every record
    run_.collector().setCountingOnly(true);
  }
  qxtest::CollectorRun run_;
  bool ready_ = false;
};

constexpr auto kRound = 2s;
constexpr auto kWarmUp = 250ms;

struct Window {
  double seconds;
  size_t bytes;
};

// Runs `produce(producer, until)` on `producers` threads, and measures what the collector's count of `kind`
// grew by between the end of the warm-up and the producers' end.
template <class Produce>
Window measuredRound(qxtest::TestCollector& qxc, qxtest::ConnKind kind, int producers, Produce produce) {
  const auto until = Clock::now() + kRound;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) threads.emplace_back(produce, p, until);
  std::this_thread::sleep_until(until - kRound + kWarmUp);
  const auto from = Clock::now();
  const size_t before = qxc.receivedBytes(kind);
  for (std::thread& t : threads) t.join();
  const size_t after = qxc.receivedBytes(kind);
  return Window{std::chrono::duration<double>(Clock::now() - from).count(), after - before};
}

// Whether a producer goes on: the clock is read once every 1,024 records.
bool producing(long long n, Clock::time_point until) { return (n & 1023) != 0 || Clock::now() < until; }

void BM_DataThreadShips(benchmark::State& state) {
  DataRun& run = DataRun::get();
  if (!run.ready()) {
    state.SkipWithError("no data connection");
    return;
  }
  const int producers = static_cast<int>(state.range(0));
  QXProxyInstance_t* app = qxCurrentInstance();
  const long long dropsBefore = app->QXSys.discardCount.load();
  size_t shipped = 0;
  for (auto _ : state) {
    Window w = measuredRound(run.collector(), qxtest::ConnKind::Data, producers, [](int producer, Clock::time_point until) {
      char record[256];
      for (long long n = 0; producing(n, until); ++n) dumpData(record, formatRecord(record, sizeof record, producer, n));
    });
    shipped += w.bytes;
    state.SetIterationTime(w.seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(shipped));
  state.counters["dropped"] = static_cast<double>(app->QXSys.discardCount.load() - dropsBefore);
}

// One data connection of its own to the same collector, registered as the agent's is.
class PlainSender {
 public:
  explicit PlainSender(qxtest::TestCollector& qxc) : stream_(qxtest::connectTcp(qxc.port())) {
    if (stream_) stream_->send("qx_data_msg_req:appName=bench;appID=1;testIdx=1;pid=1;agentName=plain\n");
  }
  bool ok() const { return stream_ != nullptr; }
  void send(std::string_view bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    stream_->send(bytes);
  }

 private:
  std::unique_ptr<qxtest::PeerStream> stream_;
  std::mutex lock_;
};

void BM_PlainSocketShips(benchmark::State& state) {
  DataRun& run = DataRun::get();
  static PlainSender plain(run.collector());
  if (!run.ready() || !plain.ok()) {
    state.SkipWithError("no connection");
    return;
  }
  const int producers = static_cast<int>(state.range(0));
  size_t shipped = 0;
  for (auto _ : state) {
    Window w = measuredRound(run.collector(), qxtest::ConnKind::Data, producers, [](int producer, Clock::time_point until) {
      std::vector<char> buffer(kPlainBufferBytes);
      size_t used = 0;
      for (long long n = 0; producing(n, until); ++n) {
        if (used + 256 > buffer.size()) {
          plain.send(std::string_view(buffer.data(), used));
          used = 0;
        }
        used += static_cast<size_t>(formatRecord(buffer.data() + used, buffer.size() - used, producer, n));
      }
      plain.send(std::string_view(buffer.data(), used));
    });
    shipped += w.bytes;
    state.SetIterationTime(w.seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(shipped));
}

BENCHMARK(BM_PlainSocketShips)->Arg(1)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataThreadShips)->Arg(1)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
