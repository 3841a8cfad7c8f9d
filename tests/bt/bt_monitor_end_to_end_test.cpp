// The BT monitor end to end: a start command from a collector on loopback
// starts the auto-sensor thread, whose reports count the traced requests.
#include <gtest/gtest.h>

#include <string>

#include "QXAutoSensorUsingStackTrace.h"
#include "qx_agent.h"
#include "support/auto_sensor.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;

TEST(BTMonitorEndToEnd, StartCommandStartsTheReportsAndStopEndsThem) {
  qxASTickMs = 20;
  qxtest::CollectorRun run;
  // The report interval must lie above the sample interval.
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;ASSampleInterval=1;ASReportInterval=50;"));
  qxtest::TestCollector& qxc = run.collector();
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 1, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(qxtest::tracedRequest("/shop/cart"));

  // The AllTransactions rows of the reports count the three requests.
  auto allTransactions = [&qxc] {
    long long sum = 0;
    for (const std::string& line : qxtest::recordLines(qxc, 74))
      if (line.find("AllTransactions|") != std::string::npos) sum += std::stoll(qxtest::bodyOf74(line).at(4));
    return sum;
  };
  EXPECT_TRUE(qxc.waitUntil([&] { return allTransactions() >= 3; }, qxtest::kWait));
  EXPECT_EQ(allTransactions(), 3);
  EXPECT_FALSE(qxtest::recordLines(qxc, 53).empty());

  ASSERT_TRUE(run.stop());
  EXPECT_TRUE(qxtest::waitFor([] { return QXProxyInstance->QXBCISetting.autoSensor_thread_running.load() == 0; }, qxtest::kWait));
}

namespace {

// The lines of one connection of a kind that start with "<id>,".
std::vector<std::string> linesOf(const qxtest::TestCollector& qxc, qxtest::ConnKind kind, std::size_t index, int id) {
  std::string prefix = std::to_string(id) + ",";
  std::vector<std::string> out;
  std::vector<qxtest::ConnectionRecord> conns = qxc.connections(kind);
  if (index >= conns.size()) return out;
  for (const std::string& line : conns[index].lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The BT name of a row 74: the text between the last '>' of the name part and its '|'.
std::string btNameOf74(const std::string& line) {
  std::string head = line.substr(0, line.find('|', line.find(':')));
  return head.substr(head.rfind('>') + 1);
}

}  // namespace

TEST(BTMonitorEndToEnd, ASecondRunReportsOnlyItsOwnBTsAndCounts) {
  qxASTickMs = 20;
  qxtest::CollectorRun run;
  qxtest::TestCollector& qxc = run.collector();
  // Run 1 reports once at its start and then not before its stop: its counts are never reported.
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;ASSampleInterval=1;ASReportInterval=600000;"));
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 1, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  for (const char* url : {"/run1/first", "/run1/second", "/run1/second"}) ASSERT_TRUE(qxtest::tracedRequest(url));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(qxtest::waitFor([] {
    const QXBCISetting_t& bci = QXProxyInstance->QXBCISetting;
    return bci.autoSensor_thread_running.load() == 0 && bci.data_thread_running.load() == 0;
  }, qxtest::kWait));

  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;ASSampleInterval=1;ASReportInterval=50;"));
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 2, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(1, qxtest::kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest("/run2/only"));
  auto runTwoRows = [&] { return linesOf(qxc, qxtest::ConnKind::AutoSensor, 1, 74); };
  auto countOf = [&](const char* bt) {
    long long sum = 0;
    for (const std::string& line : runTwoRows())
      if (btNameOf74(line) == bt) sum += std::stoll(qxtest::bodyOf74(line).at(4));
    return sum;
  };
  EXPECT_TRUE(qxc.waitUntil([&] { return countOf("AllTransactions") >= 1; }, qxtest::kWait));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(qxc.waitForClosed(qxtest::ConnKind::Data, 1, qxtest::kWait));

  std::string runTwoBT;
  for (const std::string& line : runTwoRows()) {
    std::string bt = btNameOf74(line);
    if (bt != "AllTransactions") {
      EXPECT_EQ(runTwoBT.empty() ? bt : runTwoBT, bt) << line;
      runTwoBT = bt;
    }
  }
  EXPECT_NE(runTwoBT.find("run2"), std::string::npos);
  EXPECT_EQ(countOf("AllTransactions"), 1);
  EXPECT_EQ(countOf(runTwoBT.c_str()), 1);
  // Run 2 announces its own BT with the first id, and no other.
  std::vector<std::string> sevens = linesOf(qxc, qxtest::ConnKind::Data, 1, 7);
  ASSERT_EQ(sevens.size(), 1u);
  EXPECT_EQ(sevens[0], "7,2," + runTwoBT);
}
