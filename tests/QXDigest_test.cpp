// Percentile digests of BTs and backends: the keywords, feeding one value per
// transaction or backend call, the sets of records 96 and 121 and their schedule.
#include "QXDigest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "NIODataDispatcher.h"
#include "QXCDigest.h"
#include "QXMethodManager.h"
#include "QXReportBuffer.h"
#include "QXTDigest.h"
#include "backend/QXBackendMonitor.h"
#include "base/libkycore/tdigest/tdigest.h"
#include "bt/QXBTManager.h"
#include "bt/QXBTMonitor.h"
#include "cdigest/pqlb_cdigest.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_utiles.h"
#include "qxcore.h"
#include "support/agent_fixture.h"
#include "support/auto_sensor.h"
#include "support/digest_records.h"
#include "support/monitor_state.h"
#include "support/tracing_fixture.h"

using namespace qxtest;

namespace {

struct DigestTest : ::testing::Test {
  TracingAgent tracing;
  QXProxyInstance_t* app = qxCurrentInstance();
  QXDigestSettings_t& bt = app->TDigestPercentileBT;

  void SetUp() override {
    setMonitorIdentity("T1", "S1", "A1", 3, 4, 5);
    app->QXSettings.qxVectorSeperator = '>';
    createVectorPrefix(&app->QXBTMonitor);
    ASNioInit();
    app->server.testRunRunning = 0;
  }

  void keyword(const char* value) { setDigestPercentileBT(value, "tDigestPercentileBT", 128); }

  // Counts transactions of the BT on a state of its own, then folds them as a monitor report does.
  void transactions(BTObject* b, const std::vector<long long>& durations, long long threadId = 7001) {
    MonitorTestState state(threadId);
    for (long long d : durations) state.end(b, QX_CATEGORY_NORMAL, d);
    fold();
  }
  void fold() {
    std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
    int len = 0;
    generateAndDumpBTMonitoringRecord(buf.data(), &len);
  }
  std::vector<DigestRecord> fullSet() {
    std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
    int len = 0;
    if (bt.is_enabled.load() == 1) generateAndDumpTDigestDataForBT(buf.data(), &len);
    if (bt.is_enabled.load() == 2) generateAndDumpCDigestDataForBT(buf.data(), &len);
    return digestRecords(std::string(buf.data(), static_cast<size_t>(len)));
  }
  long long recordNow() const { return my_gettimeofday() - app->server.trvEpochDiffTime.load(); }
};

std::string settingsOf(const QXDigestSettings_t& d) {
  return std::to_string(d.is_enabled.load()) + "/" + std::to_string(d.aggregate_time.load()) + "/" +
         std::to_string(d.serialization.load()) + "/" + std::to_string(1.0 / d.delta.load()) + "/" +
         std::to_string(d.k.load()) + "/" + std::to_string(d.group_id.load()) + "/" + std::to_string(d.graph_id.load());
}

TEST_F(DigestTest, KeywordFields) {
  const std::string defaults = "0/300000/2/100.000000/100/793/1";
  struct Case {
    const char* value;
    std::string settings;
    bool refused = false;
  } cases[] = {
      {"1", "1/300000/2/100.000000/100/793/1"},
      {"2%2015", "2/900000/2/100.000000/100/793/1"},
      {"1%203h", "1/10800000/2/100.000000/100/793/1"},
      {"2%2010%202%20100%20100%20793%201", "2/600000/2/100.000000/100/793/1"},
      {"1%202%201%2050%2010%205%206%207", "1/120000/1/50.000000/10/5/6"},  // eight fields: seven stored
      {"0%2010%201", defaults},
      {"", defaults},
      {"no", defaults},
      {"3", "3/300000/2/100.000000/100/793/1"},
      {"1%200", "1/300000/2/100.000000/100/793/1", true},
      {"1%20-3h", "1/300000/2/100.000000/100/793/1", true},
      {"1%2010%201%200", "1/600000/1/100.000000/100/793/1", true},
      {"1%2010%201%20-5%2050", "1/600000/1/100.000000/50/793/1", true},
      {"1%2010%201%20nan", "1/600000/1/100.000000/100/793/1", true},
      {"1%2010%201%20200%200", "1/600000/1/200.000000/100/793/1", true},
      {"1%2010%201%202000%20100", "1/600000/1/100.000000/100/793/1", true},  // 200,000 slots' worth
      {"1%2010%201%202.5%2040000", "1/600000/1/2.500000/40000/793/1"},       // 100,000 exactly
  };
  for (const Case& c : cases) {
    QXDigestPercentileInit();
    keyword(c.value);
    EXPECT_EQ(settingsOf(bt), c.settings) << c.value;
    EXPECT_EQ(settingsOf(app->TDigestPercentileIP), "0/300000/2/100.000000/100/794/1") << c.value;
  }
  const std::string trace = tracing.agent.traceText();
  EXPECT_NE(trace.find("keyword value is 0. Hence returning."), std::string::npos);
  EXPECT_NE(trace.find("(compression times K above 100000). Previous value will be used"), std::string::npos);
  EXPECT_NE(trace.find("(K not above 0). Previous value will be used"), std::string::npos);
  EXPECT_NE(trace.find("(aggregation time not above 0). Previous value will be used"), std::string::npos);

  tdigest_main();
  EXPECT_NE(tracing.agent.traceText().find("TDigestPercentileIP: is_enabled:0, aggregate_time:300000,  "
                                           "serialization:2, delta:0.010000, k:100, group_id:794 and graph_id:1"),
            std::string::npos);
}

TEST_F(DigestTest, CompactTablesAreSetUpOnce) {
  enableCdigest = 0;  // as in a process where no keyword has asked for compact digests yet
  app->QXSys.controlTraceLevel = 1;
  setDigestPercentileBT("2", "tDigestPercentileBT", 128);
  setDigestPercentileIP("2", "tDigestPercentileIP", 129);
  EXPECT_EQ(enableCdigest.load(), 1);
  const std::string trace = tracing.agent.traceText();
  EXPECT_NE(trace.find("Going to call cDigest_Init function in BT case"), std::string::npos);
  EXPECT_EQ(trace.find("Going to call cDigest_Init function in IP case"), std::string::npos);
}

// Each transaction is one value: the digest counts what the monitor rows count,
// also past the per-record buffer and over several states and folds.
TEST_F(DigestTest, EveryTransactionIsOneValue) {
  for (int mode : {1, 2}) {
    QXDigestPercentileInit();
    keyword(mode == 1 ? "1" : "2");
    BTObject* login = updateBTObject("/login");
    std::vector<long long> durations;
    for (int i = 0; i < 100; ++i) durations.push_back(i);  // 0 included: it is a transaction too
    transactions(login, durations, 7001);
    transactions(login, durations, 7002);
    transactions(login, {1000}, 7001);
    std::vector<DigestRecord> set = fullSet();
    ASSERT_EQ(set.size(), 2u) << mode;
    EXPECT_EQ(set[0].name, "/login");
    EXPECT_EQ(set[1].name, "AllTransactions");
    for (const DigestRecord& r : set) {
      EXPECT_EQ(digestCount(r), 201) << r.header;
      EXPECT_TRUE(r.closed);
    }
    EXPECT_NEAR(digestQuantile(set[1], 0.5), 50, 2) << mode;
  }
}

TEST_F(DigestTest, TDigestSetOrderReleaseAndBytes) {
  keyword("1%2010%201");
  qxFixedClockMs = kTraceEpochMs + 1234567;
  app->server.trvEpochDiffTime = kTraceEpochMs;
  BTObject* a = updateBTObject("Login");
  BTObject* b = updateBTObject("Cart");
  transactions(b, {5, 7});
  transactions(a, {120});
  std::vector<DigestRecord> set = fullSet();
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[0].header, "96,3|5|793|1:T1>S1>A1>Login,1234567,28");
  EXPECT_EQ(set[1].header.substr(0, set[1].header.rfind(',')), "96,3|5|793|1:T1>S1>A1>Cart,1234567");
  EXPECT_EQ(set[2].name, "AllTransactions");
  EXPECT_EQ(digestCount(set[2]), 3);

  td_histogram_t* expected = td_new(0.01, 100);
  td_add(expected, 120, 1);
  char* bytes = nullptr;
  int cap = 0, len = 0;
  td_serialize(expected, 1, &bytes, &cap, &len);
  EXPECT_EQ(set[0].payload, std::string(bytes, static_cast<size_t>(len)));
  std::free(bytes);
  td_free(expected);

  EXPECT_EQ(app->QXBTMonitor.aggBTDataArr[a->bt_id].tdigest_key, nullptr) << "released after its record";
  EXPECT_TRUE(fullSet().empty()) << "no new values: no records, not even the overall one";
  qxFixedClockMs = 0;
}

TEST_F(DigestTest, CDigestRecordsCarryTheBTIdAndStayAfterAnEmptyPeriod) {
  keyword("2");
  qxFixedClockMs = kTraceEpochMs + 1234567;
  app->server.trvEpochDiffTime = kTraceEpochMs;
  BTObject* login = updateBTObject("Login");
  // Ten values in bucket 10: the word's low byte and the bucket count are both the byte 10.
  transactions(login, std::vector<long long>(10, 10));
  std::vector<DigestRecord> set = fullSet();
  ASSERT_EQ(set.size(), 2u);
  const std::string id = std::to_string(login->bt_id);
  EXPECT_EQ(set[0].header, "121,3|5|793|1|" + id + ":T1>S1>A1>Login||1234567,49");
  EXPECT_EQ(set[1].header, "121,3|5|793|1|0:T1>S1>A1>AllTransactions||1234567,49");
  EXPECT_EQ(set[0].payload[0], '\n');
  EXPECT_EQ(set[0].payload[48], '\n');
  EXPECT_EQ(set[0].payload, set[1].payload);

  std::vector<DigestRecord> idle = fullSet();
  ASSERT_EQ(idle.size(), 2u) << "a BT that had values keeps its record, with an empty digest";
  EXPECT_EQ(idle[0].payload.size(), 48u);
  EXPECT_EQ(digestCount(idle[0]), 0);
  qxFixedClockMs = 0;
}

// A rule-file re-read configures every BT again with its id and object: the period's values stay.
// Another BT bound to the id does not inherit them.
TEST_F(DigestTest, BindingASlotReleasesTheDigestsOfAnotherBTOnly) {
  keyword("1");
  BTObject* login = updateBTObject("/login");
  transactions(login, {3, 4});
  QXBTMonitorDataCounters& slot = app->QXBTMonitor.aggBTDataArr[login->bt_id];
  ASSERT_NE(slot.tdigest_key, nullptr);
  {
    QXMutexGuard holding(app->manager.bt_obj_map_lock);
    ASSERT_EQ(find_bt_obj_in_config_map("/login", login->bt_id, 0, 0, 0, 0), login);
  }
  ASSERT_NE(slot.tdigest_key, nullptr);
  EXPECT_EQ(slot.tdigestDataExist, 1);
  transactions(login, {5});
  std::vector<DigestRecord> set = fullSet();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(digestCount(set[0]), 3) << "the values before the re-read are in the set";

  transactions(login, {6});
  BTObject* other = nullptr;
  {
    QXMutexGuard holding(app->manager.bt_obj_map_lock);
    other = find_bt_obj_in_config_map("/checkout", login->bt_id, 0, 0, 0, 0);
  }
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other, login);
  EXPECT_EQ(slot.tlBTObj, other);
  EXPECT_EQ(slot.tdigest_key, nullptr);
  EXPECT_EQ(slot.tdigestDataExist, 0);
}

TEST_F(DigestTest, PartialSetOnlyInARunAndRestartsThePeriod) {
  BTObject* login = updateBTObject("/login");
  keyword("1");
  transactions(login, {8, 9});
  startDigestPeriods(recordNow() - 1000);
  const long long before = bt.nextLogTime.load();
  keyword("1%201");
  EXPECT_EQ(bt.nextLogTime.load(), before) << "no run, no partial set";
  EXPECT_TRUE(digestRecords(pendingASPoolBytes()).empty());

  app->server.testRunRunning = 1;
  keyword("1%201");
  std::vector<DigestRecord> sent = digestRecords(pendingASPoolBytes());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(digestCount(sent[0]), 2);
  EXPECT_EQ(bt.nextLogTime.load(), recordNow() + 60000) << "the next full set falls one whole period later";
  keyword("1%201%201%20100%20100%20793%201%209");  // eight fields: no partial set
  EXPECT_EQ(digestRecords(pendingASPoolBytes()).size(), 2u);
}

TEST_F(DigestTest, ScheduleSkipsMissedPeriods) {
  BTObject* login = updateBTObject("/login");
  for (const char* mode : {"1%201", "3%201"}) {
    keyword(mode);
    transactions(login, {8});
    const long long t0 = recordNow();
    startDigestPeriods(t0);
    ASSERT_EQ(bt.nextLogTime.load(), t0 + 60000);
    const size_t before = digestRecords(pendingASPoolBytes()).size();
    writeDueDigestSets(t0 + 59999);
    EXPECT_EQ(digestRecords(pendingASPoolBytes()).size(), before);
    writeDueDigestSets(t0 + 60000);
    EXPECT_EQ(bt.nextLogTime.load(), t0 + 120000);
    writeDueDigestSets(t0 + 330000);
    EXPECT_EQ(bt.nextLogTime.load(), t0 + 360000) << mode;
    EXPECT_EQ(digestRecords(pendingASPoolBytes()).size(), mode[0] == '1' ? before + 2 : before) << mode;
  }
}

TEST_F(DigestTest, RecordsAreNeverCut) {
  std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
  int len = 65000;
  std::fill(buf.begin(), buf.begin() + len, 'x');
  buf[static_cast<size_t>(len) - 1] = '\n';
  std::string payload(1000, '\n');
  appendWholeRecord(buf.data(), &len, "96,h,1000\n", payload.data(), 1000);
  EXPECT_EQ(len, 10 + 1000 + 1) << "handed over first, then written whole";
  std::string large(70000, 'p');
  appendWholeRecord(buf.data(), &len, "96,big,70000\n", large.data(), 70000);
  EXPECT_EQ(len, 0);
  std::vector<DigestRecord> pool = digestRecords(pendingASPoolBytes());
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool[0].payload.size(), 1000u);
  EXPECT_EQ(pool[1].payload, large);
  EXPECT_TRUE(pool[1].closed);
}

// ---- Backends ----

struct BackendDigestTest : DigestTest {
  QXDigestSettings_t& ip = app->TDigestPercentileIP;
  std::vector<methodPropProperties*> records;

  void SetUp() override {
    DigestTest::SetUp();
    app->QXSettings.qxMonitorIntervalInSecs = 10;
    createVectorPrefixBackend(&app->QXBackendMonitor);
  }
  void TearDown() override {
    for (methodPropProperties* r : records) qxFreeMethodRecord(r);
  }

  void ipKeyword(const char* value) { setDigestPercentileIP(value, "tDigestPercentileIP", 129); }
  methodPropProperties* unbound(const char* name, int id) {
    methodPropProperties* r = qxNewMethodRecord(name);
    r->methodId = id;
    records.push_back(r);
    return r;
  }
  methodPropProperties* backend(const char* name, int id) {
    methodPropProperties* r = unbound(name, id);
    checkAndIncrementAggrBackendDataArray(r);
    return r;
  }
  QXCallCounters& slotOf(int id) { return app->QXBackendMonitor.aggIPData.slots[id]; }

  // Counts calls of the backend on a state of its own, then folds them as a monitor report does;
  // returns the period count of the backend's rows.
  long long calls(methodPropProperties* b, const std::vector<long long>& durations, long long threadId = 8001) {
    MonitorTestState state(threadId);
    for (long long d : durations) updateCounterAndDurationForBackend(state.s.get(), b, d, 0);
    return foldBackends();
  }
  long long foldBackends() {
    std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
    int len = 0;
    generateAndDumpBackendMonitoringRecord(buf.data(), &len);
    long long sum = 0;
    std::istringstream in(std::string(buf.data(), static_cast<size_t>(len)));
    for (std::string row; std::getline(in, row);) {
      std::istringstream fields(row.substr(row.find('|', row.find(':')) + 1));
      std::vector<std::string> f;
      for (std::string v; fields >> v;) f.push_back(v);
      sum += std::stoll(f.at(5));
    }
    return sum;
  }
  std::vector<DigestRecord> ipSet() {
    std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
    int len = 0;
    if (ip.is_enabled.load() == 1) generateAndDumpTDigestDataForIP(buf.data(), &len);
    if (ip.is_enabled.load() == 2) generateAndDumpCDigestDataForIP(buf.data(), &len);
    return digestRecords(std::string(buf.data(), static_cast<size_t>(len)));
  }
};

// Each call is one value, past the per-record buffer and over several states and folds:
// a backend's digest counts what its rows 75 count, and no record stands for all backends.
TEST_F(BackendDigestTest, EveryBackendCallIsOneValue) {
  for (int mode : {1, 2}) {
    QXDigestPercentileInit();
    ipKeyword(mode == 1 ? "1" : "2");
    methodPropProperties* orders = backend("OrdersDB", 12);
    methodPropProperties* pay = backend("PayHTTP", 13);
    std::vector<long long> durations;
    for (int i = 0; i < 100; ++i) durations.push_back(i);  // 0 included: it is a call too
    long long rows = calls(orders, durations, 8001);
    rows += calls(orders, durations, 8002);
    rows += calls(orders, {1000}, 8001);
    calls(pay, {40, 60});
    EXPECT_EQ(rows, 201);
    std::vector<DigestRecord> set = ipSet();
    ASSERT_EQ(set.size(), 2u) << mode;
    EXPECT_EQ(set[0].name, "OrdersDB");
    EXPECT_EQ(set[1].name, "PayHTTP");
    EXPECT_EQ(digestCount(set[0]), rows) << mode;
    EXPECT_EQ(digestCount(set[1]), 2) << mode;
    EXPECT_TRUE(set[0].closed && set[1].closed);
    EXPECT_NEAR(digestQuantile(set[0], 0.5), 50, 2) << mode;
    EXPECT_TRUE(fullSet().empty()) << "backend values never reach the BT digests";
  }
}

TEST_F(BackendDigestTest, NothingIsFedWhileTheKindIsOff) {
  methodPropProperties* orders = backend("OrdersDB", 12);
  ipKeyword("3");
  EXPECT_EQ(calls(orders, {5, 6}), 2);
  EXPECT_EQ(slotOf(12).tdigest_key, nullptr);
  EXPECT_EQ(slotOf(12).cdigest_key, nullptr);
  keyword("1");  // the BT kind on feeds no backend digest
  calls(orders, {5});
  EXPECT_EQ(slotOf(12).tdigest_key, nullptr);
}

TEST_F(BackendDigestTest, TDigestRecordBytesAndRelease) {
  ipKeyword("1%2010%201");
  qxFixedClockMs = kTraceEpochMs + 1234567;
  app->server.trvEpochDiffTime = kTraceEpochMs;
  methodPropProperties* orders = backend("OrdersDB", 12);
  methodPropProperties* http = backend("HTTP_pay&#46;example", 14);
  http->type = 1;
  http->mon_methodName = strdup("HTTP_pay.example");
  calls(orders, {120});
  calls(http, {30});
  std::vector<DigestRecord> set = ipSet();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].header, "96,3|5|794|1:T1>S1>A1>OrdersDB,1234567,28");
  EXPECT_EQ(set[1].header, "96,3|5|794|1:T1>S1>A1>HTTP_pay.example,1234567,28") << "an HTTP backend's own name";

  td_histogram_t* expected = td_new(0.01, 100);
  td_add(expected, 120, 1);
  char* bytes = nullptr;
  int cap = 0, len = 0;
  td_serialize(expected, 1, &bytes, &cap, &len);
  EXPECT_EQ(set[0].payload, std::string(bytes, static_cast<size_t>(len)));
  std::free(bytes);
  td_free(expected);

  EXPECT_EQ(slotOf(12).tdigest_key, nullptr) << "released after its record";
  EXPECT_EQ(slotOf(12).tdigestDataExist, 0);
  EXPECT_TRUE(ipSet().empty()) << "no new values: no records";
  qxFixedClockMs = 0;
}

TEST_F(BackendDigestTest, CDigestRecordBytesAndResetAfterEachSet) {
  ipKeyword("2");
  qxFixedClockMs = kTraceEpochMs + 1234567;
  app->server.trvEpochDiffTime = kTraceEpochMs;
  methodPropProperties* orders = backend("OrdersDB", 12);
  // Ten values in bucket 10: the word's low byte and the bucket count are both the byte 10.
  calls(orders, std::vector<long long>(10, 10));
  std::vector<DigestRecord> set = ipSet();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].header, "121,3|5|794|1|12:T1>S1>A1>OrdersDB||1234567,49");
  EXPECT_EQ(set[0].payload[0], '\n');
  EXPECT_EQ(set[0].payload[48], '\n');
  EXPECT_EQ(digestCount(set[0]), 10);

  calls(orders, {70, 80});
  set = ipSet();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(digestCount(set[0]), 2) << "each record covers its own period";
  std::vector<DigestRecord> idle = ipSet();
  ASSERT_EQ(idle.size(), 1u) << "a backend that had values keeps its record, with an empty digest";
  EXPECT_EQ(idle[0].payload.size(), 48u);
  EXPECT_EQ(digestCount(idle[0]), 0);
  qxFixedClockMs = 0;
}

TEST_F(BackendDigestTest, SlotsWithoutABackendKeepTheirDigestsAndANewBindingReleasesThem) {
  ipKeyword("1");
  methodPropProperties* far = unbound("FarDB", 40);
  methodPropProperties* orders = backend("OrdersDB", 12);
  calls(far, {5});  // counted before its binding: the slot keeps what it was fed
  calls(orders, {6});
  ASSERT_NE(slotOf(40).tdigest_key, nullptr);
  std::vector<DigestRecord> set = ipSet();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].name, "OrdersDB");
  EXPECT_NE(slotOf(40).tdigest_key, nullptr);

  checkAndIncrementAggrBackendDataArray(far);  // the same backend's values stay
  EXPECT_NE(slotOf(40).tdigest_key, nullptr);
  checkAndIncrementAggrBackendDataArray(far);
  EXPECT_NE(slotOf(40).tdigest_key, nullptr) << "binding the same record again keeps them";
  checkAndIncrementAggrBackendDataArray(unbound("OtherDB", 40));
  EXPECT_EQ(slotOf(40).tdigest_key, nullptr) << "another backend's binding releases them";
  EXPECT_EQ(slotOf(40).tdigestDataExist, 0);
}

TEST_F(BackendDigestTest, PartialSetOfBackendsInARun) {
  methodPropProperties* orders = backend("OrdersDB", 12);
  BTObject* login = updateBTObject("/login");
  ipKeyword("1");
  keyword("1");
  calls(orders, {8, 9});
  transactions(login, {3});
  app->server.testRunRunning = 1;
  ipKeyword("1%201");
  std::vector<DigestRecord> sent = digestRecords(pendingASPoolBytes());
  ASSERT_EQ(sent.size(), 1u) << "only the backend set";
  EXPECT_EQ(sent[0].name, "OrdersDB");
  EXPECT_EQ(digestCount(sent[0]), 2);
  EXPECT_EQ(ip.nextLogTime.load(), recordNow() + 60000);
  EXPECT_EQ(ip.aggregate_time.load(), 60000);
  ipKeyword("2");
  EXPECT_EQ(digestRecords(pendingASPoolBytes()).size(), 1u) << "no compact digest yet: nothing to write";
}

// Sets due at the same tick: backends first, then the BTs, then all transactions.
TEST_F(BackendDigestTest, DueSetsWriteBackendsFirst) {
  for (const char* mode : {"1", "2"}) {
    ipKeyword(mode);
    keyword(mode);
    methodPropProperties* orders = backend("OrdersDB", 12);
    BTObject* login = updateBTObject("/login");
    transactions(login, {3});
    calls(orders, {4});
    const long long t0 = recordNow();
    startDigestPeriods(t0);
    const size_t before = digestRecords(pendingASPoolBytes()).size();
    writeDueDigestSets(t0 + 300000);
    std::vector<DigestRecord> sent = digestRecords(pendingASPoolBytes());
    ASSERT_EQ(sent.size(), before + 3) << mode;
    EXPECT_EQ(sent[before].name, "OrdersDB");
    EXPECT_EQ(sent[before].header.rfind(mode[0] == '1' ? "96,3|5|794|" : "121,3|5|794|", 0), 0u);
    EXPECT_EQ(sent[before + 1].name, "/login");
    EXPECT_EQ(sent[before + 2].name, "AllTransactions");
    EXPECT_EQ(ip.nextLogTime.load(), t0 + 600000);
  }
}

}  // namespace
