// The collector's commands end to end on loopback: start, modify and stop of
// instrumentation, their replies, and what the data connection carries.
#include "Server.h"

#include <apr_portable.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "QXAutoSensorUsingStackTrace.h"
#include "QXDataDispatcher.h"
#include "QXMethodManager.h"
#include "qx_agent.h"
#include "qx_sdk.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::ConnKind;
using qxtest::kRecord99;

namespace {

using qxtest::kWait;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

std::vector<std::string> controlLines(CollectorRun& run) { return run.collector().lines(ConnKind::Control); }

bool dataThreadEnded() {
  return qxtest::waitFor([] { return !QXProxyInstance->QXBCISetting.data_thread_running.load(); });
}

int lastStatus = -1;
void noteStatus(int status) { lastStatus = status; }

}  // namespace

TEST(RunCommands, StartShipsTracedRequestsAndStopClosesTheRun) {
  CollectorRun run;
  test_status_func = noteStatus;
  ASSERT_TRUE(run.start());
  EXPECT_EQ(controlLines(run).back(), qxtest::kStartReply);
  EXPECT_EQ(lastStatus, 1);
  // The opening of the data connection, then the first heart-beat of the process.
  ASSERT_TRUE(run.waitForData(0, std::string(kRecord99) + "\n"));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(qxtest::tracedRequest());
  ASSERT_TRUE(run.stop());
  EXPECT_EQ(controlLines(run).back(), qxtest::kStopReply);
  EXPECT_EQ(lastStatus, 0);
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  EXPECT_TRUE(dataThreadEnded());
  test_status_func = nullptr;

  // Byte for byte: the request line and its empty line, record 99, then every record the pool took, in order.
  std::string bytes = run.dataBytes();
  std::string requestLine(QXProxyInstance->QXBCISetting.controlDataReqMessage);
  std::string opening = requestLine + "\n" + kRecord99;
  ASSERT_EQ(bytes.substr(0, opening.size()), opening);
  std::string rest = bytes.substr(opening.size());
  const std::string pool = joined(run.records().records());
  // Once the request's pseudo method has its id, the opening names it too, behind record 99: the pool may
  // carry the start's own announcement of it as well.
  if (rest != pool && rest.rfind(std::string("5,") + QX_DEFAULT_METHOD_NAME + ",", 0) == 0)
    rest.erase(0, rest.find('\n') + 1);
  EXPECT_EQ(rest, pool);
  qxtest::RegistrationLine req = qxtest::parseRegistration(requestLine);
  EXPECT_EQ(req.prefix, "qx_data_msg_req:");
  EXPECT_EQ(req.value("QXCollectorIP"), "127.0.0.1");
  EXPECT_EQ(req.value("QXCollectorPort"), std::to_string(run.collector().port()));
  EXPECT_EQ(req.value("appName"), "pool1");

  std::vector<std::string> numbers = qxtest::recordNumbers(bytes.substr(requestLine.size() + 1));
  ASSERT_GE(numbers.size(), 5u);
  EXPECT_EQ(numbers[0], "");  // the new-connection record begins with a newline
  EXPECT_EQ(numbers[1], "99");
  EXPECT_EQ(numbers[2], "");  // heart-beat
  EXPECT_EQ(numbers.back(), "10");
  std::vector<std::string> traced(numbers.begin() + 3, numbers.end() - 1);
  EXPECT_EQ(std::count(traced.begin(), traced.end(), "2"), 3);
  EXPECT_EQ(std::count(traced.begin(), traced.end(), "4"), 3);
  EXPECT_GE(std::count(traced.begin(), traced.end(), "5"), 1);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "10"), 1);
  // After the stop nothing is traced.
  EXPECT_FALSE(qxtest::tracedRequest());
}

TEST(RunCommands, ModifyIsRefusedOutsideARunAndAppliedDuringOne) {
  CollectorRun run;
  ASSERT_TRUE(run.modify("qxcHeartBeatThreshold=5000;"));
  EXPECT_EQ(controlLines(run).back(), qxtest::kModifyRefused);
  EXPECT_EQ(QXProxyInstance->QXSys.qxcHeartBeatThreshold, 90000);

  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("qxcHeartBeatThreshold=5000;"));
  EXPECT_EQ(controlLines(run).back(), qxtest::kModifyReply);
  EXPECT_EQ(QXProxyInstance->QXSys.qxcHeartBeatThreshold, 5000);
  EXPECT_EQ(QXProxyInstance->server.isRuntimeApplied, 1);

  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.modify("qxcHeartBeatThreshold=7000;"));
  EXPECT_EQ(controlLines(run).back(), qxtest::kModifyRefused);
  EXPECT_EQ(QXProxyInstance->QXSys.qxcHeartBeatThreshold, 5000);
}

TEST(RunCommands, StopWaitsItsMinutesAndTracesNothingMeanwhile) {
  qxStopMinuteMs = 150;
  CollectorRun run;
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;setthresholdTime=2;"));
  ASSERT_TRUE(qxtest::tracedRequest());
  std::size_t replies = run.collector().countLines(ConnKind::Control, qxtest::startsWith("qx_control_rep:"));
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.collector().sendStop());
  for (int i = 0; i < 100 && !QXProxyInstance->server.gettingstopInstrumenatation.load(); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(qxtest::tracedRequest());  // a stop is pending
  ASSERT_TRUE(run.collector().waitForLines(ConnKind::Control, qxtest::startsWith("qx_control_rep:"), replies + 1, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  EXPECT_EQ(controlLines(run).back(), qxtest::kStopReply);
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  EXPECT_EQ(run.dataBytes().substr(run.dataBytes().size() - 4), "10,\n");
}

struct StopCase {
  const char* name;
  const char* stop;
  bool ends;
};

class StopStatus : public testing::TestWithParam<StopCase> {};

TEST_P(StopStatus, DecidesWhetherTheRunEnds) {
  const StopCase& c = GetParam();
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  ASSERT_TRUE(run.stop(c.stop));
  EXPECT_EQ(controlLines(run).back(), qxtest::kStopReply);
  EXPECT_EQ(QXProxyInstance->server.testRunRunning.load(), c.ends ? 0 : 1);
  EXPECT_EQ(run.collector().waitForClosed(ConnKind::Data, 0, c.ends ? kWait : 300ms), c.ends);
  EXPECT_EQ(qxtest::tracedRequest(), !c.ends);
}

const StopCase kStopCases[] = {
    {"Stopped", "status=stopped;", false},
    {"NoStatusTakesTheLastOne", "", true},  // the start said running
    {"StoppingInCapitals", "status=STOPPING;", true},
};

INSTANTIATE_TEST_SUITE_P(Commands, StopStatus, testing::ValuesIn(kStopCases),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

struct EpochCase {
  const char* name;
  const char* fields;
  long long epoch;
  long long original;
};

class StartEpoch : public testing::TestWithParam<EpochCase> {};

TEST_P(StartEpoch, DifferenceOfTheStart) {
  const EpochCase& c = GetParam();
  CollectorRun run;
  QXProxyInstance->server.diffTimeFromQXC = 999;  // a start without TimeStampDiff forgets it
  ASSERT_TRUE(run.start(c.fields));
  EXPECT_EQ(QXProxyInstance->server.trvEpochDiffTime, c.epoch);
  EXPECT_EQ(QXProxyInstance->server.originalTrvEpochDiffTime, c.original);
}

const EpochCase kEpochCases[] = {
    {"BothGiven", "status=running;trvEpochDiff=1400000000;TimeStampDiff=250;", 1400000000LL * 1000 - 250,
     1400000000LL * 1000 - 250},
    {"ClockDifferenceOnly", "status=running;TimeStampDiff=250;", 0, 1388534400000LL - 250},
    {"Neither", "status=running;", 0, 1388534400000LL},
};

INSTANTIATE_TEST_SUITE_P(Commands, StartEpoch, testing::ValuesIn(kEpochCases),
                         [](const testing::TestParamInfo<EpochCase>& info) { return std::string(info.param.name); });

TEST(RunCommands, StartDuringARunKeepsItsSendersAndAppliesItsKeywords) {
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest());
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;enableBTMonitorError=2;"));
  EXPECT_EQ(controlLines(run).back(), qxtest::kStartReply);
  EXPECT_EQ(QXProxyInstance->QXBTMonitor.btMonitorErrorLevel, 2);
  ASSERT_TRUE(qxtest::tracedRequest("/shop/pay"));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 1, kWait));
  // The second start ended the first run: its records, record 10 last, on the first connection; the
  // same data thread serves the new run on a connection of its own, whose ids are the new run's.
  EXPECT_EQ(run.collector().connections(ConnKind::Data).size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) {
    std::vector<std::string> numbers = qxtest::recordNumbers(run.dataBytes(c));
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "10"), 1) << c;
    EXPECT_EQ(numbers.back(), "10") << c;
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "4"), 1) << c;
  }
  // The second start's keywords took effect: its request was captured as well.
  EXPECT_EQ(run.dataBytes(0).find(",/shop/pay\n"), std::string::npos);
  EXPECT_NE(run.dataBytes(1).find(",/shop/pay\n"), std::string::npos);
}

TEST(RunCommands, NextRunDeliversOnANewDataConnection) {
  CollectorRun run;
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.waitForData(i, kRecord99));
    ASSERT_TRUE(qxtest::tracedRequest());
    ASSERT_TRUE(run.stop());
    ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, i, kWait));
    std::vector<std::string> numbers = qxtest::recordNumbers(run.dataBytes(i));
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "4"), 1) << i;
    EXPECT_EQ(numbers.back(), "10") << i;
  }
}

TEST(RunCommands, RequestsThisAgentDoesNotServeGetTheirOwedReplies) {
  CollectorRun run;
  struct Case {
    const char* line;
    const char* reply;  // null: no reply is owed
  } cases[] = {
      {"qx_meta_data_req:action=send_meta_data;5_1\n",
       "qx_meta_data_rep:action=send_meta_data;result=Error :<No test running.>"},
      {"qx_meta_data_req:action=get_thread_dump;\n", "qx_meta_data_rep:action=get_thread_dump;result=Error"},
      {"qx_meta_data_req:action=get_thread_dump;CompressMode=1;\n",
       "qx_meta_data_rep:action=get_thread_dump;result=Error:<Unable to take threaddump please check in bci error "
       "log.>"},
      {"QexalonMessage 2.0;MsgName=1;\n", nullptr},
      {"qx_control_req:action=start_instrumentationX;status=running;\n", qxtest::kStartReply},
  };
  // A line owed nothing is followed by one with a known reply: once that reply is in, the first
  // line has been served, and the reply must be the only new line.
  const char* probe = "qx_meta_data_req:action=get_thread_dump;\n";
  const auto probeReply = qxtest::startsWith("qx_meta_data_rep:action=get_thread_dump;result=Error");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::size_t before = run.collector().lines(ConnKind::Control).size();
    if (c.reply) {
      ASSERT_TRUE(run.collector().sendControl(c.line));
      ASSERT_TRUE(run.collector().waitForLines(ConnKind::Control, qxtest::startsWith(c.reply), 1, kWait));
      EXPECT_EQ(controlLines(run).back(), c.reply);
    } else {
      std::size_t probes = run.collector().countLines(ConnKind::Control, probeReply);
      ASSERT_TRUE(run.collector().sendControl(std::string(c.line) + probe));
      ASSERT_TRUE(run.collector().waitForLines(ConnKind::Control, probeReply, probes + 1, kWait));
      EXPECT_EQ(run.collector().lines(ConnKind::Control).size(), before + 1);
    }
  }
  // During a run the meta-data request completes.
  ASSERT_TRUE(run.collector().sendControl("qx_meta_data_req:action=send_meta_data;5_1\n"));
  EXPECT_TRUE(run.collector().waitForLines(ConnKind::Control, qxtest::startsWith("qx_meta_data_rep:status=complete;"),
                                           1, kWait));
}

// The collector keeps what "5,<name>,<id>" told it: after the control
// connection is made again, no id names another method.
TEST(MethodIds, NoIdNamesTwoMethodsAcrossAReconnect) {
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest("/before"));
  // The first run's ids reached the collector (what the pool still holds when it goes is the ended run's).
  ASSERT_TRUE(run.collector().waitForLine(ConnKind::Data, qxtest::contains("/before"), kWait));
  run.collector().kill();
  ASSERT_TRUE(dataThreadEnded());
  run.collector().restart();
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Control, 2, kWait));
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(1, kRecord99));
  qxBTHandle h = qx_bt_begin("/after", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  for (const char* m : {"addedAfterTheReconnect", "andASecond", "andAThird"}) {
    qx_method_entry(h, m);
    qx_method_exit(h, m, nullptr);
  }
  qx_bt_end(h, 200, 0, nullptr);
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 1, kWait));

  std::map<std::string, std::string> nameOfId;
  bool newMethodSeen = false;
  for (const std::string& line : run.collector().lines(ConnKind::Data)) {
    if (line.rfind("5,", 0) != 0) continue;
    std::string name = line.substr(2, line.rfind(',') - 2);
    std::string id = line.substr(line.rfind(',') + 1);
    newMethodSeen |= name == "addedAfterTheReconnect";
    auto [it, added] = nameOfId.emplace(id, name);
    EXPECT_EQ(it->second, name) << "id " << id;
  }
  EXPECT_TRUE(newMethodSeen);
  EXPECT_GE(nameOfId.size(), 6u);
}

namespace {

// Host threads with the sender threads' stack size, held until released.
struct HeldHostThreads {
  std::atomic<bool> release{false};
  std::vector<pthread_t> threads;
  static void* hold(void* self) {
    while (!static_cast<HeldHostThreads*>(self)->release.load()) std::this_thread::sleep_for(1ms);
    return nullptr;
  }
  // Makes host threads until one takes over the descriptor `old` (at most `limit`); true when one did.
  bool makeUntilOneReuses(pthread_t old, int limit) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, static_cast<size_t>(QXProxyInstance->QXBCISetting.stackSize) * 1024);
    bool reused = false;
    for (int i = 0; i < limit && !reused; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, hold, this) != 0) break;
      threads.push_back(t);
      reused = pthread_equal(t, old) != 0;
      if (!reused) std::this_thread::sleep_for(2ms);  // the ended thread's stack reaches the cache when it has exited
    }
    pthread_attr_destroy(&attr);
    return reused;
  }
};

}  // namespace

// The auto-sensor thread is detached: once it has ended, its descriptor and
// stack may serve a host thread, and the next start must not wait for that thread.
TEST(RunCommands, AStartAfterAnEndedSenderWaitsForNoHostThread) {
  qxASTickMs = 20;
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::AutoSensor, 1, kWait));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(qxtest::waitFor([] { return QXProxyInstance->QXBCISetting.autoSensor_thread_running.load() == 0; }));
  apr_os_thread_t* ended = nullptr;
  ASSERT_EQ(apr_os_thread_get(&ended, QXProxyInstance->autoSensor_thread_id), APR_SUCCESS);
  HeldHostThreads hosts;
  bool reused = hosts.makeUntilOneReuses(*ended, 50);
  // Should the start wait for a host thread, the hosts are let go after a while: the test fails instead of hanging.
  std::thread watchdog([&] {
    qxtest::waitFor([&] { return hosts.release.load(); }, kWait);
    hosts.release = true;
  });
  bool answered = run.start();
  bool answeredWhileHeld = answered && !hosts.release.load();
  hosts.release = true;
  watchdog.join();
  EXPECT_TRUE(answeredWhileHeld) << (reused ? "a host thread held the ended sender's descriptor" : "");
  for (pthread_t t : hosts.threads) EXPECT_EQ(pthread_join(t, nullptr), 0);  // joined by its host alone, once
  EXPECT_TRUE(run.stop());
}
