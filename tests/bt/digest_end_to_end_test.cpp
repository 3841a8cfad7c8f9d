// Percentile digests end to end: a start command from a collector on loopback
// chooses the digest; requests of known durations (the clock moved by the
// test) reach the collector's auto-sensor bytes as records 96 or 121.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "QXAutoSensorUsingStackTrace.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "qxlb_utiles.h"
#include "support/auto_sensor.h"
#include "support/collector_run.h"
#include "support/digest_records.h"

using namespace std::chrono_literals;

namespace {

constexpr long long kClockBase = 1'700'000'000'000LL;

struct FixedClock {
  FixedClock() { qxFixedClockMs = kClockBase; }
  ~FixedClock() { qxFixedClockMs = 0; }
  void advance(long long ms) { qxFixedClockMs += ms; }
};

// One request whose flowpath lasts `ms`, with an HTTP callout inside it.
bool timedRequest(FixedClock& clock, long long ms) {
  qxBTHandle h = qx_bt_begin("/checkout", nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h) return false;
  qx_ip_http_callout_begin("payment", h, "http://pay.example/charge");
  clock.advance(ms / 2);
  qx_ip_http_callout_end("payment", "pay.example", h, nullptr);
  clock.advance(ms - ms / 2);
  return qx_bt_end(h, 200, 0, nullptr) == 0;
}

long long allTransactions74(const qxtest::TestCollector& qxc) {
  long long sum = 0;
  for (const std::string& line : qxtest::recordLines(qxc, 74))
    if (line.find("AllTransactions|") != std::string::npos) sum += std::stoll(qxtest::bodyOf74(line).at(4));
  return sum;
}

void runWithMode(const std::string& mode) {
  qxASTickMs = 20;
  FixedClock clock;
  qxtest::CollectorRun run;
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;ASSampleInterval=1;ASReportInterval=50;"
                        "qxcHeartBeatThreshold=100000000;tDigestPercentileBT=" +
                        mode + "%201;"));
  qxtest::TestCollector& qxc = run.collector();
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 1, 3s));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));

  std::vector<double> durations;
  for (int i = 0; i < 40; ++i) durations.push_back(10 + 5 * i);
  for (double d : durations) ASSERT_TRUE(timedRequest(clock, static_cast<long long>(d)));
  // Monitor reports fold the requests; then one aggregation period passes.
  ASSERT_TRUE(qxc.waitUntil([&] { clock.advance(100); return allTransactions74(qxc) >= 40; }, 10s));
  clock.advance(60000);
  const int id = mode == "1" ? 96 : 121;
  auto overall = [&]() -> std::vector<qxtest::DigestRecord> {
    std::vector<qxtest::DigestRecord> records = qxtest::digestRecords(qxc.bytes(qxtest::ConnKind::AutoSensor));
    bool complete = !records.empty() && records.back().name == "AllTransactions";
    return complete ? records : std::vector<qxtest::DigestRecord>{};
  };
  ASSERT_TRUE(qxc.waitUntil([&] { clock.advance(100); return !overall().empty(); }, 10s));
  std::vector<qxtest::DigestRecord> records = overall();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "/checkout");
  for (const qxtest::DigestRecord& r : records) {
    EXPECT_EQ(r.id, id);
    EXPECT_TRUE(r.closed) << r.header;
    EXPECT_EQ(qxtest::digestCount(r), allTransactions74(qxc)) << r.header;
  }
  for (double q : {0.5, 0.9}) {
    const double exact = durations[static_cast<size_t>(std::floor(durations.size() * q)) - 1];
    EXPECT_NEAR(qxtest::digestQuantile(records[1], q), exact, id == 96 ? 5.0 : exact / 64) << q;
  }
  ASSERT_TRUE(run.stop());
}

TEST(DigestEndToEnd, TDigestRecordsReachTheCollector) { runWithMode("1"); }
TEST(DigestEndToEnd, CompactDigestRecordsReachTheCollector) { runWithMode("2"); }

}  // namespace
