// The backend and method monitors: counting into per-state models, the fold,
// slot binding and growth, and the exact text of records 75 and 61.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QXMethodManager.h"
#include "NIODataDispatcher.h"
#include "QXMonitorCommon.h"
#include "QXReportBuffer.h"
#include "backend/QXBackendMonitor.h"
#include "base/libkycore/tdigest/tdigest.h"
#include "mm/QXMethodMonitor.h"
#include "qx_agent.h"
#include "support/auto_sensor.h"
#include "support/digest_records.h"
#include "support/monitor_state.h"
#include "support/tracing_fixture.h"

using namespace qxtest;

namespace {

struct CallMonitorTest : ::testing::Test {
  TracingAgent tracing;
  QXProxyInstance_t* app = qxCurrentInstance();
  std::vector<methodPropProperties*> records;

  void SetUp() override {
    setMonitorIdentity("Tier1", "Server1", "App1", 3, 4, 5);
    app->QXSettings.qxVectorSeperator = '>';
    app->QXSettings.qxMonitorIntervalInSecs = 10;
    createVectorPrefixBackend(&app->QXBackendMonitor);
    createVectorPrefixMethod(&app->QXMethodMonitor);
  }
  void TearDown() override {
    for (methodPropProperties* r : records) qxFreeMethodRecord(r);
  }

  methodPropProperties* record(const char* name, int id, const char* alias = nullptr) {
    methodPropProperties* r = qxNewMethodRecord(name);
    r->methodId = id;
    if (alias) r->aliasMethodName = strdup(alias);
    records.push_back(r);
    return r;
  }
  methodPropProperties* backend(const char* name, int id) {
    methodPropProperties* r = record(name, id);
    checkAndIncrementAggrBackendDataArray(r);
    return r;
  }
  methodPropProperties* method(const char* name, int id, const char* alias = nullptr) {
    methodPropProperties* r = record(name, id, alias);
    checkAndIncrementAggrMethodDataArray(r);
    return r;
  }

  static std::vector<std::string> lines(char (*report)(char*, int*)) {
    std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
    int len = 0;
    report(buf.data(), &len);
    std::vector<std::string> out;
    std::istringstream in(std::string(buf.data(), static_cast<size_t>(len)));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> backendRows() { return lines(generateAndDumpBackendMonitoringRecord); }
  std::vector<std::string> methodRows() { return lines(generateAndDumpMethodMonitoringRecord); }
};

constexpr const char* kIdleBackend =
    "0.000000 0.000000 2147483647 0 0 0 0.0 0 0 0 0.0 0 0 0 0.000000 0 0 0 0 0 0";

TEST_F(CallMonitorTest, BackendRowsAreExactWhenBusyAndWhenIdle) {
  methodPropProperties* orders = backend("OrdersDB", 12);
  MonitorTestState a(1001), b(1002);
  for (int i = 0; i < 36; ++i) updateCounterAndDurationForBackend((i % 2 ? a : b).s.get(), orders, 7, 0);
  ASSERT_EQ(backendRows().size(), 1u);
  // 4 calls, one an error, 50 in total between 3 and 20, spread over two states.
  EXPECT_EQ(updateCounterAndDurationForBackend(a.s.get(), orders, 3, 1), 0);
  updateCounterAndDurationForBackend(a.s.get(), orders, 20, 0);
  updateCounterAndDurationForBackend(b.s.get(), orders, 12, 0);
  updateCounterAndDurationForBackend(b.s.get(), orders, 15, 0);
  EXPECT_EQ(backendRows(), std::vector<std::string>{"75,3|5|12:Tier1>Server1>App1>OrdersDB|40 0.400000 12.500000 3 20 "
                                                    "4 1 0.0 0 0 4 0.0 0 0 4 0.100000 0 0 0 0 0 0"});
  EXPECT_EQ(backendRows(), std::vector<std::string>{"75,3|5|12:Tier1>Server1>App1>OrdersDB|40 " +
                                                    std::string(kIdleBackend)});
}

TEST_F(CallMonitorTest, MethodRowsUseTheAliasOrTheNameAndShowIdlePeriods) {
  methodPropProperties* pay = method("com.shop.Cart.pay", 9, "Pay");
  methodPropProperties* plain = method("com.shop.Cart.list", 10, "");  // an empty alias is no alias
  MonitorTestState a(2001);
  EXPECT_EQ(updateCounterAndDurationForMethod(a.s.get(), pay, 30), 1);
  updateCounterAndDurationForMethod(a.s.get(), pay, 10);
  updateCounterAndDurationForMethod(a.s.get(), plain, 5);
  EXPECT_EQ(methodRows(), (std::vector<std::string>{
                              "61,3|5|9:Tier1>Server1>App1>Pay|2 0.200000 20.000000 10.000000 30 2",
                              "61,3|5|10:Tier1>Server1>App1>com.shop.Cart.list|1 0.100000 5.000000 5.000000 5 1"}));
  EXPECT_EQ(methodRows(), (std::vector<std::string>{
                              "61,3|5|9:Tier1>Server1>App1>Pay|2 0.000000 0.000000 500000.000000 0 0",
                              "61,3|5|10:Tier1>Server1>App1>com.shop.Cart.list|1 0.000000 0.000000 500000.000000 0 0"}));
}

TEST_F(CallMonitorTest, IdZeroOffMonitorsAndNoModelCountNothing) {
  methodPropProperties* zeroB = backend("ZeroDB", 0);
  methodPropProperties* zeroM = method("zero", 0);
  methodPropProperties* db = backend("DB", 2);
  methodPropProperties* m = method("m", 3);
  EXPECT_EQ(backendRows(), std::vector<std::string>{});  // no model registered
  MonitorTestState a(3001);
  EXPECT_EQ(updateCounterAndDurationForBackend(a.s.get(), zeroB, 1, 0), 1);
  EXPECT_EQ(updateCounterAndDurationForMethod(a.s.get(), zeroM, 1), 0);
  EXPECT_EQ(updateCounterAndDurationForBackend(a.s.get(), nullptr, 1, 0), 1);
  app->QXBackendMonitor.isBackendMonitorOn = 0;
  app->QXMethodMonitor.isMethodMonitorOn = 0;
  EXPECT_EQ(updateCounterAndDurationForBackend(a.s.get(), db, 1, 0), 1);
  EXPECT_EQ(updateCounterAndDurationForMethod(a.s.get(), m, 1), 0);
  EXPECT_TRUE(backendRows().empty());
  EXPECT_TRUE(methodRows().empty());
}

TEST_F(CallMonitorTest, LargeIdsGrowTheAggregateAndLongerModelsAreNotStranded) {
  EXPECT_EQ(app->QXBackendMonitor.aggIPData.aggDataArraySize, 128);
  MonitorTestState a(4001);
  // The model grows past the aggregate before the backend is bound: its counts wait for the binding.
  methodPropProperties* far = record("FarDB", 300);
  updateCounterAndDurationForBackend(a.s.get(), far, 4, 0);
  methodPropProperties* near = backend("NearDB", 5);
  updateCounterAndDurationForBackend(a.s.get(), near, 6, 0);
  ASSERT_EQ(backendRows().size(), 1u);  // near is folded although the model is longer than the aggregate
  checkAndIncrementAggrBackendDataArray(far);
  EXPECT_EQ(app->QXBackendMonitor.aggIPData.aggDataArraySize, 514);
  std::vector<std::string> rows = backendRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "75,3|5|300:Tier1>Server1>App1>FarDB|1 0.100000 4.000000 4 4 1 0 0.0 0 0 1 0.0 0 0 1 0.000000 0 "
                     "0 0 0 0 0");
}

// Reports while an id has no bound record keep its period for the binding; its cumulative
// count stays the threads' total, however many reports passed.
TEST_F(CallMonitorTest, AnUnboundSlotShowsTheTrueTotalOnceBound) {
  methodPropProperties* late = record("late", 9);
  MonitorTestState a(4501);
  updateCounterAndDurationForMethod(a.s.get(), late, 5);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(methodRows().empty());
  checkAndIncrementAggrMethodDataArray(late);
  EXPECT_EQ(methodRows(),
            std::vector<std::string>{"61,3|5|9:Tier1>Server1>App1>late|1 0.100000 5.000000 5.000000 5 1"});
  updateCounterAndDurationForMethod(a.s.get(), late, 5);
  EXPECT_EQ(methodRows(),
            std::vector<std::string>{"61,3|5|9:Tier1>Server1>App1>late|2 0.100000 5.000000 5.000000 5 1"});
}

TEST_F(CallMonitorTest, ASecondStartKeepsBindingsAndClearsCounts) {
  methodPropProperties* db = backend("OrdersDB", 12);
  methodPropProperties* m = method("m", 9);
  method("mid", 128);
  EXPECT_EQ(app->QXMethodMonitor.aggMethodData.aggDataArraySize, 257);
  MonitorTestState a(5001);
  updateCounterAndDurationForBackend(a.s.get(), db, 4, 0);
  updateCounterAndDurationForMethod(a.s.get(), m, 4);
  ASSERT_EQ(backendRows().size(), 1u);
  ASSERT_EQ(methodRows().size(), 1u);
  resetMonitorCounters(a.s->tlMonitorDataModel);
  QXBackendMonitorInit();
  QXMethodMonitorInit();
  EXPECT_EQ(app->QXBackendMonitor.aggIPData.slots[12].mpp, db);
  EXPECT_EQ(app->QXMethodMonitor.aggMethodData.slots[9].mpp, m);
  EXPECT_EQ(app->QXMethodMonitor.aggMethodData.aggDataArraySize, 257);
  updateCounterAndDurationForBackend(a.s.get(), db, 4, 0);
  EXPECT_EQ(backendRows(), std::vector<std::string>{"75,3|5|12:Tier1>Server1>App1>OrdersDB|1 0.100000 4.000000 4 4 1 "
                                                    "0 0.0 0 0 1 0.0 0 0 1 0.000000 0 0 0 0 0 0"});
}

TEST_F(CallMonitorTest, NamesWithRecordSeparatorsAreEscaped) {
  // A backend name is shown decoded: an encoded newline must not end the row either.
  methodPropProperties* odd = backend("a&#010;b,c", 6);
  methodPropProperties* m = method("x", 7, "p\nq");
  MonitorTestState a(6001);
  updateCounterAndDurationForBackend(a.s.get(), odd, 1, 0);
  updateCounterAndDurationForMethod(a.s.get(), m, 1);
  std::vector<std::string> b = backendRows();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].substr(0, b[0].find('|', b[0].find(':'))), "75,3|5|6:Tier1>Server1>App1>a%Ab%2Cc");
  EXPECT_EQ(methodRows(),
            std::vector<std::string>{"61,3|5|7:Tier1>Server1>App1>p%Aq|1 0.100000 1.000000 1.000000 1 1"});
}

// A row whose name fills its room, written when the buffer is as full as a report leaves it:
// what was pending goes first and the row stays whole, with its newline.
TEST_F(CallMonitorTest, LongNamedRowsAfterAFullBufferAreNotCut) {
  ASNioInit();
  const std::string name(4000, ',');  // escaped to three times its length, up to the name's room
  methodPropProperties* db = backend(name.c_str(), 6);
  methodPropProperties* m = method("m", 7, name.c_str());
  MonitorTestState a(6101);
  updateCounterAndDurationForBackend(a.s.get(), db, 1, 0);
  updateCounterAndDurationForMethod(a.s.get(), m, 1);
  struct Case {
    char (*report)(char*, int*);
    const char* head;
    const char* tail;
  } cases[] = {{generateAndDumpBackendMonitoringRecord, "75,3|5|6:", " 0 0 0 0 0 0\n"},
               {generateAndDumpMethodMonitoringRecord, "61,3|5|7:", " 1 1\n"}};
  for (const Case& c : cases) {
    std::string handed;
    const std::string row = reportAfterFullBuffer(c.report, &handed);
    EXPECT_EQ(handed.size(), static_cast<size_t>(QX_REPORT_HAND_ON_LIMIT)) << c.head;
    EXPECT_EQ(handed.back(), '\n');
    EXPECT_EQ(row.rfind(c.head, 0), 0u) << row.substr(0, 40);
    EXPECT_GT(row.size(), static_cast<size_t>(QX_CALL_NAME_ROOM - 3));
    EXPECT_EQ(row.find('\n'), row.size() - 1) << c.head;
    EXPECT_EQ(row.substr(row.size() - std::strlen(c.tail)), c.tail);
  }
}

// The backend monitor's keywords and the vector separator: what each value leaves in its setting,
// starting from the monitor on, 32 backends and '>'.
TEST_F(CallMonitorTest, BackendMonitorKeywordsAndTheSeparator) {
  QXBackendMonitor_t& bm = app->QXBackendMonitor;
  struct Case {
    void (*parse)(const char*, const char*, int);
    const char* value;
    std::string expected;
  } cases[] = {
      {setBackendMonitorEnabled, "1", "1"},       {setBackendMonitorEnabled, "2", "1"},
      {setBackendMonitorEnabled, "0", "0"},       {setBackendMonitorEnabled, "", "0"},
      {setBackendMonitorEnabled, nullptr, "0"},   {setBackendMonitorEnabled, "-1", "0"},
      {setBackendMonitorEnabled, "abc", "0"},     {parseMaxIPCount, "64", "64"},
      {parseMaxIPCount, "1", "1"},                {parseMaxIPCount, "65536", "65536"},
      {parseMaxIPCount, "0", "32"},               {parseMaxIPCount, "abc", "32"},
      {parseMaxIPCount, "-3", "32"},              {parseMaxIPCount, "", "32"},
      {setQXVectorSeperator, "-", "-"},           {setQXVectorSeperator, "::x", ":"},
      {setQXVectorSeperator, "|", "|"},           {setQXVectorSeperator, "", ">"},
      {setQXVectorSeperator, nullptr, ">"},
  };
  for (const Case& c : cases) {
    bm.isBackendMonitorOn = 1;
    bm.maxIPCount = 32;
    app->QXSettings.qxVectorSeperator = '>';
    c.parse(c.value, "kw", 0);
    std::string got;
    if (c.parse == setBackendMonitorEnabled) got = std::to_string(bm.isBackendMonitorOn.load());
    if (c.parse == parseMaxIPCount) got = std::to_string(bm.maxIPCount);
    if (c.parse == setQXVectorSeperator) got = std::string(1, app->QXSettings.qxVectorSeperator.load());
    EXPECT_EQ(got, c.expected) << (c.value ? c.value : "(none)");
  }
  // The separator of the start command is the one the rows carry.
  app->QXSettings.qxVectorSeperator = '>';
  setQXVectorSeperator("-", "qxVectorSeparator", 0);
  createVectorPrefixBackend(&app->QXBackendMonitor);
  methodPropProperties* db = backend("OrdersDB", 12);
  MonitorTestState a(6201);
  updateCounterAndDurationForBackend(a.s.get(), db, 4, 0);
  std::vector<std::string> rows = backendRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rfind("75,3|5|12:Tier1-Server1-App1-OrdersDB|", 0), 0u) << rows[0];
}

// The method monitor's setting parsers: what each value leaves in its setting.
TEST_F(CallMonitorTest, MethodMonitorSettingParsers) {
  QXMethodMonitor_t& mm = app->QXMethodMonitor;
  struct Case {
    void (*parse)(const char*, const char*, int);
    const char* value;
    int expected;
  };
  auto on = [&] { return static_cast<int>(mm.isMethodMonitorOn.load()); };
  auto field = [&](void (*parse)(const char*, const char*, int)) -> int {
    if (parse == parseMethodMonitorKeyword) return on();
    if (parse == parseMaxMethodCount) return mm.maxMethodCount;
    if (parse == parseMethodMonitorErrorLevel) return mm.methodMonitorErrorLevel;
    if (parse == parseMethodMonitorTraceLevel) return mm.methodMonitorTraceLevel;
    return mm.doNotDisacrdAnyTransaction;
  };
  // Each case starts from the set-up values, the flag at '1'.
  const Case cases[] = {
      {parseMethodMonitorKeyword, "0", 0},       {parseMethodMonitorKeyword, "1", 1},
      {parseMethodMonitorKeyword, "7", 1},       {parseMethodMonitorKeyword, "-1", 0},
      {parseMethodMonitorKeyword, "abc", 0},     {parseMethodMonitorKeyword, nullptr, 0},
      {parseMaxMethodCount, "1", 1},             {parseMaxMethodCount, "500", 500},
      {parseMaxMethodCount, "0", 256},           {parseMaxMethodCount, "-4", 256},
      {parseMaxMethodCount, "abc", 256},         {parseMaxMethodCount, "", 256},
      {parseMethodMonitorErrorLevel, "0", 0},    {parseMethodMonitorErrorLevel, "3", 3},
      {parseMethodMonitorErrorLevel, "-1", 9},   {parseMethodMonitorTraceLevel, "-2", -2},
      {parseMethodMonitorTraceLevel, "4", 4},    {parseMethodMonitorTraceLevel, "x", 0},
      {parsemmDoNotDiscardVal, "1", '0'},        {parsemmDoNotDiscardVal, "5", '0'},
      {parsemmDoNotDiscardVal, "0", '1'},        {parsemmDoNotDiscardVal, "-1", '1'},
  };
  for (const Case& c : cases) {
    QXMethodMonitorInit();
    mm.methodMonitorErrorLevel = 9;
    mm.doNotDisacrdAnyTransaction = '1';
    c.parse(c.value, "kw", 0);
    EXPECT_EQ(field(c.parse), c.expected) << (c.value ? c.value : "(none)");
  }
  EXPECT_NE(tracing.agent.traceText().find("Previous value will be used"), std::string::npos);
  setMethodDoNotDiscard(1);
  EXPECT_EQ(mm.doNotDisacrdAnyTransaction, '1');
  // Only the switch takes part in counting.
  methodPropProperties* m = method("m", 9);
  MonitorTestState a(2101);
  setMethodMonitorOn(0);
  EXPECT_EQ(updateCounterAndDurationForMethod(a.s.get(), m, 3), 0);
  setMethodMonitorOn(1);
  setMaxMethodCount(1);
  EXPECT_EQ(updateCounterAndDurationForMethod(a.s.get(), m, 3), 1);
}

// Eight host threads count while the auto-sensor side folds: every call lands exactly once,
// in the rows and in the backend's digest.
TEST_F(CallMonitorTest, EightThreadsCountingWhileReportsFoldGiveExactSums) {
  app->TDigestPercentileIP.is_enabled = 1;
  methodPropProperties* db = backend("OrdersDB", 12);
  methodPropProperties* m = method("m", 9);
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::vector<std::unique_ptr<MonitorTestState>> states;
  for (int t = 0; t < kThreads; ++t) states.push_back(std::make_unique<MonitorTestState>(7000 + t));
  std::atomic<int> running{kThreads};
  long long backendCalls = 0, methodCalls = 0;
  auto sumOf = [](const std::vector<std::string>& rows) {
    long long sum = 0;
    for (const std::string& r : rows) {
      std::istringstream in(r.substr(r.find('|', r.find(':')) + 1));
      std::string field;
      std::vector<std::string> f;
      while (in >> field) f.push_back(field);
      sum += std::stoll(f[5]);  // count of the period
    }
    return sum;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        updateCounterAndDurationForBackend(states[t]->s.get(), db, i % 50, i % 7 == 0);
        updateCounterAndDurationForMethod(states[t]->s.get(), m, i % 30);
      }
      --running;
    });
  while (running.load() > 0) {
    backendCalls += sumOf(backendRows());
    methodCalls += sumOf(methodRows());
  }
  for (std::thread& th : threads) th.join();
  backendCalls += sumOf(backendRows());
  methodCalls += sumOf(methodRows());
  EXPECT_EQ(backendCalls, kThreads * kCalls);
  EXPECT_EQ(methodCalls, kThreads * kCalls);
  ASSERT_NE(app->QXBackendMonitor.aggIPData.slots[12].tdigest_key, nullptr);
  EXPECT_EQ(td_total_count(app->QXBackendMonitor.aggIPData.slots[12].tdigest_key), kThreads * kCalls);
}

}  // namespace
