// Percentile digests end to end: a start command from a collector on loopback
// chooses the digest; requests and backend calls of known durations (the clock
// moved by the test) reach the collector's auto-sensor bytes as records 96 or 121.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QXAutoSensorUsingStackTrace.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "qxlb_utiles.h"
#include "support/tracing_fixture.h"
#include "support/auto_sensor.h"
#include "support/collector_run.h"
#include "support/digest_records.h"
#include "support/file_service.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;

namespace {

constexpr long long kClockBase = 1'700'000'000'000LL;

using qxtest::FixedClock;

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
  FixedClock clock(kClockBase);
  qxtest::CollectorRun run;
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;ASSampleInterval=1;ASReportInterval=50;"
                        "qxcHeartBeatThreshold=100000000;tDigestPercentileBT=" +
                        mode + "%201;"));
  qxtest::TestCollector& qxc = run.collector();
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 1, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));

  std::vector<double> durations;
  for (int i = 0; i < 40; ++i) durations.push_back(10 + 5 * i);
  for (double d : durations) ASSERT_TRUE(timedRequest(clock, static_cast<long long>(d)));
  // Monitor reports fold the requests; then one aggregation period passes.
  ASSERT_TRUE(qxc.waitUntil([&] { clock.advance(100); return allTransactions74(qxc) >= 40; }, qxtest::kWait));
  clock.advance(60000);
  const int id = mode == "1" ? 96 : 121;
  auto overall = [&]() -> std::vector<qxtest::DigestRecord> {
    std::vector<qxtest::DigestRecord> records = qxtest::digestRecords(qxc.bytes(qxtest::ConnKind::AutoSensor));
    bool complete = !records.empty() && records.back().name == "AllTransactions";
    return complete ? records : std::vector<qxtest::DigestRecord>{};
  };
  ASSERT_TRUE(qxc.waitUntil([&] { clock.advance(100); return !overall().empty(); }, qxtest::kWait));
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

// A request with a database callout and an HTTP callout of known durations; the HTTP
// call carries the correlation header, as an agent puts it on the outgoing request.
bool backendRequest(FixedClock& clock, long long dbMs, long long httpMs) {
  qxBTHandle h = qx_bt_begin("/checkout", nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h) return false;
  qx_ip_db_callout_begin("queryCart", h, "select * from cart where id = ?", nullptr);
  clock.advance(dbMs);
  qx_ip_db_callout_end("queryCart", "cartdb", h, nullptr);
  qx_ip_http_callout_begin("payment", h, "http://pay.example/charge");
  if (!get_custom_qx_header(h)) return false;
  clock.advance(httpMs);
  qx_ip_http_callout_end("payment", "pay.example", h, nullptr);
  return qx_bt_end(h, 200, 0, nullptr) == 0;
}

// The period counts of the rows 75, by backend name.
std::map<std::string, long long> backendCounts(const qxtest::TestCollector& qxc) {
  std::map<std::string, long long> counts;
  for (const std::string& line : qxtest::recordLines(qxc, 75)) {
    const size_t bar = line.find('|', line.find(':'));
    const std::string name = line.substr(line.rfind('>', bar) + 1, bar - line.rfind('>', bar) - 1);
    std::istringstream in(line.substr(bar + 1));
    std::vector<std::string> f;
    for (std::string v; in >> v;) f.push_back(v);
    counts[name] += std::stoll(f.at(5));
  }
  return counts;
}

void runBackendsWithMode(const std::string& mode) {
  qxASTickMs = 20;
  FixedClock clock(kClockBase);
  qxtest::CollectorRun run;
  qxtest::TestCollector& qxc = run.collector();
  qxtest::FileService files(qxc);
  files.serveFile("qxBackendNamingRulesFile", "HTTP|Host\nDB|Host\n", 1);
  files.serveFile("QXEntryPointsFile", "m|queryCart|SQL_CALLOUT|1\nm|payment|HTTP_CALLOUT|1\n", 1);
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;ASSampleInterval=1;ASReportInterval=50;"
                        "qxcHeartBeatThreshold=100000000;tDigestPercentileIP=" + mode + "%201;" +
                        "qxBackendNamingRulesFile=" + files.valueFor("qxBackendNamingRulesFile", "rules.txt") +
                        ";QXEntryPointsFile=" + files.valueFor("QXEntryPointsFile", "entry.txt") + ";"));
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 1, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));

  constexpr int kRequests = 40;
  std::vector<double> db, http;
  for (int i = 0; i < kRequests; ++i) {
    db.push_back(10 + 5 * i);
    http.push_back(3 + 2 * i);
    ASSERT_TRUE(backendRequest(clock, static_cast<long long>(db.back()), static_cast<long long>(http.back())));
  }
  // Monitor reports fold the calls; then one aggregation period passes.
  auto total = [&] {
    long long sum = 0;
    for (const auto& [name, count] : backendCounts(qxc)) sum += count;
    return sum;
  };
  ASSERT_TRUE(qxc.waitUntil([&] { clock.advance(100); return total() >= 2 * kRequests; }, qxtest::kWait));
  clock.advance(60000);
  auto backendSet = [&] {
    std::vector<qxtest::DigestRecord> records = qxtest::digestRecords(qxc.bytes(qxtest::ConnKind::AutoSensor));
    return records.size() >= 2 ? records : std::vector<qxtest::DigestRecord>{};
  };
  ASSERT_TRUE(qxc.waitUntil([&] { clock.advance(100); return !backendSet().empty(); }, qxtest::kWait));
  std::vector<qxtest::DigestRecord> records = backendSet();
  const std::map<std::string, long long> counts = backendCounts(qxc);
  ASSERT_EQ(counts.size(), 2u);
  const int id = mode == "1" ? 96 : 121;
  for (size_t i = 0; i < 2; ++i) {
    const qxtest::DigestRecord& r = records[i];
    EXPECT_EQ(r.id, id);
    EXPECT_TRUE(r.closed) << r.header;
    EXPECT_NE(r.header.find(id == 96 ? "|794|1:" : "|794|1|"), std::string::npos) << r.header;
    ASSERT_EQ(counts.count(r.name), 1u) << r.header;
    EXPECT_EQ(qxtest::digestCount(r), counts.at(r.name)) << r.header;
    EXPECT_EQ(qxtest::digestCount(r), kRequests) << r.header;
    const std::vector<double>& durations = r.name.find("cartdb") != std::string::npos ? db : http;
    for (double q : {0.5, 0.9}) {
      const double exact = durations[static_cast<size_t>(std::floor(durations.size() * q)) - 1];
      EXPECT_NEAR(qxtest::digestQuantile(r, q), exact, id == 96 ? 5.0 : exact / 64) << r.header << " " << q;
    }
  }
  EXPECT_NE(records[0].name, records[1].name);
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(qxc.waitForClosed(qxtest::ConnKind::Data, qxc.connections(qxtest::ConnKind::Data).size() - 1, qxtest::kWait));
}

// Both digests on, their periods begun by one start command: the set that falls due writes the
// backends first, then the BT, then all transactions, each counting what its rows counted.
TEST(DigestEndToEnd, BackendRecordsComeBeforeTheBTsAndAllTransactionsLast) {
  qxASTickMs = 20;
  FixedClock clock(kClockBase);
  qxtest::CollectorRun run;
  qxtest::TestCollector& qxc = run.collector();
  qxtest::FileService files(qxc);
  files.serveFile("QXEntryPointsFile", "m|queryCart|SQL_CALLOUT|1\nm|payment|HTTP_CALLOUT|1\n", 1);
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;ASSampleInterval=1;ASReportInterval=50;"
                        "qxcHeartBeatThreshold=100000000;tDigestPercentileBT=1%201;tDigestPercentileIP=1%201;"
                        "QXEntryPointsFile=" + files.valueFor("QXEntryPointsFile", "entry.txt") + ";"));
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 1, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(backendRequest(clock, 10 + i, 3 + i));
  auto backendCalls = [&] {
    long long sum = 0;
    for (const auto& [name, count] : backendCounts(qxc)) sum += count;
    return sum;
  };
  ASSERT_TRUE(qxc.waitUntil([&] {
    clock.advance(100);
    return allTransactions74(qxc) >= kRequests && backendCalls() >= 2 * kRequests;
  }, qxtest::kWait));
  clock.advance(60000);
  auto firstSet = [&] {
    std::vector<qxtest::DigestRecord> records = qxtest::digestRecords(qxc.bytes(qxtest::ConnKind::AutoSensor));
    for (size_t i = 0; i < records.size(); ++i)
      if (records[i].name == "AllTransactions") return std::vector<qxtest::DigestRecord>(records.begin(), records.begin() + i + 1);
    return std::vector<qxtest::DigestRecord>{};
  };
  ASSERT_TRUE(qxc.waitUntil([&] { clock.advance(100); return !firstSet().empty(); }, qxtest::kWait));
  const std::vector<qxtest::DigestRecord> set = firstSet();
  ASSERT_EQ(set.size(), 4u);
  const std::map<std::string, long long> counts = backendCounts(qxc);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(counts.count(set[i].name), 1u) << set[i].header;
    EXPECT_EQ(qxtest::digestCount(set[i]), counts.at(set[i].name)) << set[i].header;
  }
  EXPECT_NE(set[0].name, set[1].name);
  EXPECT_EQ(set[2].name, "/checkout");
  EXPECT_EQ(qxtest::digestCount(set[2]), allTransactions74(qxc));
  EXPECT_EQ(qxtest::digestCount(set[3]), allTransactions74(qxc));
  for (const qxtest::DigestRecord& r : set) EXPECT_EQ(r.id, 96) << r.header;
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(qxc.waitForClosed(qxtest::ConnKind::Data, qxc.connections(qxtest::ConnKind::Data).size() - 1, qxtest::kWait));
}

TEST(DigestEndToEnd, BackendTDigestRecordsReachTheCollector) { runBackendsWithMode("1"); }
TEST(DigestEndToEnd, BackendCompactDigestRecordsReachTheCollector) { runBackendsWithMode("2"); }

}  // namespace
