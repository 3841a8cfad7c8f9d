// Re-route: the agent moves to the collector the line names, and the settings
// file keeps the new collector and names for the next start of the process.
#include "QXReRoute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "QXBCISettings.h"
#include "QXCServerConfig.h"
#include "QXInstance.h"
#include "Server.h"
#include "qx_agent_protocols.h"
#include "support/agent_fixture.h"
#include "support/agent_home.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::ConnKind;
using qxtest::StartedAgent;

namespace {

using qxtest::kWait;

std::string settingsPath(const StartedAgent& agent) { return agent.home.agentDir() + "/config/qxsettings.conf"; }

// A settings file of more than 1 KiB: the lines the rewrite replaces, and others it keeps.
std::string largeSettings() {
  std::string text = "# collector settings\nTier=OldTier\ninstance=keepMe\nqxcHost=10.0.0.1\nqxcPort=7891\n";
  for (int i = 0; i < 60; ++i) text += "someOtherKey" + std::to_string(i) + "=value\n";
  return text + "server=OldServer\nlastLine=no newline";
}

std::string rewritten(const std::string& host, int port) {
  std::string text = "# collector settings\ntier=NewTier\ninstance=keepMe\nqxcHost=" + host +
                     "\nqxcPort=" + std::to_string(port) + "\n";
  for (int i = 0; i < 60; ++i) text += "someOtherKey" + std::to_string(i) + "=value\n";
  return text + "server=NewServer\nlastLine=no newline";
}

void reRoute(std::string line) { handleReRouteCommand(line.data()); }

void asVerifiedSecureWebsocket(bool on) {
  QXProxyInstance->lws_active = on ? 1 : 0;
  QXProxyInstance->ActiveAgentProtocolIndex = on ? QX_PROTOCOL_WSS : QX_PROTOCOL_TCP;
}

}  // namespace

TEST(ReRoute, SettingsFileIsRewrittenWholeOverAVerifiedConnection) {
  StartedAgent agent;
  agent.home.writeFile("config/qxsettings.conf", largeSettings());
  ASSERT_GT(largeSettings().size(), 1024u);
  ASSERT_EQ(::chmod(settingsPath(agent).c_str(), 0604), 0);
  setQXCHost("10.0.0.1");
  setQXCPort(7891);
  asVerifiedSecureWebsocket(true);
  reRoute("qx_control_req:action=reroute_ctrl_con;qxcHost=10.2.3.4;qxcPort=8443;tier=NewTier;server=NewServer;"
          "instance=shop-2.eu_west");
  asVerifiedSecureWebsocket(false);
  EXPECT_EQ(qxtest::readFile(settingsPath(agent)), rewritten("10.2.3.4", 8443));
  EXPECT_STREQ(getAppName(), "shop-2.eu_west");
  struct stat st{};
  ASSERT_EQ(::stat(settingsPath(agent).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(QXProxyInstance->server.requestType, 2);
  EXPECT_EQ(std::string(QXProxyInstance->server.connDestination), "10.0.0.1:7891");
}

TEST(ReRoute, WhatARewriteOrARefusedLineLeavesAlone) {
  StartedAgent agent;
  const std::string original = largeSettings();
  agent.home.writeFile("config/qxsettings.conf", original);
  setQXCHost("10.0.0.1");
  setQXCPort(7891);
  setTierName("OldTier", nullptr, -1);
  setAppServerName("OldServer", nullptr, -1);
  setAppName("OldInstance", nullptr, -1);
  const std::string longName(256, 'n');
  const std::string withName = "qx_control_req:action=reroute_ctrl_con;qxcHost=10.9.9.9;qxcPort=9000;";
  struct Case {
    std::string line;
    bool verified;
    const char* host;  // the collector host afterwards
    int port;
  } cases[] = {
      // Not over a verified secure websocket: the agent moves, the file stays.
      {"qx_control_req:action=reroute_ctrl_con;qxcHost=10.2.3.4;qxcPort=8443", false, "10.2.3.4", 8443},
      // A host that is not IPv4, or a port out of range: nothing changes.
      {"qx_control_req:action=reroute_ctrl_con;qxcHost=collector.example;qxcPort=9000", true, "10.2.3.4", 8443},
      {"qx_control_req:action=reroute_ctrl_con;qxcHost=10.9.9.9;qxcPort=70000", true, "10.2.3.4", 8443},
      {"qx_control_req:action=reroute_ctrl_con;qxcHost=10.9.9.9;qxcPort=0", true, "10.2.3.4", 8443},
      {"qx_control_req:action=reroute_ctrl_con;qxcHost=10.9.9.9;qxcPort=12ab", true, "10.2.3.4", 8443},
      // A name that is not one plain file-name component: nothing changes either.
      {withName + "tier=../../x", true, "10.2.3.4", 8443},
      {withName + "server=a\rqxcHost=1.2.3.4", true, "10.2.3.4", 8443},
      {withName + "instance=a/b", true, "10.2.3.4", 8443},
      {withName + "tier=..", true, "10.2.3.4", 8443},
      {withName + "tier=" + longName, true, "10.2.3.4", 8443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    asVerifiedSecureWebsocket(c.verified);
    reRoute(c.line);
    EXPECT_STREQ(QXProxyInstance->QXBCISetting.qxcHost, c.host);
    EXPECT_EQ(QXProxyInstance->QXBCISetting.qxcPort, c.port);
    EXPECT_EQ(qxtest::readFile(settingsPath(agent)), original);
    EXPECT_STREQ(getTierName(), "OldTier");
    EXPECT_STREQ(getAppServerName(), "OldServer");
    EXPECT_STREQ(getAppName(), "OldInstance");
  }
  // A link in place of the file is not followed: its target stays as it was.
  const std::string target = agent.home.agentDir() + "/elsewhere.conf";
  agent.home.writeFile("elsewhere.conf", original);
  ASSERT_EQ(::unlink(settingsPath(agent).c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), settingsPath(agent).c_str()), 0);
  asVerifiedSecureWebsocket(true);
  reRoute("qx_control_req:action=reroute_ctrl_con;qxcHost=10.5.5.5;qxcPort=8443;tier=T");
  asVerifiedSecureWebsocket(false);
  EXPECT_EQ(qxtest::readFile(target), original);
}

TEST(ReRoute, ClusterModeFillsTheSecondEntryAndAllKeepsTheNames) {
  StartedAgent agent;
  const std::string original = largeSettings();
  agent.home.writeFile("config/qxsettings.conf", original);
  setTierName("tierA", nullptr, -1);
  setAppServerName("serverA", nullptr, -1);
  ASSERT_TRUE(reserve_qxc_server_entry(QXProxyInstance, 1));
  set_qxc_server_host(QXProxyInstance->qxc_server_arr[0], "10.0.0.1");
  asVerifiedSecureWebsocket(true);
  reRoute("qx_control_req:action=reroute_ctrl_con;qxcHost=10.7.7.7;qxcPort=9443;tier=ALL;server=all;instance=All;"
          "clusterMode=1");
  asVerifiedSecureWebsocket(false);
  EXPECT_STREQ(QXProxyInstance->qxc_server_arr[1].qxc_host, "10.7.7.7");
  EXPECT_EQ(QXProxyInstance->qxc_server_arr[1].qxc_port, 9443u);
  EXPECT_STREQ(QXProxyInstance->qxc_server_arr[0].qxc_host, "10.0.0.1");
  EXPECT_EQ(qxtest::readFile(settingsPath(agent)), original);
  EXPECT_STREQ(getTierName(), "tierA");
  EXPECT_STREQ(getAppServerName(), "serverA");
  QXProxyInstance->server.isClusterMode = 0;
}

// Over each transport: the socket and the websocket client end their connections differently.
class ReRouteOver : public ::testing::TestWithParam<qxtest::CollectorTransport> {};

TEST_P(ReRouteOver, TheRunEndsAndTheAgentRegistersAtTheNewCollector) {
  const qxtest::CollectorTransport transport = GetParam();
  CollectorRun run(transport);
  qxtest::TestCollector next(qxtest::replyOffering(transport), 0, qxtest::listenerFor(transport));
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  ASSERT_TRUE(run.collector().sendControl("qx_control_req:action=reroute_ctrl_con;qxcHost=127.0.0.1;qxcPort=" +
                                          std::to_string(next.port()) + ";\n"));
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  // The last record, heart-beat lines aside.
  std::vector<std::string> records = qxtest::recordNumbers(run.dataBytes());
  records.erase(std::remove(records.begin(), records.end(), std::string()), records.end());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "10");
  ASSERT_TRUE(next.waitForConnections(ConnKind::Control, 1, kWait));
  qxtest::RegistrationLine reg = qxtest::parseRegistration(next.connections(ConnKind::Control)[0].lines.at(0));
  EXPECT_EQ(reg.value("requestType"), "2");
  EXPECT_EQ(reg.value("connDestination"), "127.0.0.1:" + std::to_string(run.collector().port()));
  EXPECT_TRUE(reg.has("connDuration"));
  EXPECT_GE(std::stoll(reg.value("connDuration")), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReRouteOver,
                         ::testing::Values(qxtest::CollectorTransport::Tcp, qxtest::CollectorTransport::Ws,
                                           qxtest::CollectorTransport::Wss),
                         [](const auto& info) { return std::string(qxtest::transportName(info.param)); });
