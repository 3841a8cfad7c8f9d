// The backend and method monitors end to end: a start command with a method
// list and naming rules from a collector on loopback; the auto-sensor reports
// count the callouts and monitored methods of traced requests on three threads.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QXAutoSensorUsingStackTrace.h"
#include "qx_agent.h"
#include "support/auto_sensor.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;

namespace {

int recordIdOf(const std::string& line) { return std::atoi(line.c_str()); }

// The count of the period of a 75 or 61 row: the sixth value after the name.
long long periodCountOf(const std::string& line) {
  std::istringstream in(line.substr(line.find('|', line.find(':')) + 1));
  std::vector<std::string> f;
  for (std::string v; in >> v;) f.push_back(v);
  return f.size() > 5 ? std::stoll(f[5]) : 0;
}

long long sumOf(const qxtest::TestCollector& qxc, int id, const std::string& name) {
  long long sum = 0;
  for (const std::string& line : qxtest::recordLines(qxc, id))
    if (line.find(">" + name + "|") != std::string::npos) sum += periodCountOf(line);
  return sum;
}

}  // namespace

TEST(CallMonitorsEndToEnd, CalloutsAndMonitoredMethodsOnThreeThreadsAreReportedAfterTheBTRows) {
  qxASTickMs = 20;
  qxtest::CollectorRun run;
  qxtest::TestCollector& qxc = run.collector();
  qxtest::FileService files(qxc);
  files.serveFile("qxMethodMonFile", "app|Checkout|checkout|\n", 1);
  // Rules that pick parts of the callouts' descriptions.
  files.serveFile("qxBackendNamingRulesFile", "HTTP|Host,Port\nDB|DataBaseName\n", 1);
  // The callouts of the traced request.
  files.serveFile("QXEntryPointsFile", "m|queryCart|SQL_CALLOUT|1\nm|payment|HTTP_CALLOUT|1\n", 1);
  ASSERT_TRUE(run.start(std::string("status=running;bciInstrSessionPct=100;ASSampleInterval=1;ASReportInterval=50;") +
                        "qxMethodMonFile=" + files.valueFor("qxMethodMonFile", "mm.txt") +
                        ";qxBackendNamingRulesFile=" + files.valueFor("qxBackendNamingRulesFile", "rules.txt") +
                        ";QXEntryPointsFile=" + files.valueFor("QXEntryPointsFile", "entry.txt") + ";"));
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 1, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));

  constexpr int kThreads = 3;
  constexpr int kRequests = 20;
  std::vector<std::thread> hosts;
  std::atomic<int> traced{0};
  // Every other request's HTTP callout carries the correlation header; each one is a backend call either way.
  const qxtest::CalloutBackends described{"jdbc|cartdb|5432|select|PostgreSQL|cart", "http|pay.example|8443|/charge"};
  for (int t = 0; t < kThreads; ++t)
    hosts.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i)
        if (qxtest::tracedRequest("/shop/checkout", i % 2 == 0, described)) ++traced;
    });
  for (std::thread& h : hosts) h.join();
  ASSERT_EQ(traced.load(), kThreads * kRequests);
  const long long calls = kThreads * kRequests;
  // Each request makes one database and one HTTP callout, counted under the names their rules build,
  // and one call of the monitored method, counted under its alias.
  auto db = [&] { return sumOf(qxc, 75, "DB_cart"); };
  auto http = [&] { return sumOf(qxc, 75, "HTTP_pay&#46;example_8443"); };
  auto checkout = [&] { return sumOf(qxc, 61, "Checkout"); };
  EXPECT_TRUE(qxc.waitUntil([&] { return db() >= calls && http() >= calls && checkout() >= calls; }, qxtest::kWait));
  EXPECT_EQ(db(), calls);
  EXPECT_EQ(http(), calls);
  EXPECT_EQ(checkout(), calls);
  // No backend is named by its whole description.
  for (const std::string& line : qxtest::recordLines(qxc, 75))
    EXPECT_TRUE(line.find(">DB_cart|") != std::string::npos ||
                line.find(">HTTP_pay&#46;example_8443|") != std::string::npos)
        << line;

  // Within each report (ended by its record 53) the 74 rows come first, then 75, then 61.
  std::vector<qxtest::ConnectionRecord> conns = qxc.connections(qxtest::ConnKind::AutoSensor);
  ASSERT_FALSE(conns.empty());
  int rank = 0;
  bool sawAllThree = false;
  bool seen[3] = {false, false, false};
  for (const std::string& line : conns[0].lines) {
    const int id = recordIdOf(line);
    if (id == 53) {
      sawAllThree = sawAllThree || (seen[0] && seen[1] && seen[2]);
      rank = 0;
      seen[0] = seen[1] = seen[2] = false;
      continue;
    }
    const int r = id == 74 ? 1 : id == 75 ? 2 : id == 61 ? 3 : 0;
    if (r == 0) continue;
    EXPECT_GE(r, rank) << line;
    rank = r;
    seen[r - 1] = true;
  }
  EXPECT_TRUE(sawAllThree);
  ASSERT_TRUE(run.stop());
  // The run's statements are released by the data thread's stop, before it closes its connection.
  ASSERT_TRUE(qxc.waitForClosed(qxtest::ConnKind::Data, qxc.connections(qxtest::ConnKind::Data).size() - 1, qxtest::kWait));
}
