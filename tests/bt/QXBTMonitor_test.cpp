// The BT monitor: counting into per-state models, the fold, and the exact text of record 74.
#include "bt/QXBTMonitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QXASSettings.h"
#include "QXMonitorCommon.h"
#include "QXReportBuffer.h"
#include "bt/QXBTManager.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxcore.h"
#include "support/auto_sensor.h"
#include "support/monitor_state.h"
#include "support/tracing_fixture.h"

using namespace qxtest;

namespace {

using TestState = MonitorTestState;

struct BTMonitorTest : ::testing::Test {
  TracingAgent tracing;
  QXProxyInstance_t* app = qxCurrentInstance();

  void SetUp() override {
    setMonitorIdentity("T", "S", "A", 3, 4, 5);
    app->QXSettings.qxVectorSeperator = '>';
    app->QXSys.enableTagsSupport = 0;
    createVectorPrefix(&app->QXBTMonitor);
  }

  // Registers BTs until one with id `id` and name `name` exists.
  BTObject* btWithId(int id, const char* name) {
    BTObject* bt = nullptr;
    for (int i = 2; i <= id; ++i) {
      char text[64];
      std::snprintf(text, sizeof text, "%s", i == id ? name : ("/filler" + std::to_string(i)).c_str());
      bt = updateBTObject(text);
    }
    return bt;
  }

  std::vector<std::string> report() {
    std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
    int len = 0;
    generateAndDumpBTMonitoringRecord(buf.data(), &len);
    std::vector<std::string> lines;
    std::istringstream in(std::string(buf.data(), static_cast<size_t>(len)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

const char* const kIdleBody =
    "0.000000 0.000000 500000.000000 0 0 0.0 0.000000 0.000000 500000.000000 0 0 0.000000 500000.000000 0 0 "
    "0.000000 500000.000000 0 0 0.000000 500000.000000 0 0 0.000000 0.000000 0.500000 0.000000 0 0.000000 "
    "2147483647 0 0 0.000000 2147483647 0 0 0.000000 2147483647 0 0";

TEST_F(BTMonitorTest, OneNormalTransactionThenIdleIntervalGiveExactRows) {
  BTObject* login = btWithId(7, "/login");
  ASSERT_NE(login, nullptr);
  ASSERT_EQ(login->bt_id, 7);
  TestState state(100000);
  state.end(login, 10, 120, 5000000, 2, 3, 0);

  const std::string body =
      "0.100000 120.000000 120.000000 120 1 0.0 0.000000 120.000000 120.000000 120 1 0.000000 500000.000000 0 0 "
      "0.000000 500000.000000 0 0 0.000000 500000.000000 0 0 0.000000 5.000000 5.000000 5.000000 1 2.000000 2 2 1 "
      "3.000000 3 3 1 0.000000 2147483647 0 1";
  std::vector<std::string> first = report();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "74,3|5|7:T>S>A>/login|" + body);
  EXPECT_EQ(first[1], "74,3|5|0:T>S>A>AllTransactions|" + body);

  // No transaction in the next interval: the BT still has its row, with zero counts.
  std::vector<std::string> second = report();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], std::string("74,3|5|7:T>S>A>/login|") + kIdleBody);
  EXPECT_EQ(second[1], std::string("74,3|5|0:T>S>A>AllTransactions|") + kIdleBody);
}

// A BT name that a rule builds from request data (a body value here) stays inside its row 74.
TEST_F(BTMonitorTest, RuleBuiltNamesStayInsideTheirRow) {
  app->QXSys.bciInstrSessionPct = 100;
  qxbt_read_rule_file("11|json|/p|4|x%3AVALUE%3ARegion%3B|-\n");
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(setHttpBodyBasedBT(h, "/p", "EU,1\r\nz", 0), 0);
  BTObject* bt = stateOfHandle(h)->tlBTObj;
  ASSERT_NE(bt, nullptr);
  qx_bt_end(h, 200, 0, nullptr);
  TestState state(110000);
  state.end(bt, 10, 120);
  const std::string head = "74,3|5|" + std::to_string(bt->bt_id) + ":T>S>A>Region_EU%2C1%D%Az|";
  int rows = 0;
  for (const std::string& row : report()) {
    EXPECT_EQ(row.rfind("74,", 0), 0u) << row;  // every line is a row of its own
    rows += row.rfind(head, 0) == 0;
  }
  EXPECT_EQ(rows, 1);
}

TEST_F(BTMonitorTest, CategoriesCountOnlyWhereTheyBelong) {
  struct Case {
    int category;
    int count, normal, slow, verySlow, error;
  };
  const Case cases[] = {{10, 1, 1, 0, 0, 0}, {11, 1, 0, 1, 0, 0}, {12, 1, 0, 0, 1, 0},
                        {13, 1, 0, 0, 0, 1}, {15, 1, 0, 0, 0, 0}, {14, 0, 0, 0, 0, 0},
                        {99, 0, 0, 0, 0, 0}};
  BTObject* bt = updateBTObject(std::string("/cat").data());
  long long thread = 200000;
  for (const Case& c : cases) {
    TestState state(thread++);
    state.end(bt, c.category, 40);
    std::vector<std::string> rows = report();
    ASSERT_EQ(rows.size(), 2u) << c.category;
    std::vector<std::string> v = bodyOf74(rows[0]);
    ASSERT_EQ(v.size(), 40u);
    EXPECT_EQ(v[4], std::to_string(c.count)) << c.category;
    EXPECT_EQ(v[10], std::to_string(c.normal)) << c.category;
    EXPECT_EQ(v[14], std::to_string(c.slow)) << c.category;
    EXPECT_EQ(v[18], std::to_string(c.verySlow)) << c.category;
    EXPECT_EQ(v[22], std::to_string(c.error)) << c.category;
  }
}

TEST_F(BTMonitorTest, ModelsFoldIntoOneRowWithSumsAndExtremes) {
  BTObject* bt = updateBTObject(std::string("/fold").data());
  TestState a(300001), b(300002), c(300003);
  a.end(bt, 10, 10);
  b.end(bt, 10, 70);
  b.end(bt, 11, 30);
  c.end(bt, 13, 50);
  std::vector<std::string> rows = report();
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> v = bodyOf74(rows[0]);
  EXPECT_EQ(v[1], "40.000000");  // average
  EXPECT_EQ(v[2], "10.000000");  // minimum
  EXPECT_EQ(v[3], "70");         // maximum
  EXPECT_EQ(v[4], "4");
  EXPECT_EQ(v[6], "0.100000");  // error rate: 1 in 10 s
  EXPECT_EQ(v[23], "25.000000");  // slow percentage
  EXPECT_EQ(bodyOf74(rows[1])[4], "4");
}

TEST_F(BTMonitorTest, RatesFollowTheMonitorInterval) {
  BTObject* bt = updateBTObject(std::string("/rate").data());
  TestState state(400000);
  struct Case {
    const char* keyword;
    const char* rate;
  };
  // An interval under one second gives no rate rather than a division by zero.
  for (const Case& c : {Case{"2", "1.500000"}, Case{"1500", "3.000000"}, Case{"0", "0.000000"}}) {
    setQXMonitorInterval(c.keyword, "qxMonitorInterval", 67);
    for (int i = 0; i < 3; ++i) state.end(bt, 10, 5);
    std::vector<std::string> rows = report();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(bodyOf74(rows[0])[0], c.rate) << c.keyword;
  }
}

TEST_F(BTMonitorTest, WithTagsSupportTheRowIdIsTheDenseIndexPlusOne) {
  app->QXSys.enableTagsSupport = 1;
  BTObject* first = updateBTObject(std::string("/first").data());
  BTObject* second = updateBTObject(std::string("/second").data());
  TestState state(500000);
  state.end(second, 10, 1);  // dense index 0
  state.end(first, 10, 1);   // dense index 1
  std::vector<std::string> rows = report();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].rfind("74,3|5|2:T>S>A>/first||", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("74,3|5|1:T>S>A>/second||", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind("74,3|5|0:T>S>A>AllTransactions||", 0), 0u) << rows[2];
}

TEST_F(BTMonitorTest, MonitorOffCountsNothing) {
  BTObject* bt = updateBTObject(std::string("/off").data());
  TestState state(600000);
  parseBTMonitorKeyword("0", "enableBTMonitor", 34);
  state.end(bt, 10, 5);
  EXPECT_EQ(updateCounterAndDurationForBT(state.s.get()), 0);
  parseBTMonitorKeyword("2", "enableBTMonitor", 34);
  EXPECT_EQ(updateCounterAndDurationForBT(state.s.get()), 1);
  EXPECT_EQ(bodyOf74(report()[0])[4], "1");
}

TEST_F(BTMonitorTest, AggregateArrayGrowsByTheGrowthRule) {
  struct Case {
    int btId;
    int size;
  };
  for (Case c : {Case{128, 257}, Case{300, 514}}) {
    app->QXBTMonitor.aggDataArraySize = 0;
    std::free(app->QXBTMonitor.aggBTDataArr);
    app->QXBTMonitor.aggBTDataArr = nullptr;
    QXBTMonitorInit();
    ASSERT_EQ(app->QXBTMonitor.aggDataArraySize, 128);
    BTObject bt{};
    bt.bt_id = c.btId;
    checkAndIncrementAggrBTDataArray(&bt);
    EXPECT_EQ(app->QXBTMonitor.aggDataArraySize, c.size) << c.btId;
    EXPECT_EQ(app->QXBTMonitor.aggBTDataArr[c.btId].tlBTObj, &bt);
    EXPECT_EQ(app->QXBTMonitor.aggBTDataArr[c.size - 1].minDuration, QX_UNSET_INT_MIN);
    app->QXBTMonitor.aggBTDataArr[c.btId].tlBTObj = nullptr;
  }
  // The keyword only grows the array.
  parseBTAggDataArraySize("100", "BTAggDataArraySize", 48);
  EXPECT_EQ(app->QXBTMonitor.aggDataArraySize, 514);
  parseBTAggDataArraySize("600", "BTAggDataArraySize", 48);
  EXPECT_EQ(app->QXBTMonitor.aggDataArraySize, 600);
  EXPECT_EQ(app->QXBTMonitor.aggBTDataArr[599].unique_id, -1);
  // A size from the collector that no BT table reaches is refused, not allocated.
  for (const char* huge : {"65537", "240000000", "2147483647"}) {
    parseBTAggDataArraySize(huge, "BTAggDataArraySize", 48);
    EXPECT_EQ(app->QXBTMonitor.aggDataArraySize, 600) << huge;
  }
  parseBTAggDataArraySize("65536", "BTAggDataArraySize", 48);
  EXPECT_EQ(app->QXBTMonitor.aggDataArraySize, 65536);
}

}  // namespace
