// The control thread against collectors on loopback: handshake, reply,
// receive loop, heart-beats, fail-over and the retry policy.
#include "control_thread.h"

#include <apr_portable.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QXSocketManager.h"
#include "QXSys.h"
#include "qx_agent.h"
#include "qx_agent_protocols.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "support/collector_run.h"
#include "support/agent_fixture.h"
#include "support/connected_agent.h"
#include "support/scoped_env.h"
#include "support/test_collector.h"
#include "support/wait_bound.h"
#include "QXCServerConfig.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using qxtest::ConnectedAgent;
using qxtest::ConnKind;
using qxtest::TestCollector;

namespace {

using qxtest::kWait;

std::string firstControlLine(const TestCollector& qxc, std::size_t index = 0) {
  auto conns = qxc.connections(ConnKind::Control);
  return index < conns.size() && !conns[index].lines.empty() ? conns[index].lines[0] : std::string();
}

// Waits until the agent has applied what the collector said (the collector's
// view of the data connection) and so has read everything sent before it.
bool agentSeesDataConnState(int state) {
  return qxtest::waitFor([state] { return QXProxyInstance->QXSys.dataConnState.load() == state; });
}

// The collector drops every connection and comes back: the agent connects a second time.
bool reconnectedAfterRestart(TestCollector& qxc) {
  qxc.kill();
  qxc.restart();
  return qxc.waitForConnections(ConnKind::Control, 2, kWait);
}

// The conversation goes on: a heart-beat line of the collector reaches the dispatcher.
bool collectorHeard(TestCollector& qxc) { return qxc.sendHeartBeat(0, 1) && agentSeesDataConnState(0); }

// The reply of a collector that keeps fail-over on: state, retry policy and version among the first five fields.
std::string failOverReply(int retries, int intervalSec, int misses, int heartBeatPeriod) {
  return "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;state=1;retryPolicy=" + std::to_string(retries) + "%" +
         std::to_string(intervalSec) + "%" + std::to_string(misses) + "%" + std::to_string(heartBeatPeriod) +
         ";ProtoVersion=1;supportedProtocols=TCP:{port};\n";
}

// Lines of the trace text that match `pattern`.
std::vector<std::string> traceLinesMatching(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (const std::string& line : qxtest::splitLines(text))
    if (std::regex_search(line, re)) out.push_back(line);
  return out;
}

}  // namespace

TEST(ControlThread, HandshakeLineFieldByField) {
  qxtest::useShortControlWaits();
  TestCollector qxc;
  ConnectedAgent agent(qxc.port(), "PHP");
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  std::string line = firstControlLine(qxc);
  qxtest::RegistrationLine reg = qxtest::parseRegistration(line);
  EXPECT_EQ(reg.prefix, "qx_ctrl_msg_req:");
  EXPECT_EQ(reg.value("appName"), "pool1");
  EXPECT_EQ(reg.value("tierName"), "Default");
  EXPECT_EQ(reg.value("agentType"), "PHP");
  EXPECT_EQ(reg.value("serverIp"), "127.0.0.1");  // the local address of this very connection
  EXPECT_EQ(reg.value("requestType"), "1");
  EXPECT_EQ(reg.value("lastConnectionTimeStamp"), "-1");
  EXPECT_EQ(reg.value("connDestination"), "");
  EXPECT_EQ(reg.value("supportedProtocols"), "TCP");
  EXPECT_EQ(reg.value("authtoken"), "NA");
  EXPECT_EQ(reg.value("protoVer"), "0");  // raw TCP
  EXPECT_EQ(reg.value("pid"), std::to_string(getpid()));
  // One line, ended as the registration lines are.
  EXPECT_EQ(qxc.bytes(ConnKind::Control), line + "\n");
  EXPECT_EQ(line.substr(line.size() - 2), "; ");
  EXPECT_EQ(QXProxyInstance->control.dstPort, qxc.port());
  EXPECT_STREQ(QXProxyInstance->control.dstIp, "127.0.0.1");
}

TEST(ControlThread, ReconnectCarriesTheLastConnection) {
  qxtest::useShortControlWaits();
  TestCollector qxc;
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  // The connection counts as made once its reply is read: that time is what the next handshake carries.
  ASSERT_TRUE(qxtest::waitFor([] { return QXProxyInstance->server.lastConnectionTime > 0; }));
  long long before = my_gettimeofday();
  ASSERT_TRUE(reconnectedAfterRestart(qxc));
  qxtest::RegistrationLine again = qxtest::parseRegistration(firstControlLine(qxc, 1));
  EXPECT_EQ(again.value("connDestination"), "127.0.0.1:" + std::to_string(qxc.port()));
  long long last = std::stoll(again.value("lastConnectionTimeStamp"));
  EXPECT_GT(last, 0);
  EXPECT_LE(last, before);
  // Method ids start again with every control connection.
  EXPECT_EQ(QXProxyInstance->methodIDGlobal, 1);
}

struct ReplyCase {
  const char* name;
  const char* reply;
  bool accepted;
  int retryData;  // -1: not looked at
  int retryAutoSensor;
};

class RegistrationReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(RegistrationReply, AcceptedOrClosed) {
  const ReplyCase& c = GetParam();
  qxtest::useShortControlWaits(20, 300000);
  TestCollector qxc(c.reply);
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  if (c.accepted) {
    // The conversation goes on: a heart-beat from the collector is applied.
    EXPECT_TRUE(collectorHeard(qxc));
    EXPECT_FALSE(qxc.waitForClosed(ConnKind::Control, 0, 100ms));
    if (c.retryData >= 0) EXPECT_EQ(QXProxyInstance->server.retryForDataConn.load(), c.retryData);
    if (c.retryAutoSensor >= 0) EXPECT_EQ(QXProxyInstance->server.retryForAutoSensorConn.load(), c.retryAutoSensor);
  } else {
    EXPECT_TRUE(qxc.waitForClosed(ConnKind::Control, 0, kWait));
    // The agent tries again, but only after a retry interval.
    EXPECT_FALSE(qxc.waitForConnections(ConnKind::Control, 2, 150ms));
    EXPECT_TRUE(qxc.waitForConnections(ConnKind::Control, 2, kWait));
  }
}

const ReplyCase kReplyCases[] = {
    {"NotRunning", "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;supportedProtocols=TCP:{port};\n", true, 0, 0},
    {"Running", "qx_ctrl_msg_rep:result=Ok;status=RUNNING;supportedProtocols=TCP:{port};\n", true, 1, 0},
    {"PlainOk", "qx_ctrl_msg_rep:result=Ok;supportedProtocols=TCP:{port};\n", true, -1, -1},
    // NOT_RUNNING without its ";" is a plain Ok.
    {"NotRunningWithoutSemicolon", "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING\n", true, 0, 0},
    {"HeartBeatFirst", "qx_control_req:action=reconnect;heartBeat;dataConnState=1;\n", true, -1, -1},
    {"ErrorResult", "qx_ctrl_msg_rep:result=Error;status=NOT_RUNNING;\n", false, -1, -1},
    {"ForeignText", "hello\n", false, -1, -1},
    {"ShortHeartBeat", "qx_control_req:action=reconnect;heartBeat\n", false, -1, -1},
    {"SaasRefused", "trv_saas_auth_agent_msg_rep:status=ERROR;reason=bad key\n", false, -1, -1},
};

INSTANTIATE_TEST_SUITE_P(Replies, RegistrationReply, testing::ValuesIn(kReplyCases),
                         [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(ControlThread, RunningReplyKeepsTheAutoSensorReconnectFlag) {
  qxtest::useShortControlWaits();
  TestCollector qxc("qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;\n");
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(collectorHeard(qxc));
  EXPECT_EQ(QXProxyInstance->server.retryForAutoSensorConn.load(), 0);
  qxc.setReply("qx_ctrl_msg_rep:result=Ok;status=RUNNING;\n");
  ASSERT_TRUE(reconnectedAfterRestart(qxc));
  ASSERT_TRUE(qxc.sendHeartBeat(1, 1));
  ASSERT_TRUE(agentSeesDataConnState(1));
  EXPECT_EQ(QXProxyInstance->server.retryForDataConn.load(), 1);
  EXPECT_EQ(QXProxyInstance->server.retryForAutoSensorConn.load(), 0);
}

struct ProcessIndexCase {
  const char* name;
  const char* reply;
  long long base;
};

class ProcessIndex : public testing::TestWithParam<ProcessIndexCase> {};

TEST_P(ProcessIndex, SetsTheFlowpathIdBase) {
  const ProcessIndexCase& c = GetParam();
  qxtest::useShortControlWaits();
  TestCollector qxc(c.reply);
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  // The reply of the next connection decides.
  QXProxyInstance->QXSys.flowPathInstanceInitialID = 0x1234;
  ASSERT_TRUE(reconnectedAfterRestart(qxc));
  ASSERT_TRUE(collectorHeard(qxc));
  EXPECT_EQ(QXProxyInstance->QXSys.flowPathInstanceInitialID, c.base);
}

const ProcessIndexCase kProcessIndexCases[] = {
    {"Three", "qx_ctrl_msg_rep:result=Ok;procIndex=3;\n", 0x4000000000000000LL + (3LL << 46)},
    {"Zero", "qx_ctrl_msg_rep:result=Ok;procIndex=0;\n", 0x4000000000000000LL},
    {"Absent", "qx_ctrl_msg_rep:result=Ok;status=RUNNING;\n", 0x1234},
};

INSTANTIATE_TEST_SUITE_P(Replies, ProcessIndex, testing::ValuesIn(kProcessIndexCases),
                         [](const testing::TestParamInfo<ProcessIndexCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ControlThread, SaasReplyAcceptedKeepsTheConversationAndNamesTheCollector) {
  // The token's key is read in any case; the trace log never shows the token, even at the level that logs the reply.
  qxStartControlTraceLevel = 4;
  for (const char* key : {"authtoken", "AuthToken", "AUTHTOKEN", "authTokenValue"}) {
    SCOPED_TRACE(key);
    qxtest::useShortControlWaits();
    TestCollector qxc("trv_saas_auth_agent_msg_rep:status=OK;HOST=127.0.0.1;port={port};"s + key +
                      "=tok-9;protoVer=3\n");
    ConnectedAgent agent(qxc.port());
    ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
    ASSERT_TRUE(collectorHeard(qxc));
    EXPECT_FALSE(qxc.waitForClosed(ConnKind::Control, 0, 100ms));
    // The next registration carries the token; the trace log never shows it.
    ASSERT_TRUE(reconnectedAfterRestart(qxc));
    EXPECT_EQ(qxtest::parseRegistration(firstControlLine(qxc, 1)).value("authtoken"), "tok-9");
    EXPECT_NE(agent.traceText().find(key + "=****"s), std::string::npos);
    EXPECT_EQ(agent.traceText().find("tok-9"), std::string::npos);
    // The settings the reply gave, read once the control thread has ended.
    ASSERT_TRUE(agent.stop());
    const QXBCISetting_t& bci = QXProxyInstance->QXBCISetting;
    EXPECT_STREQ(bci.qxcHost, "127.0.0.1");
    EXPECT_EQ(bci.qxcPort, qxc.port());
    EXPECT_STREQ(bci.authToken, "tok-9");
    EXPECT_EQ(bci.ProtoVer, 3);
    EXPECT_EQ(QXProxyInstance->qxc_server_arr[0].saasServer, 0);
  }
  qxStartControlTraceLevel = 1;
}

TEST(ControlThread, ReplySplitAcrossSegmentsIsHandledWhole) {
  qxtest::useShortControlWaits();
  TestCollector qxc("qx_ctrl_msg_rep:result=Ok;status=RUNNING;procIndex=5;\n");
  qxc.setReplySplit(20, 150ms);
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(collectorHeard(qxc));
  EXPECT_EQ(QXProxyInstance->QXSys.flowPathInstanceInitialID, 0x4000000000000000LL + (5LL << 46));
  EXPECT_EQ(QXProxyInstance->server.retryForDataConn.load(), 1);
  EXPECT_EQ(qxc.connections(ConnKind::Control).size(), 1u);
}

TEST(ControlThread, SilentCollectorCannotHoldTheHandshake) {
  qxtest::useShortControlWaits(20, 50000, 200);
  TestCollector qxc;
  qxc.setSilent(true);
  ConnectedAgent agent(qxc.port());
  // The registration comes, no reply: the agent gives up after the reply's time limit and tries again.
  ASSERT_TRUE(qxc.waitForLines(ConnKind::Control, qxtest::startsWith("qx_ctrl_msg_req:"), 1, kWait));
  EXPECT_TRUE(qxc.waitForClosed(ConnKind::Control, 0, kWait));
  EXPECT_TRUE(qxc.waitForLines(ConnKind::Control, qxtest::startsWith("qx_ctrl_msg_req:"), 2, kWait));
  EXPECT_NE(agent.traceText().find("No complete reply within the time limit"), std::string::npos);
}

// A line longer than the control buffer, in the reply or later: the agent says what it saw and that it
// closed the connection itself, and connects again.
TEST(ControlThread, LinesLongerThanTheBufferAreNamedWhenTheAgentCloses) {
  const std::string tooLong(QX_CTRL_BUF_LEN + 4096, 'x');
  const std::string expected =
      "Control connection closed by the agent: %sline from the collector longer than 131071 bytes; the agent "
      "closes the connection";
  for (bool inReply : {true, false}) {
    SCOPED_TRACE(inReply ? "reply" : "command");
    qxtest::useShortControlWaits();
    TestCollector qxc(inReply ? tooLong : std::string(TestCollector::kDefaultReply));
    ConnectedAgent agent(qxc.port());
    ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
    if (!inReply) {
      ASSERT_TRUE(collectorHeard(qxc));
      ASSERT_TRUE(qxc.sendControl("qx_control_req:action=modify;" + tooLong));
    }
    ASSERT_TRUE(qxc.waitForClosed(ConnKind::Control, 0, kWait));
    char text[256];
    std::snprintf(text, sizeof text, expected.c_str(), inReply ? "registration reply " : "");
    EXPECT_TRUE(qxtest::waitFor([&] { return agent.traceText().find(text) != std::string::npos; })) << text;
    EXPECT_EQ(agent.traceText().find("Control connection closed by QX server. \n"), std::string::npos);
    EXPECT_TRUE(qxc.waitForConnections(ConnKind::Control, 2, kWait));
  }
}

TEST(ControlThread, LinesAreDispatchedInOrderAcrossReceives) {
  qxtest::useShortControlWaits();
  TestCollector qxc;
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  // A NUL byte inside a line and NULs between lines hold up nothing.
  ASSERT_TRUE(qxc.sendControl("junk\0more junk\n\0\0qx_control_req:action=reconnect;heartBeat;"s));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(qxc.sendControl("dataConnState=0;AutosensorConnState=0;\n"));
  ASSERT_TRUE(agentSeesDataConnState(0));
  // The heart-beat sets the two states one after the other.
  EXPECT_TRUE(qxtest::waitFor([] { return QXProxyInstance->QXSys.autosensorConnState.load() == 0; }));
  // The line buffer belongs to the control thread: read once it has ended.
  ASSERT_TRUE(agent.stop());
  const controlSocketBuffer_t& b = QXProxyInstance->ctrlBufInfo;
  EXPECT_EQ(b.readOffset, 0);
  EXPECT_EQ(b.writeOffset, 0);
  EXPECT_EQ(b.readBytes, 0);
}

TEST(ControlThread, SilenceBeyondTheThresholdClosesAndReconnects) {
  qxtest::useShortControlWaits(20, 50000);
  qxHeartBeatThresholdMs = 300;
  TestCollector qxc;
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  // Lines keep the conversation alive...
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(qxc.sendHeartBeat());
  }
  EXPECT_FALSE(qxc.waitForClosed(ConnKind::Control, 0, 10ms));
  // ...silence past the threshold ends it, and the agent connects again.
  EXPECT_TRUE(qxc.waitForClosed(ConnKind::Control, 0, kWait));
  EXPECT_TRUE(qxc.waitForConnections(ConnKind::Control, 2, kWait));
  EXPECT_NE(agent.traceText().find("Last Received heartbeat msg time is greater than qxcHeartBeatThreshold"),
            std::string::npos);
  // With fail-over off no agent heart-beat was ever sent.
  EXPECT_EQ(qxc.countLines(ConnKind::Control, qxtest::startsWith("qx_control_req:action=reconnect")), 0u);
  qxHeartBeatThresholdMs = 0;
}

// A silence threshold below the poll wait would end every conversation at its first quiet wait:
// such a value is refused and the previous one kept.
TEST(ControlThread, AHeartBeatThresholdBelowThePollWaitIsRefused) {
  qxtest::CollectorRun run;
  ASSERT_TRUE(run.start());
  for (const char* value : {"0", "-5", "4999"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(run.modify(std::string("qxcHeartBeatThreshold=") + value + ";"));
    EXPECT_EQ(QXProxyInstance->QXSys.qxcHeartBeatThreshold, 90000);
    EXPECT_NE(run.agent().traceText().find(std::string("Invalid value '") + value +
                                           "' for keyword qxcHeartBeatThreshold (below 5000). Previous value will be used"),
              std::string::npos);
  }
  // The agent polls every 20 ms here: a threshold of 0 would have closed the connection by now.
  EXPECT_FALSE(run.collector().waitForClosed(ConnKind::Control, 0, 500ms));
  ASSERT_TRUE(run.modify("qxcHeartBeatThreshold=6000;"));
  EXPECT_EQ(QXProxyInstance->QXSys.qxcHeartBeatThreshold, 6000);
}

TEST(ControlThread, UnansweredHeartBeatsSwitchToTheBackup) {
  qxtest::useShortControlWaits(20, 50000);
  // A heart-beat every idle tick (period 10 / 10), three misses allowed.
  TestCollector master(failOverReply(3, 0, 3, 10));
  TestCollector backup(failOverReply(3, 0, 3, 10));
  ConnectedAgent agent(std::vector<int>{master.port(), backup.port()});
  ASSERT_TRUE(master.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(backup.waitForConnections(ConnKind::Control, 1, kWait));
  // Once the master saw the close it has read every line the agent sent before it.
  ASSERT_TRUE(master.waitForClosed(ConnKind::Control, 0, kWait));
  std::vector<std::string> lines = master.connections(ConnKind::Control)[0].lines;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "qx_control_req:action=reconnect;heartBeat 0;");
  EXPECT_EQ(lines[2], "qx_control_req:action=reconnect;heartBeat 1;");
  EXPECT_EQ(lines[3], "qx_control_req:action=reconnect;heartBeat 2;");
  EXPECT_EQ(QXProxyInstance->isMasterQxc, 0);
  // Answering lines keep the count down: the backup conversation stays.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(backup.sendHeartBeat());
  }
  EXPECT_FALSE(backup.waitForClosed(ConnKind::Control, 0, 10ms));
}

TEST(ControlThread, SwitchOverReplyGoesToTheOtherCollector) {
  qxtest::useShortControlWaits(20, 50000);
  // The master asks for a switch-over once, the backup always.
  TestCollector master;
  int masterReplies = 0;
  master.setReplyFunction([&](const std::string&) {
    return ++masterReplies == 1 ? "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;state=0;\n"
                                : "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;state=1;\n";
  });
  TestCollector backup("qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;state=0;\n");
  ConnectedAgent agent(std::vector<int>{master.port(), backup.port()});
  ASSERT_TRUE(master.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(backup.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(master.waitForConnections(ConnKind::Control, 2, kWait));
  EXPECT_TRUE(master.waitForClosed(ConnKind::Control, 0, kWait));
  EXPECT_TRUE(backup.waitForClosed(ConnKind::Control, 0, kWait));
  EXPECT_FALSE(master.waitForClosed(ConnKind::Control, 1, 100ms));
  EXPECT_EQ(QXProxyInstance->isMasterQxc, 1);
}

TEST(ControlThread, FailOverToTheBackupAfterTheRetries) {
  qxtest::useShortControlWaits(20, 40000);
  // One retry, waits of 0 s from the policy.
  TestCollector master(failOverReply(1, 0, 10, 60));
  TestCollector backup(failOverReply(1, 0, 10, 60));
  backup.kill();
  ConnectedAgent agent(std::vector<int>{master.port(), backup.port()});
  ASSERT_TRUE(master.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(master.sendHeartBeat());
  ASSERT_TRUE(agentSeesDataConnState(1));
  EXPECT_EQ(QXProxyInstance->qx_dr_state, 1);
  backup.restart();
  master.kill();
  ASSERT_TRUE(backup.waitForConnections(ConnKind::Control, 1, kWait));
  qxtest::RegistrationLine reg = qxtest::parseRegistration(firstControlLine(backup));
  EXPECT_EQ(reg.value("requestType"), "3");  // the retries were used up
  EXPECT_EQ(reg.value("connDestination"), "127.0.0.1:" + std::to_string(master.port()));
  std::string trace = agent.traceText();
  EXPECT_NE(trace.find("[QX DR Feature]; Max number of retry attempt reached"), std::string::npos);
  EXPECT_NE(trace.find("[QX DR Feature]; Got next QXC info: [host | port] = [127.0.0.1 | " +
                       std::to_string(backup.port()) + "]"),
            std::string::npos);
}

TEST(ControlThread, ConnectFailuresFollowTheRetryPolicy) {
  // The environment names the collector: no settings file, which counts as changed.
  qxtest::useShortControlWaits(20, 30000);
  TestCollector qxc;
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  qxc.kill();
  // Enough time for more than three failed connects.
  std::this_thread::sleep_for(600ms);
  qxc.restart();
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 2, kWait));
  EXPECT_EQ(qxtest::parseRegistration(firstControlLine(qxc, 1)).value("requestType"), "3");

  // Each failed connect waits one interval; the first one waits a second interval before the
  // next attempt, the second goes on at once (the settings file counts as changed), and from
  // the third on the retries are used up.
  std::string trace = agent.traceText();
  std::vector<std::string> steps = traceLinesMatching(
      trace, "Going to retry control connection after|Error in creating control connection|Max number of retry");
  std::string seq;
  for (const std::string& s : steps) {
    if (s.find("Error in creating") != std::string::npos) seq += "F";
    else if (s.find("Max number") != std::string::npos) seq += "M";
    else if (s.find("(connect failed)") != std::string::npos) seq += "w";
    else if (s.find("(retry)") != std::string::npos) seq += "r";
    else if (s.find("(connection abandoned)") != std::string::npos) seq += "a";
    else seq += "?";
  }
  EXPECT_EQ(seq.substr(0, 9), "aFwrFwFwM") << seq;
  for (const std::string& s : traceLinesMatching(trace, "Going to retry control connection after"))
    EXPECT_NE(s.find("after 30 ms"), std::string::npos) << s;
}

TEST(ControlThread, NoCollectorConfiguredEndsTheThread) {
  qxtest::useShortControlWaits();
  qxtest::ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", nullptr}};
  qxtest::StartedAgent agent("PHP", 1);
  EXPECT_TRUE(qxtest::waitFor([] { return QXProxyInstance->controlThreadRunning.load() == 0; }, kWait));
  EXPECT_NE(agent.traceText().find("No collector is configured"), std::string::npos);
  EXPECT_EQ(agent.traceText().find("Error in creating control connection"), std::string::npos);
}

TEST(ControlThread, ShutdownEndsTheThreadDuringARetryWait) {
  qxtest::useShortControlWaits(20, 60000000);  // the hosts' minute
  TestCollector qxc;
  int port = qxc.port();
  qxc.kill();
  {
    ConnectedAgent agent(port);
    for (int i = 0; i < 300 && agent.traceText().find("(connect failed)") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(QXProxyInstance->controlThreadRunning.load(), 0);
  EXPECT_EQ(closeCtrlThread.load(), 0);
}

// A control thread that ends on its own (here: it starts late and finds no collector) while a
// shutdown waits for it, or after the shutdown stopped waiting, leaves no shutdown request behind:
// the next start in the same process keeps its control connection.
TEST(ControlThread, AThreadThatEndsOnItsOwnLeavesTheNextStartConnected) {
  struct Case {
    const char* name;
    bool endsDuringTheWait;
    int shutdownStepMs;
  };
  const Case cases[] = {{"during the shutdown's wait", true, 100}, {"after the shutdown gave up", false, 1}};
  const int stepBefore = qxShutdownStepMs.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::useShortControlWaits();
    {
      qxtest::ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", nullptr}};
      qxtest::StartedAgent agent("PHP");  // no thread: the test runs the control thread's body itself
      QXProxyInstance_t* app = QXProxyInstance;
      app->controlThreadRunning = 1;  // as agent_init counts a thread that has not taken its first step
      qxShutdownStepMs = c.shutdownStepMs;
      if (c.endsDuringTheWait) {
        std::thread shutdown([] { agent_shutdown(); });
        EXPECT_TRUE(qxtest::waitFor([] { return closeCtrlThread.load() == 1; }));
        control_thread_entry_fun(nullptr, app);
        shutdown.join();
      } else {
        agent_shutdown();
        control_thread_entry_fun(nullptr, app);
      }
      EXPECT_EQ(app->controlThreadRunning.load(), 0);
      EXPECT_NE(agent.traceText().find("No collector is configured"), std::string::npos);
    }
    EXPECT_EQ(closeCtrlThread.load(), 0);
    qxtest::CollectorRun run;
    EXPECT_TRUE(run.start());
    EXPECT_EQ(run.collector().connections(ConnKind::Control).size(), 1u);
  }
  qxShutdownStepMs = stepBefore;
}

namespace {

// Appends bytes to the control buffer as one receive would, then runs the splitter.
void receive(const std::string& bytes) {
  controlSocketBuffer_t& b = QXProxyInstance->ctrlBufInfo;
  std::memcpy(b.read_socket_buf + b.writeOffset, bytes.data(), bytes.size());
  b.writeOffset += static_cast<int>(bytes.size());
  b.readBytes += static_cast<int>(bytes.size());
  b.read_socket_buf[b.writeOffset] = 0;
  processControlConnectionMessage(&b);
}

const std::string kDataDown = "qx_control_req:action=reconnect;heartBeat;dataConnState=0;\n";
const std::string kDataUp = "qx_control_req:action=reconnect;heartBeat;dataConnState=1;\n";
const std::string kSensorDown = "qx_control_req:action=reconnect;heartBeat;AutosensorConnState=0;\n";

}  // namespace

TEST(ControlLineSplitter, CompleteLinesGoOutAndTheTailWaitsAtTheStart) {
  qxtest::StartedAgent agent;
  const controlSocketBuffer_t& b = QXProxyInstance->ctrlBufInfo;
  receive(kDataDown + kSensorDown + kDataUp.substr(0, 18));
  EXPECT_EQ(QXProxyInstance->QXSys.dataConnState.load(), 0);
  EXPECT_EQ(QXProxyInstance->QXSys.autosensorConnState.load(), 0);
  EXPECT_EQ(b.readOffset, 0);
  EXPECT_EQ(b.writeOffset, 18);
  EXPECT_EQ(b.readBytes, 18);
  EXPECT_EQ(std::string(b.read_socket_buf, 18), kDataUp.substr(0, 18));
  receive(kDataUp.substr(18));
  EXPECT_EQ(QXProxyInstance->QXSys.dataConnState.load(), 1);
  // Exactly one whole line leaves all three offsets at 0.
  EXPECT_EQ(b.readOffset, 0);
  EXPECT_EQ(b.writeOffset, 0);
  EXPECT_EQ(b.readBytes, 0);
}

TEST(ControlLineSplitter, NulBytesNeitherBetweenNorInsideLinesStallIt) {
  qxtest::StartedAgent agent;
  const controlSocketBuffer_t& b = QXProxyInstance->ctrlBufInfo;
  receive("\0\0"s + kDataDown);
  EXPECT_EQ(QXProxyInstance->QXSys.dataConnState.load(), 0);
  receive("noise\0noise\n"s + kDataUp);
  EXPECT_EQ(QXProxyInstance->QXSys.dataConnState.load(), 1);
  EXPECT_EQ(b.readBytes, 0);
  // Every line, known or not, resets the count of unanswered heart-beats.
  QXProxyInstance->heartbeat_count = 4;
  receive("what is this\n");
  EXPECT_EQ(QXProxyInstance->heartbeat_count, 0);
}

TEST(ControlLineSplitter, HeartBeatWithTooFewFieldsChangesNoState) {
  qxtest::StartedAgent agent;
  receive(kDataDown);
  receive("qx_control_req:action=reconnect;heartBeat\n");
  EXPECT_EQ(QXProxyInstance->QXSys.dataConnState.load(), 0);
}

namespace {

void agentTransports(std::initializer_list<int> codes, int active) {
  QXProxyInstance_t* app = QXProxyInstance;
  std::fill(std::begin(app->supportedProtocolArray), std::end(app->supportedProtocolArray), 0);
  std::fill(std::begin(app->supportedProtocolQXCArray), std::end(app->supportedProtocolQXCArray), 0);
  int i = 0;
  for (int c : codes) app->supportedProtocolArray[i++] = c;
  app->ActiveAgentProtocolIndex = active;
  app->lws_active = active == QX_PROTOCOL_TCP ? 0 : 1;
}

int negotiate(const std::string& reply) {
  std::string copy = reply;
  return setProtocolFromResponseMessage(copy.data());
}

}  // namespace

TEST(ProtocolNegotiation, TheCollectorsOrderDecides) {
  qxtest::StartedAgent agent;
  QXProxyInstance_t* app = QXProxyInstance;
  const QXBCISetting_t& bci = app->QXBCISetting;
  const std::string all = "qx_ctrl_msg_rep:result=Ok;supportedProtocols=TCP:7892,WS:80,WSS:443;";

  agentTransports({QX_PROTOCOL_WSS}, QX_PROTOCOL_WSS);
  EXPECT_EQ(negotiate(all), 0);
  EXPECT_EQ(app->ActiveAgentProtocolIndex, QX_PROTOCOL_WSS);
  EXPECT_EQ(bci.qxc_WSS_Port, 443);
  EXPECT_EQ(bci.qxcPort, 7892);
  EXPECT_EQ(bci.qxc_WS_Port, 80);

  agentTransports({QX_PROTOCOL_TCP, QX_PROTOCOL_WSS}, QX_PROTOCOL_WSS);
  EXPECT_EQ(negotiate(all), 1);
  EXPECT_EQ(app->ActiveAgentProtocolIndex, QX_PROTOCOL_TCP);
  ASSERT_TRUE(reserve_qxc_server_entry(app, 0));
  app->active_qxc_idx = 0;
  setConnectionChannel();
  EXPECT_EQ(app->lws_active, 0);
  EXPECT_EQ(app->qxc_server_arr[0].qxc_port, 7892u);
  EXPECT_EQ(getProtocolPort(QX_PROTOCOL_WS), 80);

  // Nothing learned, nothing changes.
  agentTransports({QX_PROTOCOL_TCP}, QX_PROTOCOL_TCP);
  EXPECT_EQ(negotiate("qx_ctrl_msg_rep:result=Ok;status=RUNNING;"), 0);
  EXPECT_EQ(negotiate("qx_ctrl_msg_rep:result=Ok;supportedProtocols=tcp:1,wss:2,TCP;"), 0);
  EXPECT_EQ(app->supportedProtocolQXCArray[0], 0);
  EXPECT_EQ(app->ActiveAgentProtocolIndex, QX_PROTOCOL_TCP);
}

TEST(ProtocolNegotiation, TheCollectorsListIsLearnedOnceButPortsFollow) {
  qxtest::StartedAgent agent;
  QXProxyInstance_t* app = QXProxyInstance;
  agentTransports({QX_PROTOCOL_WS}, QX_PROTOCOL_WS);
  EXPECT_EQ(negotiate("qx_ctrl_msg_rep:result=Ok;supportedProtocols=WSS:443,TCP:7892,WS:80;"), 0);
  EXPECT_EQ(negotiate("qx_ctrl_msg_rep:result=Ok;supportedProtocols=WS:81;"), 0);
  EXPECT_EQ(app->supportedProtocolQXCArray[0], QX_PROTOCOL_WSS);
  EXPECT_EQ(app->supportedProtocolQXCArray[1], QX_PROTOCOL_TCP);
  EXPECT_EQ(app->supportedProtocolQXCArray[2], QX_PROTOCOL_WS);
  EXPECT_EQ(app->supportedProtocolQXCArray[3], 0);
  EXPECT_EQ(app->QXBCISetting.qxc_WS_Port, 81);
  EXPECT_EQ(getIndexOfMatchedProtocol(0), -1);
  EXPECT_EQ(getIndexOfMatchedProtocol(QX_PROTOCOL_TCP), -1);
  EXPECT_EQ(getIndexOfMatchedProtocol(QX_PROTOCOL_WS), QX_PROTOCOL_WS);
}

TEST(ControlThread, AgentLogLinesAreRelayedOnIdleTicks) {
  qxtest::useShortControlWaits();
  TestCollector qxc;
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  QXProxyInstance->sendLogsToProxy = 2;  // trace lines gather in the agent-log buffer
  QX_LOG("CONTROL_THREAD", "Info", "a line for the proxy");
  EXPECT_TRUE(qxc.waitForBytes(
      ConnKind::Control, [](const std::string& b) { return b.find("a line for the proxy") != std::string::npos; },
      kWait));
  EXPECT_NE(qxc.bytes(ConnKind::Control).find("AGENT-LOG<"), std::string::npos);
  EXPECT_TRUE(qxtest::waitFor([] {
    QXMutexGuard holding(QXProxyInstance->agentLogLock);
    return QXProxyInstance->agentLogBuffer[0] == 0;
  }));
  QXProxyInstance->sendLogsToProxy = 1;
}

namespace {

// Fills the agent's side of the control connection until the network takes no more, without any
// lock of the agent: its next write there waits.
void fillControlConnection() {
  apr_os_sock_t fd = -1;
  ASSERT_EQ(apr_os_sock_get(&fd, QXProxyInstance->control.skt.load()), APR_SUCCESS);
  const std::string filler = std::string(64 * 1024 - 1, 'f') + "\n";
  while (::send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
}

}  // namespace

// While the relay of gathered lines waits on a proxy that stopped reading, the host's threads go on
// writing lines: they wait for no socket.
TEST(ControlThread, AgentLogLinesNeverWaitForTheRelay) {
  qxtest::useShortControlWaits();
  qxHeartBeatThresholdMs = 600000;  // the relay's send may wait long; the connection is not given up meanwhile
  TestCollector qxc;
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, qxtest::kWait));
  qxc.setStalled(ConnKind::Control);
  fillControlConnection();
  QXProxyInstance->sendLogsToProxy = 2;
  QX_LOG("CONTROL_THREAD", "Info", "the first gathered line");
  // The relay takes the line at its next idle tick and waits in its send from then on; a host thread
  // writes meanwhile and is never held up.
  std::atomic<long long> slowestUs{0};
  std::atomic<bool> done{false};
  std::thread host([&] {
    const auto until = std::chrono::steady_clock::now() + 1s;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      const auto before = std::chrono::steady_clock::now();
      QX_LOG("FLOWPATH", "Info", "host line %d", i);
      const long long us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
      if (us > slowestUs.load()) slowestUs = us;
    }
    done = true;
  });
  const bool returned = qxtest::waitFor([&] { return done.load(); }, 20s);
  if (!returned) qxc.kill();  // frees the relay, so the test can end
  host.join();
  EXPECT_TRUE(returned) << "a host thread waited for the relay";
  EXPECT_LT(slowestUs.load(), 500000) << "one line took " << slowestUs.load() << " us";
  // The proxy reads again: the line the relay took arrives.
  qxc.setStalled(ConnKind::Unknown);
  EXPECT_TRUE(qxc.waitForBytes(
      ConnKind::Control,
      [](const std::string& b) { return b.find("the first gathered line") != std::string::npos; }, qxtest::kWait));
  QXProxyInstance->sendLogsToProxy = 1;
  qxHeartBeatThresholdMs = 0;
}

// With proxy-client mode switched off a host configured for it is traced and reported to the
// collector as any other, and the local proxy it names hears nothing.
TEST(ControlThread, RefusedProxyClientModeTracesToTheCollector) {
  qxtest::ProxyClientModeOff proxyClientModeOff;
  TestCollector proxy;
  std::string port = std::to_string(proxy.port());
  qxtest::ScopedEnv env{{"TRV_APP_AGENT_PROXYMODE", "1"},
                        {"TRV_APP_AGENT_PROXYIP", "127.0.0.1"},
                        {"TRV_APP_AGENT_PROXYPORT", port.c_str()}};
  qxtest::CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest());
  EXPECT_TRUE(run.waitForData(0, "\n4,"));
  for (ConnKind kind : {ConnKind::Unknown, ConnKind::Control, ConnKind::Data, ConnKind::AutoSensor})
    EXPECT_TRUE(proxy.connections(kind).empty()) << qxtest::connKindName(kind);
}

TEST(ControlThread, ProxyClientTalksToTheProxyOnly) {
  qxtest::ProxyClientModeOn proxyClientMode;
  qxtest::useShortControlWaits();
  TestCollector proxy("qx_ctrl_msg_rep:result=Ok;procIndex=2;supportedProtocols=WSS:443;\n");
  std::string port = std::to_string(proxy.port());
  qxtest::ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "10.255.255.1"},
                        {"TRV_APP_AGENT_PROXYMODE", "1"},
                        {"TRV_APP_AGENT_PROXYIP", "127.0.0.1"},
                        {"TRV_APP_AGENT_PROXYPORT", port.c_str()},
                        {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", "TCP:7892"}};
  qxtest::StartedAgent agent(std::function<void(const qxtest::AgentHome&)>{}, "cppAgent", 1);
  ASSERT_TRUE(proxy.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(collectorHeard(proxy));
  // The index the proxy gave sets the id base; the collector's transports are never negotiated.
  EXPECT_EQ(QXProxyInstance->QXSys.flowPathInstanceInitialID, 0x4000000000000000LL + (2LL << 46));
  EXPECT_EQ(QXProxyInstance->supportedProtocolQXCArray[0], 0);
  EXPECT_STREQ(QXProxyInstance->control.dstIp, "127.0.0.1");
  EXPECT_EQ(QXProxyInstance->control.dstPort, proxy.port());
  agent_shutdown();
  EXPECT_TRUE(qxtest::waitFor([] { return !QXProxyInstance->controlThreadRunning.load(); }));
}

namespace {

// One long line of a single letter.
std::string lineOf(char letter, std::size_t size) {
  std::string line(size - 1, letter);
  return line + "\n";
}

int sendOnControl(const std::string& bytes) {
  char error_buf[256] = "";
  return qxSendOnControlSocket(QXProxyInstance, bytes.data(), static_cast<int>(bytes.size()), error_buf,
                               sizeof error_buf);
}

}  // namespace

// Writes of several threads larger than the socket's buffers: each line reaches the collector whole.
TEST(ControlWrites, LinesOfSeveralThreadsNeverInterleave) {
  qxtest::useShortControlWaits(20, 50000);
  TestCollector qxc;
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  constexpr std::size_t kLine = 512 * 1024;
  constexpr int kLinesEach = 6;
  const char letters[] = {'a', 'b', 'c'};
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (char letter : letters)
    writers.emplace_back([&, letter] {
      const std::string line = lineOf(letter, kLine);
      for (int i = 0; i < kLinesEach; ++i)
        if (sendOnControl(line) != static_cast<int>(line.size())) ++failures;
    });
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto isLong = [](const std::string& l) { return l.size() > 1000; };
  ASSERT_TRUE(qxc.waitForLines(ConnKind::Control, isLong, 3 * kLinesEach, kWait));
  for (const std::string& l : qxc.lines(ConnKind::Control)) {
    if (!isLong(l)) continue;
    EXPECT_EQ(l.size(), kLine - 1);
    EXPECT_EQ(l.find_first_not_of(l[0]), std::string::npos) << "a line of '" << l[0] << "' holds other bytes";
  }
}

// A writer held up by a collector that stopped reading returns when the control thread closes the
// connection, and the socket it wrote on is freed only after it returned.
TEST(ControlWrites, AWriterStuckOnAStalledCollectorReturnsWhenTheConnectionCloses) {
  qxtest::useShortControlWaits(20, 50000);
  TestCollector qxc;
  ConnectedAgent agent(qxc.port());
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  qxc.setStalled(ConnKind::Control);
  std::atomic<bool> returned{false};
  std::atomic<int> result{0};
  // Far more than the network holds for a peer that does not read.
  const std::string flood = lineOf('z', 64u << 20);
  std::thread writer([&] {
    result = sendOnControl(flood);
    returned = true;
  });
  // Silence past the threshold makes the control thread close the connection.
  qxHeartBeatThresholdMs = 300;
  const bool back = qxtest::waitFor([&] { return returned.load(); }, kWait);
  qxHeartBeatThresholdMs = 0;
  qxc.setStalled(ConnKind::Unknown);
  if (!back) qxc.kill();  // frees the writer, so the test can end
  writer.join();
  ASSERT_TRUE(back);
  EXPECT_NE(result.load(), static_cast<int>(flood.size()));
  EXPECT_TRUE(qxc.waitForClosed(ConnKind::Control, 0, kWait));
  // The agent talks again on a new connection, whose first line is its registration.
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 2, kWait));
  EXPECT_EQ(firstControlLine(qxc, 1).rfind("qx_ctrl_msg_req:", 0), 0u) << firstControlLine(qxc, 1).substr(0, 80);
}
