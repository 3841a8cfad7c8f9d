// The auto-sensor thread end to end on loopback: request line, the rows of
// each report, record 53, the schedule keywords, stop, and exact counts
// while application threads trace concurrently.
#include "QXAutoSensorUsingStackTrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ASGraphData.h"
#include "QXASSettings.h"
#include "bt/QXBTMonitor.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/auto_sensor.h"
#include "support/test_collector.h"
#include "support/tracing_fixture.h"
#include "support/wait_bound.h"

using namespace qxtest;
using Ms = std::chrono::milliseconds;

namespace {

struct AutoSensorTest : ::testing::Test {
  TestCollector collector;
  TracingAgent tracing;
  QXProxyInstance_t* app = qxCurrentInstance();

  void SetUp() override {
    stopTracingClocks();  // the schedule runs on the wall clock
    app->server.trvEpochDiffTime = 0;
    setMonitorIdentity("T", "S", "A", 3, 4, 5);
    app->QXSettings.qxVectorSeperator = '>';
    createVectorPrefix(&app->QXBTMonitor);
    // Every tick is a report tick: the report interval (2 ms) is above the sample interval (1 ms).
    setThreadSampleInterval("1", "ASSampleInterval", 30);
    setThreadReportInterval("2", "ASReportInterval", 31);
  }

  static void trace(const char* url, int n) {
    for (int i = 0; i < n; ++i) {
      qxBTHandle h = qx_bt_begin(url, nullptr, nullptr, nullptr, nullptr, nullptr);
      qx_bt_end(h, 200, 0, nullptr);
    }
  }

  bool waitForRecords(int id, size_t count, Ms timeout = qxtest::kWait) {
    return collector.waitUntil([&] { return recordLines(collector, id).size() >= count; }, timeout);
  }

  // Sum of the counts of the AllTransactions rows received.
  long long allTransactionsCount() {
    long long sum = 0;
    for (const std::string& line : recordLines(collector, 74))
      if (line.find(">AllTransactions|") != std::string::npos) sum += std::stoll(bodyOf74(line)[4]);
    return sum;
  }
};

TEST_F(AutoSensorTest, ReportsComeAfterTheRequestLineInOrder) {
  trace("/alpha", 3);
  trace("/beta", 2);
  AutoSensorRun run(collector.port());
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(waitForRecords(53, 1));
  ASSERT_TRUE(run.stop());

  std::vector<ConnectionRecord> conns = collector.connections(ConnKind::AutoSensor);
  ASSERT_EQ(conns.size(), 1u);
  const std::vector<std::string>& lines = conns[0].lines;
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("auto_sensor_thread_hotspot_data_req:", 0), 0u);
  // One report: the BTs by id, AllTransactions, then the thread summary.
  EXPECT_EQ(lines[1].rfind("74,3|5|1:T>S>A>/alpha||", 0), 0u) << lines[1];
  EXPECT_EQ(bodyOf74(lines[1])[4], "3");
  EXPECT_EQ(lines[2].rfind("74,3|5|2:T>S>A>/beta||", 0), 0u) << lines[2];
  EXPECT_EQ(bodyOf74(lines[2])[4], "2");
  EXPECT_EQ(lines[3].rfind("74,3|5|0:T>S>A>AllTransactions||", 0), 0u) << lines[3];
  EXPECT_EQ(bodyOf74(lines[3])[4], "5");
  EXPECT_EQ(lines[4],
            "53,3|5|1:T>S>A|0 0 0.000000 0.000000 0.000000 0 0 0.000000 0.000000 0.000000 0 0 0 0 0 0");
}

TEST_F(AutoSensorTest, IdleBTsKeepReportingWithZeroCounts) {
  trace("/idle", 1);
  AutoSensorRun run(collector.port());
  ASSERT_TRUE(waitForRecords(53, 3));
  ASSERT_TRUE(run.stop());
  std::vector<std::string> rows;
  for (const std::string& line : recordLines(collector, 74))
    if (line.find(">/idle|") != std::string::npos) rows.push_back(line);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(bodyOf74(rows[0])[4], "1");
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(bodyOf74(rows[i])[4], "0") << rows[i];
}

TEST_F(AutoSensorTest, ReportIntervalAndMonitorIntervalKeywordsChangeScheduleAndRates) {
  setQXMonitorInterval("2", "qxMonitorInterval", 67);
  trace("/rated", 4);
  AutoSensorRun run(collector.port());
  ASSERT_TRUE(waitForRecords(53, 1));
  EXPECT_EQ(bodyOf74(recordLines(collector, 74)[0])[0], "2.000000");  // 4 transactions per 2 s
  // A long report interval: ticks go on, reports stop.
  setThreadReportInterval("600000", "ASReportInterval", 31);
  size_t before = recordLines(collector, 53).size();
  std::this_thread::sleep_for(Ms(300));
  EXPECT_LE(recordLines(collector, 53).size(), before + 1);  // at most the report already under way
  ASSERT_TRUE(run.stop());
}

TEST_F(AutoSensorTest, AZeroReportIntervalDoesNotHangTheSchedule) {
  trace("/zero", 1);
  AutoSensorRun run(collector.port());
  ASSERT_TRUE(waitForRecords(53, 1));
  app->QXASSettings.ASReportInterval = 0;  // possible with a sample interval of 0 at the time of the keyword
  std::this_thread::sleep_for(Ms(100));
  size_t before = recordLines(collector, 53).size();
  std::this_thread::sleep_for(Ms(100));
  EXPECT_EQ(recordLines(collector, 53).size(), before);
  EXPECT_TRUE(run.stop(qxtest::kWait));  // a looping schedule would never see the stop
}

TEST_F(AutoSensorTest, StopEndsTheThreadWithinOneTick) {
  AutoSensorRun run(collector.port(), 200);
  ASSERT_TRUE(collector.waitForConnections(ConnKind::AutoSensor, 1, qxtest::kWait));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.stop(qxtest::kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Ms(1000));
  EXPECT_TRUE(collector.waitForClosed(ConnKind::AutoSensor, 0, qxtest::kWait));
}

// Sixteen threads that all trace at once take more states than one block of the pool holds, so the
// counts of transactions on states of every block must reach the reports.
TEST_F(AutoSensorTest, CountsAreExactWhileSixteenThreadsTraceDuringReports) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 1000;
  AutoSensorRun run(collector.port(), 5);
  ASSERT_TRUE(collector.waitForConnections(ConnKind::AutoSensor, 1, qxtest::kWait));
  std::latch allTracing(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &allTracing] {
      std::string url = "/conc/" + std::to_string(t % 3);
      trace(url.c_str(), 1);
      allTracing.arrive_and_wait();
      trace(url.c_str(), kPerThread - 1);
    });
  for (std::thread& th : threads) th.join();
  // The collector may still be reading reports the thread wrote before the last transactions
  // ended (several of them on a loaded machine): the counts are complete once the rows received
  // add up to every transaction.
  constexpr long long kAll = kThreads * kPerThread;
  EXPECT_TRUE(collector.waitUntil([&] { return allTransactionsCount() >= kAll; }, qxtest::kWait));
  // No count comes twice: the rows of the reports received meanwhile add nothing.
  size_t seen = recordLines(collector, 53).size();
  ASSERT_TRUE(waitForRecords(53, seen + 2));
  ASSERT_TRUE(run.stop());
  EXPECT_EQ(allTransactionsCount(), kAll);
}

TEST_F(AutoSensorTest, GCReportGoesOutAtOnceWhileTheThreadRuns) {
  sendGCReport(87, "before");  // no thread yet: dropped
  AutoSensorRun run(collector.port(), 200);
  ASSERT_TRUE(collector.waitForConnections(ConnKind::AutoSensor, 1, qxtest::kWait));
  ASSERT_TRUE(collector.waitUntil([&] { return app->reportBuffer && app->gcbuffer; }, qxtest::kWait));
  sendGCReport(87, "young=3");
  EXPECT_TRUE(collector.waitForLine(ConnKind::AutoSensor, startsWith("87,3|5|0:T>S>A|young=3"), qxtest::kWait));
  ASSERT_TRUE(run.stop());
  EXPECT_EQ(collector.countLines(ConnKind::AutoSensor, contains("before")), 0u);
}

// The collector's auto-sensor side goes down and comes back: the thread connects again, and the
// thread summary and the GC lines, whose buffers went with the lost connection, come back with it.
TEST_F(AutoSensorTest, RecordFiftyThreeAndTheGCLinesComeBackAfterAReconnection) {
  struct ShortRetry {
    int before = qxASRetryWaitMs.exchange(20);
    ~ShortRetry() { qxASRetryWaitMs = before; }
  } shortRetry;
  trace("/again", 1);
  {
    AutoSensorRun run(collector.port(), 20);
    ASSERT_TRUE(collector.waitForConnections(ConnKind::AutoSensor, 1, kWait));
    ASSERT_TRUE(collector.waitForLine(ConnKind::AutoSensor, startsWith("53,3|5|1:T>S>A|"), kWait));
    collector.kill();
    // The agent finds the connection gone at its next send; the reconnection finds the collector back.
    // (The flag stays up until a connection is made again.)
    ASSERT_TRUE(collector.waitUntil([&] { return app->retryFlagAS.load() != 0; }, kWait));
    collector.restart();
    ASSERT_TRUE(collector.waitForConnections(ConnKind::AutoSensor, 2, kWait));
    auto onSecond = [&](const std::string& prefix) {
      return collector.waitUntil([&] {
        std::vector<ConnectionRecord> conns = collector.connections(ConnKind::AutoSensor);
        for (size_t i = 1; i < conns.size(); ++i)
          for (const std::string& line : conns[i].lines)
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
      }, kWait);
    };
    // A hot spot counted now shows in a record 53 made after the reconnection, not in one that waited
    // in the pool.
    setHotSpotDuration(1500, 1, 7);
    EXPECT_TRUE(onSecond("53,3|5|1:T>S>A|7 1 1.500000 1.500000 1.500000 1 1 1.500000 1.500000 1.500000 1 0 0 0 0 0"));
    sendGCReport(87, "young=4");
    EXPECT_TRUE(onSecond("87,3|5|0:T>S>A|young=4"));
    ASSERT_TRUE(run.stop(kWait));
  }
}

}  // namespace
