// The exception monitor: the monitor file, counting into the states' models and record 63.
#include "QXExceptionMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QXExceptionCaptureSettings.h"
#include "NIODataDispatcher.h"
#include "QXInstance.h"
#include "QXReportBuffer.h"
#include "qx_agent.h"
#include "support/auto_sensor.h"
#include "support/digest_records.h"
#include "support/monitor_state.h"
#include "support/tracing_fixture.h"

using namespace qxtest;

namespace {

struct ExceptionMonitorTest : ::testing::Test {
  TracingAgent tracing;
  QXProxyInstance_t* app = qxCurrentInstance();

  void SetUp() override {
    setMonitorIdentity("T", "S", "A", 3, 4, 5);
    app->QXSettings.qxVectorSeperator = '>';
    app->QXSettings.qxMonitorIntervalInSecs = 10;
    app->isRunTime = 0;
    QXExceptionMonitorInit();
    createVectorPrefixException(&app->qxExceptionMonitor);
  }

  std::string report() {
    std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
    int len = 0;
    generateAndDumpExceptionMonitoringRecord(buf.data(), &len);
    return std::string(buf.data(), static_cast<size_t>(len));
  }

  void count(MonitorTestState& t, const char* cls, int n) {
    for (int i = 0; i < n; ++i) updateCounterAndDurationForException(t.s.get(), cls);
  }
};

TEST_F(ExceptionMonitorTest, FileLinesClassesAndIds) {
  parseExceptionMonFile(
      "Timeouts|TimeoutError|\n|IOError|x|y\nIOError\nTimeouts|OneBar\n#C|Commented|\n\rX|CRFirst|\n"
      "Win|WinError|\r\nWin|CRLFOneBar\r\nLast|Twice|a\nLater|Twice|");
  struct Expect {
    const char* cls;
    int id;
  };
  for (const Expect& e : std::vector<Expect>{{"TimeoutError", 1}, {"IOError", 2}, {"WinError", 3}, {"Twice", 4},
                                             {"OneBar", -1}, {"Commented", -1}, {"CRFirst", -1},
                                             {"CRLFOneBar", -1}, {"CRLFOneBar\r", -1}})
    EXPECT_EQ(qxMonitoredExceptionId(e.cls), e.id) << e.cls;
  EXPECT_EQ(app->QXSys.enableExceptionMonitor, 1);

  // A start adds and keeps ids; a modify replaces the classes, a class listed again keeps its id.
  parseExceptionMonFile("P|P|\nIOError|IOError|");
  EXPECT_EQ(qxMonitoredExceptionId("P"), 5);
  EXPECT_EQ(qxMonitoredExceptionId("TimeoutError"), 1);
  app->isRunTime = 1;
  parseExceptionMonFile("P|P|\nIOError|IOError|\nNew|New|");
  EXPECT_EQ(qxMonitoredExceptionId("TimeoutError"), -1);
  EXPECT_EQ(qxMonitoredExceptionId("P"), 5);
  EXPECT_EQ(qxMonitoredExceptionId("IOError"), 2);
  EXPECT_EQ(qxMonitoredExceptionId("New"), 6);
  parseExceptionMonFile(nullptr);
  EXPECT_EQ(app->qxExceptionMonitor.isExceptionMonitorOn.load(), 0);
  EXPECT_EQ(qxMonitoredExceptionId("P"), -1);
  EXPECT_EQ(app->QXSys.enableExceptionMonitor, 1);
  app->isRunTime = 0;
}

TEST_F(ExceptionMonitorTest, Record63RowsOverAllAndIdleReports) {
  MonitorTestState one(900001), two(900002);
  EXPECT_EQ(report(), "63,3|5|0:T>S>A>OverAll|0 0.000000 \n");

  parseExceptionMonFile("Disp,1|E1|\n|E2|\nGone|Gone|");
  count(one, "E1", 4);
  count(two, "E1", 3);
  count(one, "E2", 2);
  count(one, "NotMonitored", 5);
  report();
  count(one, "E1", 1);
  count(two, "E1", 2);
  count(two, "E2", 2);
  EXPECT_EQ(report(),
            "63,3|5|1:T>S>A>Disp%2C1|10 0.300000 \n"
            "63,3|5|2:T>S>A>E2|4 0.200000 \n"
            "63,3|5|0:T>S>A>OverAll|14 0.500000 \n");
  // Idle: the classes counted before come again with no period count.
  EXPECT_EQ(report(),
            "63,3|5|1:T>S>A>Disp%2C1|10 0.000000 \n"
            "63,3|5|2:T>S>A>E2|4 0.000000 \n"
            "63,3|5|0:T>S>A>OverAll|14 0.000000 \n");
  // Off: nothing is counted, the report goes on.
  app->qxExceptionMonitor.isExceptionMonitorOn = 0;
  count(one, "E1", 3);
  EXPECT_EQ(report(),
            "63,3|5|1:T>S>A>Disp%2C1|10 0.000000 \n"
            "63,3|5|2:T>S>A>E2|4 0.000000 \n"
            "63,3|5|0:T>S>A>OverAll|14 0.000000 \n");
  app->qxExceptionMonitor.isExceptionMonitorOn = 1;
  // A replaced file: no row names a class it no longer lists.
  app->isRunTime = 1;
  parseExceptionMonFile("Only|E2|");
  app->isRunTime = 0;
  count(one, "E1", 1);
  EXPECT_EQ(report(),
            "63,3|5|2:T>S>A>Only|4 0.000000 \n"
            "63,3|5|0:T>S>A>OverAll|4 0.000000 \n");
  app->QXSettings.qxMonitorIntervalInSecs = 0;
  count(one, "E2", 1);
  EXPECT_EQ(report(),
            "63,3|5|2:T>S>A>Only|5 0.000000 \n"
            "63,3|5|0:T>S>A>OverAll|5 0.000000 \n");
}

// A class unlisted by a modify and listed again: the reports in between neither show it nor add
// its threads' totals up again, so its first row shows the true total.
TEST_F(ExceptionMonitorTest, AClassListedAgainShowsItsTrueTotal) {
  MonitorTestState one(900011), two(900012);
  parseExceptionMonFile("E1|E1|\nE2|E2|");
  count(one, "E1", 4);
  count(two, "E1", 3);
  count(one, "E2", 1);
  report();
  app->isRunTime = 1;
  parseExceptionMonFile("E2|E2|");
  // The threads that knew E1's id know it is no longer listed.
  EXPECT_EQ(updateCounterAndDurationForException(one.s.get(), "E1"), 0);
  EXPECT_EQ(updateCounterAndDurationForException(two.s.get(), "E1"), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(report(), "63,3|5|2:T>S>A>E2|1 0.000000 \n63,3|5|0:T>S>A>OverAll|1 0.000000 \n");
  parseExceptionMonFile("E1|E1|\nE2|E2|");
  app->isRunTime = 0;
  count(two, "E1", 1);
  EXPECT_EQ(report(),
            "63,3|5|1:T>S>A>E1|8 0.100000 \n"
            "63,3|5|2:T>S>A>E2|1 0.000000 \n"
            "63,3|5|0:T>S>A>OverAll|9 0.100000 \n");
}

// 1,030 classes: a thread whose first count is of class 1,030 grows its model past the
// aggregate (they grow in different steps); its counts still reach the rows.
TEST_F(ExceptionMonitorTest, AModelLongerThanTheAggregateIsFolded) {
  std::string file;
  for (int i = 1; i <= 1030; ++i) file += "C" + std::to_string(i) + "|C" + std::to_string(i) + "|\n";
  parseExceptionMonFile(file.c_str());
  ASSERT_EQ(qxMonitoredExceptionId("C1030"), 1030);
  MonitorTestState one(900021);
  count(one, "C1030", 2);
  count(one, "C1", 1);
  EXPECT_EQ(report(),
            "63,3|5|1:T>S>A>C1|1 0.100000 \n"
            "63,3|5|1030:T>S>A>C1030|2 0.200000 \n"
            "63,3|5|0:T>S>A>OverAll|3 0.300000 \n");
}

// The longest row a file can ask for (a full prefix, an alias of 1,020 commas), written when the
// buffer is as full as a report leaves it: the pending bytes go first, the rows stay whole.
TEST_F(ExceptionMonitorTest, ALongRowAfterAFullBufferIsNotCut) {
  ASNioInit();
  const std::string tier(1018, 't');
  setMonitorIdentity(tier.c_str(), "S", "A", 3, 4, 5);
  createVectorPrefixException(&app->qxExceptionMonitor);
  parseExceptionMonFile((std::string(1020, ',') + "|E|").c_str());
  MonitorTestState one(900101);
  count(one, "E", 1);
  std::string handed;
  const std::string rows = reportAfterFullBuffer(generateAndDumpExceptionMonitoringRecord, &handed);
  EXPECT_EQ(handed.size(), static_cast<size_t>(QX_REPORT_HAND_ON_LIMIT));
  std::string escaped;
  for (int i = 0; i < 1020; ++i) escaped += "%2C";
  const std::string prefix = tier + ">S>A>";
  EXPECT_EQ(rows, "63,3|5|1:" + prefix + escaped + "|1 0.100000 \n63,3|5|0:" + prefix + "OverAll|1 0.100000 \n");
}

}  // namespace
