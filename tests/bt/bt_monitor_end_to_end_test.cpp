// The BT monitor end to end: a start command from a collector on loopback
// starts the auto-sensor thread, whose reports count the traced requests.
#include <gtest/gtest.h>

#include <string>

#include "QXAutoSensorUsingStackTrace.h"
#include "qx_agent.h"
#include "support/auto_sensor.h"
#include "support/collector_run.h"

using namespace std::chrono_literals;

TEST(BTMonitorEndToEnd, StartCommandStartsTheReportsAndStopEndsThem) {
  qxASTickMs = 20;
  qxtest::CollectorRun run;
  // The report interval must lie above the sample interval.
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;ASSampleInterval=1;ASReportInterval=50;"));
  qxtest::TestCollector& qxc = run.collector();
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 1, 3s));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(qxtest::tracedRequest("/shop/cart"));

  // The AllTransactions rows of the reports count the three requests.
  auto allTransactions = [&qxc] {
    long long sum = 0;
    for (const std::string& line : qxtest::recordLines(qxc, 74))
      if (line.find("AllTransactions|") != std::string::npos) sum += std::stoll(qxtest::bodyOf74(line).at(4));
    return sum;
  };
  EXPECT_TRUE(qxc.waitUntil([&] { return allTransactions() >= 3; }, 5s));
  EXPECT_EQ(allTransactions(), 3);
  EXPECT_FALSE(qxtest::recordLines(qxc, 53).empty());

  ASSERT_TRUE(run.stop());
  EXPECT_TRUE(qxtest::waitFor([] { return QXProxyInstance->QXBCISetting.autoSensor_thread_running.load() == 0; }, 5s));
}
