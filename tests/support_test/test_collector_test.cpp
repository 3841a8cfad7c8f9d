// The test collector, driven by plain client sockets that play the agent.
#include "support/test_collector.h"
#include "support/wait_bound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using qxtest::ConnKind;
using qxtest::PeerStream;
using qxtest::TestCollector;

namespace {

constexpr const char* kControlLine =
    "qx_ctrl_msg_req:appName=app;qxAppServerHost=host;tierName=tier;pid=42;requestType=1;tags={};attributes=;"
    "protoVer=0; \n";
constexpr const char* kDataLine = "qx_data_msg_req:appName=app;appID=1;testIdx=7;pid=42;agentName=a\n";
constexpr const char* kAutoSensorLine = "auto_sensor_thread_hotspot_data_req:appName=app;appID=1;testIdx=7;pid=42;agentName=a\n";

// Reads from the stream until `count` bytes have come or `quiet` passed without any.
std::string readBytes(PeerStream& s, std::size_t count, std::chrono::milliseconds quiet = qxtest::kWait) {
  std::string got;
  char buf[4096];
  while (got.size() < count) {
    long n = s.receive(buf, sizeof buf, quiet);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::unique_ptr<PeerStream> registered(const TestCollector& qxc, const std::string& line) {
  auto agent = qxtest::connectTcp(qxc.port());
  EXPECT_NE(agent, nullptr);
  if (agent) agent->send(line);
  return agent;
}

std::string defaultReply(const TestCollector& qxc) {
  return "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;supportedProtocols=TCP:" + std::to_string(qxc.port()) + ";\n";
}

}  // namespace

TEST(TestCollector, AnswersTheControlRegistrationAndRecordsIt) {
  TestCollector qxc;
  auto agent = registered(qxc, kControlLine);
  std::string reply = defaultReply(qxc);
  EXPECT_EQ(readBytes(*agent, reply.size()), reply);
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, qxtest::kWait));
  EXPECT_EQ(qxc.bytes(ConnKind::Control), kControlLine);
  ASSERT_EQ(qxc.lines(ConnKind::Control).size(), 1u);
  EXPECT_EQ(qxc.lines(ConnKind::Control)[0] + "\n", kControlLine);
  EXPECT_EQ(qxc.connectionCount(ConnKind::Data), 0u);
}

TEST(TestCollector, TellsConnectionsApartByTheirFirstLine) {
  struct Case {
    const char* name;
    std::string sent;
    ConnKind kind;
    bool replied;
  };
  const Case cases[] = {
      {"data, with its empty line", std::string(kDataLine) + "\n", ConnKind::Data, false},
      {"auto-sensor", kAutoSensorLine, ConnKind::AutoSensor, false},
      {"SaaS control", "trv_saas_auth_agent_msg_req:appName=app;projectKey=k; \n", ConnKind::Control, true},
      {"foreign line", "GET / HTTP/1.1\n", ConnKind::Unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCollector qxc("reply\n");
    auto agent = registered(qxc, c.sent);
    EXPECT_EQ(readBytes(*agent, 6, c.replied ? qxtest::kWait : 100ms), c.replied ? "reply\n" : "");
    ASSERT_TRUE(qxc.waitForBytes(c.kind, [&](const std::string& b) { return b == c.sent; }, qxtest::kWait));
    auto conns = qxc.connections(c.kind);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].lines.size(), c.kind == ConnKind::Data ? 2u : 1u);
    EXPECT_TRUE(conns[0].open);
  }
}

TEST(TestCollector, RegistrationSplitAcrossSegmentsIsTakenWhole) {
  TestCollector qxc("ok\n");
  auto agent = qxtest::connectTcp(qxc.port());
  std::string line = kControlLine;
  agent->send(line.substr(0, 9));
  // The first part is recorded on a connection whose kind is not known yet.
  ASSERT_TRUE(qxc.waitForBytes(ConnKind::Unknown, [&](const std::string& b) { return b == line.substr(0, 9); }, qxtest::kWait));
  EXPECT_EQ(qxc.connections(ConnKind::Control).size(), 0u);
  agent->send(line.substr(9));
  EXPECT_EQ(readBytes(*agent, 3), "ok\n");
  EXPECT_EQ(qxc.bytes(ConnKind::Control), line);
}

TEST(TestCollector, CommandsReachTheNewestControlConnectionByteExact) {
  TestCollector qxc;
  EXPECT_FALSE(qxc.sendStart());  // nobody to send to yet
  auto first = registered(qxc, kControlLine);
  auto second = registered(qxc, kControlLine);
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 2, qxtest::kWait));
  std::string reply = defaultReply(qxc);
  EXPECT_EQ(readBytes(*first, reply.size()), reply);
  EXPECT_EQ(readBytes(*second, reply.size()), reply);

  EXPECT_TRUE(qxc.sendHeartBeat(0, 1));
  EXPECT_TRUE(qxc.sendStart("status=running;testIdx=3;"));
  EXPECT_TRUE(qxc.sendModify("qxcHeartBeatThreshold=5000;"));
  EXPECT_TRUE(qxc.sendStop());
  EXPECT_TRUE(qxc.sendControl("raw"));
  const std::string expected =
      "qx_control_req:action=reconnect;heartBeat;dataConnState=0;AutosensorConnState=1;\n"
      "qx_control_req:action=start_instrumentation;status=running;testIdx=3;\n"
      "qx_control_req:action=modify;qxcHeartBeatThreshold=5000;\n"
      "qx_control_req:action=stop_instrumentation;status=stopping;\n"
      "raw";
  EXPECT_EQ(readBytes(*second, expected.size()), expected);
  EXPECT_EQ(readBytes(*first, 1, 50ms), "");

  second->send("qx_control_req:action=reconnect;heartBeat 0;\nqx_control_rep:action=start_in");
  auto beat = qxc.waitForLine(ConnKind::Control, qxtest::startsWith("qx_control_req:action=reconnect;"), qxtest::kWait);
  EXPECT_EQ(beat.value_or(""), "qx_control_req:action=reconnect;heartBeat 0;");
  second->send("strumentation;status=starting;result=Ok;\n");
  EXPECT_TRUE(qxc.waitForLine(ConnKind::Control, qxtest::contains("status=starting;result=Ok;"), qxtest::kWait));
  EXPECT_EQ(qxc.countLines(ConnKind::Control, qxtest::startsWith("qx_ctrl_msg_req:")), 2u);
}

TEST(TestCollector, ReplyFunctionSeesTheRegistrationLine) {
  TestCollector qxc;
  qxc.setReplyFunction([](const std::string& line) {
    return line.find("requestType=3") != std::string::npos ? "qx_ctrl_msg_rep:result=Ok;port={port};\n" : "bad\n";
  });
  auto plain = registered(qxc, kControlLine);
  EXPECT_EQ(readBytes(*plain, 4), "bad\n");
  auto retried = registered(qxc, "qx_ctrl_msg_req:appName=app;requestType=3; \n");
  std::string want = "qx_ctrl_msg_rep:result=Ok;port=" + std::to_string(qxc.port()) + ";\n";
  EXPECT_EQ(readBytes(*retried, want.size()), want);
}

TEST(TestCollector, SilentCollectorWritesNothingButStillRecords) {
  TestCollector qxc;
  qxc.setSilent(true);
  auto agent = registered(qxc, kControlLine);
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, qxtest::kWait));
  EXPECT_FALSE(qxc.sendHeartBeat());
  agent->send("qx_control_req:action=reconnect;heartBeat 0;\n");
  EXPECT_TRUE(qxc.waitForLines(ConnKind::Control, qxtest::contains("heartBeat 0"), 1, qxtest::kWait));
  EXPECT_EQ(readBytes(*agent, 1, 100ms), "");
  qxc.setSilent(false);
  EXPECT_TRUE(qxc.sendHeartBeat());
  EXPECT_EQ(readBytes(*agent, 5).rfind("qx_control_req:action=reconnect;", 0), 0u);
}

TEST(TestCollector, CountingModeKeepsTheFirstLineAndCountsTheRest) {
  TestCollector qxc;
  qxc.setCountingOnly(true);
  auto agent = registered(qxc, kDataLine);
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Data, 1, qxtest::kWait));
  const std::string more = "4,1,2\n" + std::string(100000, 'r');
  agent->send(more);
  const std::size_t all = std::string(kDataLine).size() + more.size();
  EXPECT_TRUE(qxc.waitUntil([&] { return qxc.receivedBytes(ConnKind::Data) == all; }, qxtest::kWait));
  EXPECT_EQ(qxc.bytes(ConnKind::Data), kDataLine);
  EXPECT_EQ(qxc.lines(ConnKind::Data).size(), 1u);
}

TEST(TestCollector, KilledMidRunAndRestartedOnTheSamePort) {
  TestCollector qxc;
  const int port = qxc.port();
  auto control = registered(qxc, kControlLine);
  auto data = registered(qxc, std::string(kDataLine) + "\n99,record\n");
  ASSERT_TRUE(qxc.waitForLines(ConnKind::Data, qxtest::startsWith("99,"), 1, qxtest::kWait));

  qxc.kill();
  EXPECT_FALSE(qxc.accepting());
  readBytes(*control, 1 << 20);  // drains the reply, then meets the close
  char byte;
  EXPECT_EQ(control->receive(&byte, 1, qxtest::kWait), -1);
  EXPECT_EQ(data->receive(&byte, 1, qxtest::kWait), -1);
  EXPECT_TRUE(qxc.waitForClosed(ConnKind::Control, 0, qxtest::kWait));
  EXPECT_TRUE(qxc.waitForClosed(ConnKind::Data, 0, qxtest::kWait));
  EXPECT_EQ(qxtest::connectTcp(port), nullptr);
  EXPECT_FALSE(qxc.sendStart());

  qxc.restart();
  EXPECT_EQ(qxc.port(), port);
  auto again = registered(qxc, kControlLine);
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 2, qxtest::kWait));
  EXPECT_TRUE(qxc.sendStart());
  EXPECT_EQ(qxc.bytes(ConnKind::Data), std::string(kDataLine) + "\n99,record\n");
  auto conns = qxc.connections(ConnKind::Control);
  EXPECT_FALSE(conns[0].open);
  EXPECT_TRUE(conns[1].open);
}

TEST(TestCollector, SeveralCollectorsRecordOnlyTheirOwnPeers) {
  TestCollector master("m\n");
  TestCollector backup("b\n");
  EXPECT_NE(master.port(), backup.port());
  auto toBackup = registered(backup, kControlLine);
  EXPECT_EQ(readBytes(*toBackup, 2), "b\n");
  EXPECT_TRUE(master.waitUntil([&] { return backup.connectionCount(ConnKind::Control) == 1; }, qxtest::kWait));
  EXPECT_EQ(master.connectionCount(ConnKind::Control), 0u);
  EXPECT_EQ(master.bytes(ConnKind::Control), "");
}

TEST(TestCollector, WaitsGiveUpAtTheirDeadline) {
  TestCollector qxc;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qxc.waitForLine(ConnKind::Data, qxtest::startsWith("x"), 30ms).has_value());
  EXPECT_FALSE(qxc.waitForClosed(ConnKind::Control, 0, 30ms));
  EXPECT_FALSE(qxc.waitUntil([] { return false; }, 30ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(TestCollector, RegistrationLineParsesFieldByField) {
  auto reg = qxtest::parseRegistration(kControlLine);
  EXPECT_EQ(reg.prefix, "qx_ctrl_msg_req:");
  ASSERT_EQ(reg.fields.size(), 8u);
  EXPECT_EQ(reg.fields[0], (std::pair<std::string, std::string>{"appName", "app"}));
  EXPECT_EQ(reg.fields[7], (std::pair<std::string, std::string>{"protoVer", "0"}));
  EXPECT_TRUE(reg.has("attributes"));
  EXPECT_EQ(reg.value("attributes"), "");
  EXPECT_EQ(reg.value("tags"), "{}");
  EXPECT_FALSE(reg.has("authtoken"));
  EXPECT_EQ(qxtest::kindOfRegistration(kAutoSensorLine), ConnKind::AutoSensor);
  EXPECT_EQ(qxtest::parseRegistration(kDataLine).value("agentName"), "a");
}
