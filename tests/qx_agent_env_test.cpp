// Environment variables and the collector protocol list.
#include <apr_network_io.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qx_agent.h"
#include "qx_agent_env.h"
#include "qx_agent_protocols.h"
#include "qx_agent_settings.h"
#include "support/agent_fixture.h"
#include "support/scoped_env.h"
#include "QXBCISettings.h"

using qxtest::ScopedEnv;
using qxtest::StartedAgent;

namespace {

using qxtest::app;
using qxtest::bci;

std::string hostName() {
  char host[257] = "";
  apr_gethostname(host, 256, QXProxyInstance->control_pool);
  return host;
}

std::vector<int> protocolTable() {
  return {app().supportedProtocolArray, app().supportedProtocolArray + 5};
}

const char* protocolText() { return app().QXSys.supportedProtocolsString; }

}  // namespace

TEST(EnvVars, WithoutCollectorHostOnlyTheIdentityIsRead) {
  ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", nullptr},
                {"TRV_APP_AGENT_QXCPORT", "9"},
                {"TRV_APP_AGENT_ENDPOINTPREFIX", "ep"},
                {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", "TCP:1"},
                {"TRV_APP_AGENT_STACK_SIZE", "1024"},
                {"QX_LOG_RETENTION_DAYS", "3"}};
  StartedAgent agent;
  EXPECT_EQ(read_env_var(), 1);
  EXPECT_STREQ(bci().tierName, "Default");
  EXPECT_EQ(std::string(bci().appServerName), hostName());
  EXPECT_EQ(bci().stackSize, 1024);
  EXPECT_EQ(bci().pastLog, 3);
  EXPECT_EQ(bci().qxcPort, 443);
  EXPECT_EQ(bci().endPointPrefix, nullptr);
  EXPECT_EQ(bci().isEnableEnvVar, 0);
  EXPECT_EQ(protocolTable(), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(protocolText(), nullptr);
  ASSERT_NE(app().qxc_server_arr, nullptr);
  EXPECT_EQ(app().server_arr_size, 5u);
}

TEST(EnvVars, CollectorHostAloneGivesDefaults) {
  ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "192.0.2.10"}};
  StartedAgent agent;
  EXPECT_EQ(read_env_var(), 0);
  EXPECT_STREQ(bci().qxcHost, "192.0.2.10");
  EXPECT_EQ(bci().qxcPort, 443);
  EXPECT_EQ(bci().isEnableEnvVar, 1);
  EXPECT_STREQ(bci().endPointPrefix, "collector");
  const qxc_servers_t& e0 = app().qxc_server_arr[0];
  EXPECT_STREQ(e0.qxc_host, "192.0.2.10");
  EXPECT_EQ(e0.state, 1);
  EXPECT_EQ(e0.qxc_port, 443u);
  EXPECT_EQ(e0.saasServer, 0);
  // The agent offers WSS alone; each reading without a list adds one more WSS while a place is free.
  EXPECT_EQ(protocolTable(), (std::vector<int>{3, 3, 0, 0, 0}));
  EXPECT_STREQ(protocolText(), "WSS");
  EXPECT_EQ(bci().qxc_WSS_Port, 443);
  EXPECT_EQ(bci().num_qxc_config, 2);  // agent_init read it once already
  // The settings file is not read once the environment names the collector.
  EXPECT_EQ(read_conf_file(), 0);
}

TEST(EnvVars, RefusedCollectorHostCountsButEndsTheReading) {
  ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "collector.example"}, {"TRV_APP_AGENT_ENDPOINTPREFIX", "ep"}};
  StartedAgent agent;
  EXPECT_EQ(read_env_var(), 1);
  EXPECT_EQ(bci().qxcHost, nullptr);
  EXPECT_EQ(bci().num_qxc_config, 2);
  EXPECT_EQ(bci().endPointPrefix, nullptr);
  EXPECT_NE(agent.traceText().find("Invalid QXC IP - collector.example"), std::string::npos);
}

TEST(EnvVars, EveryVariableOfTheTable) {
  ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "192.0.2.10"},
                {"TRV_APP_AGENT_QXCPORT", "7892"},
                {"TRV_APP_AGENT_TIER", "web"},
                {"TRV_APP_AGENT_SERVER", "srv1"},
                {"TRV_APP_AGENT_INSTANCE", "inst1"},
                {"TRV_APP_AGENT_PROXYMODE", "0"},
                {"TRV_APP_AGENT_PROXYCONTYPE", "1"},
                {"TRV_APP_AGENT_PROXYIP", "10.0.0.5"},
                {"TRV_APP_AGENT_PROXYPORT", "7000"},
                {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", "TCP:7892"},
                {"TRV_APP_AGENT_TIERATTRIBUTES", "{\"a\":\"b\"}"},
                {"TRV_APP_AGENT_APPNAME", "shop"},
                {"TRV_APP_AGENT_ENDPOINTPREFIX", "ep"},
                {"TRV_APP_AGENT_QXSAASURL", "198.51.100.1:8443"},
                {"TRV_APP_AGENT_QXPROJECTKEY", "secret-key"}};
  StartedAgent agent;
  EXPECT_STREQ(bci().tierName, "web");
  EXPECT_STREQ(bci().appServerName, "srv1");
  EXPECT_STREQ(bci().appName, "inst1");
  EXPECT_EQ(bci().qxcPort, 7892);
  EXPECT_EQ(app().QXSys.proxyConType, 0);
  EXPECT_STREQ(app().QXSys.proxyIP, "10.0.0.5");
  EXPECT_EQ(app().QXSys.proxyPort, 7000);
  EXPECT_STREQ(bci().tierAttr, "{\"a\":\"b\"}");
  EXPECT_STREQ(bci().agentAppName, "shop");
  EXPECT_STREQ(bci().endPointPrefix, "ep");
  EXPECT_STREQ(bci().saasHost, "198.51.100.1");
  EXPECT_EQ(bci().saasPort, 8443);
  EXPECT_EQ(app().qxc_server_arr[0].qxc_port, 8443u);
  EXPECT_STREQ(bci().projectKey, "secret-key");
  EXPECT_EQ(bci().saasMode, 1);
  EXPECT_EQ(app().ActiveAgentProtocolIndex, QX_PROTOCOL_TCP);
  EXPECT_EQ(app().lws_active, 0);
  EXPECT_EQ(agent.traceText().find("secret-key"), std::string::npos);
}

TEST(EnvVars, InstanceAsTierWinsAndStays) {
  ScopedEnv env{{"TRV_INSTANCE_AS_TIER", "1"}, {"TRV_APP_AGENT_TIER", "web"}, {"TRV_APP_AGENT_INSTANCE", "inst1"}};
  StartedAgent agent("PHP", 0, "pool1");
  // The first reading sees the instance name of start-up, not the variable's.
  EXPECT_STREQ(bci().tierName, "pool1");
  EXPECT_STREQ(bci().appName, "inst1");
  env.set("TRV_INSTANCE_AS_TIER", nullptr);
  read_env_var();
  EXPECT_EQ(bci().TRV_INSTANCE_AS_TIER, 1);
  EXPECT_STREQ(bci().tierName, "pool1");
}

TEST(EnvVars, StackSizeAndProxySettings) {
  StartedAgent agent;
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"768", 512}, {"1024", 1024}, {"256", 256}, {"abc", 256}, {"2048", 256}};
  for (const Case& c : cases) {
    ScopedEnv env{{"TRV_APP_AGENT_STACK_SIZE", c.value}};
    read_env_var();
    EXPECT_EQ(bci().stackSize, c.expected) << c.value;
  }
}

TEST(EnvVars, ProxyClientDoesNotReadTheProtocolList) {
  qxtest::ProxyClientModeOn proxyClientMode;
  ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "192.0.2.10"},
                {"TRV_APP_AGENT_PROXYMODE", "1"},
                {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", "TCP:7892"}};
  StartedAgent agent;
  EXPECT_EQ(app().QXSys.proxyMode, 1);
  EXPECT_EQ(app().qxProxyMode, 1);
  EXPECT_EQ(protocolTable()[0], QX_PROTOCOL_WSS);
  EXPECT_STREQ(protocolText(), "WSS");
  EXPECT_EQ(bci().qxcPort, 443);
}

// The transport to the proxy is named by a word of the protocol list, in any case; another word
// leaves plain TCP and says so.
TEST(EnvVars, TransportToTheProxy) {
  qxtest::ProxyClientModeOn proxyClientMode;
  StartedAgent agent;
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"WS", QX_PROTOCOL_WS}, {"wss", QX_PROTOCOL_WSS}, {"TCP", QX_PROTOCOL_TCP},
               {"WSS:443", QX_PROTOCOL_NONE}};
  for (const Case& c : cases) {
    ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "192.0.2.10"},
                  {"TRV_APP_AGENT_PROXYMODE", "1"},
                  {"TRV_APP_AGENT_PROXYPROTOCOL", c.value}};
    read_env_var();
    EXPECT_EQ(app().QXSys.proxyProtocol, c.expected) << c.value;
  }
  EXPECT_NE(agent.traceText().find("Unknown transport 'WSS:443' to the proxy (TCP, WS or WSS)"), std::string::npos);
}

// With proxy-client mode switched off a host configured for it is told so once, and the agent goes
// on as an ordinary agent: the collector's transports are read and used.
TEST(EnvVars, ProxyClientModeIsRefusedWithOneError) {
  qxtest::ProxyClientModeOff proxyClientModeOff;
  ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "192.0.2.10"},
                {"TRV_APP_AGENT_PROXYMODE", "1"},
                {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", "TCP:7892"}};
  StartedAgent agent;
  read_env_var();  // as each start of the control thread does
  EXPECT_EQ(app().QXSys.proxyMode, 0);
  EXPECT_EQ(app().qxProxyMode, 1);
  EXPECT_FALSE(qxWorksThroughProxy(&app()));
  EXPECT_EQ(app().ActiveAgentProtocolIndex, QX_PROTOCOL_TCP);
  EXPECT_EQ(bci().qxcPort, 7892);
  const std::string error =
      "|Error|Proxy-client mode (proxyMode 1) is not available yet: the agent traces and sends its data to the "
      "collector itself";
  size_t n = 0;
  for (const std::string& line : qxtest::traceLines(agent.traceText())) n += line.find(error) != std::string::npos;
  EXPECT_EQ(n, 1u);
}

// Only modes 0 and 1 exist: any other is refused with one error, and the agent works as with 0, its
// data connection and transports those of the collector.
TEST(EnvVars, AnUnknownProxyModeIsRefusedWithOneError) {
  qxtest::ProxyClientModeOn proxyClientMode;
  for (const char* mode : {"2", "-1", "17"}) {
    ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "192.0.2.10"},
                  {"TRV_APP_AGENT_PROXYMODE", mode},
                  {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", "TCP:7892"}};
    StartedAgent agent;
    read_env_var();
    EXPECT_EQ(app().QXSys.proxyMode, 0) << mode;
    EXPECT_EQ(app().qxProxyMode, 0) << mode;
    EXPECT_FALSE(qxWorksThroughProxy(&app())) << mode;
    EXPECT_EQ(app().ActiveAgentProtocolIndex, QX_PROTOCOL_TCP) << mode;
    const std::string error = std::string("|Error|proxyMode ") + mode + " is not known (0 or 1)";
    size_t n = 0;
    for (const std::string& line : qxtest::traceLines(agent.traceText())) n += line.find(error) != std::string::npos;
    EXPECT_EQ(n, 1u) << mode;
  }
}

TEST(EnvVars, ProtocolListChoosesTheActiveTransport) {
  struct Case {
    const char* list;
    int active;
    int lws;
  } cases[] = {{"TCP:7892", QX_PROTOCOL_TCP, 0}, {"WSS", QX_PROTOCOL_WSS, 1}, {"WS:80,TCP:1", QX_PROTOCOL_WS, 1}};
  ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "192.0.2.10"}};
  StartedAgent agent;
  for (const Case& c : cases) {
    env.set("TRV_APP_AGENT_QXC_COMM_PROTOCOL", c.list);
    app().lws_active = 0;
    read_env_var();
    EXPECT_EQ(app().ActiveAgentProtocolIndex, c.active) << c.list;
    EXPECT_EQ(app().lws_active, c.lws) << c.list;
    // The environment's own text is left whole.
    EXPECT_STREQ(getenv("TRV_APP_AGENT_QXC_COMM_PROTOCOL"), c.list);
  }
}

TEST(EnvVars, TagsAreParsedOnceWhileTheListHoldsThem) {
  ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "192.0.2.10"},
                {"TRV_APP_AGENT_TAGS", "dc=inline:eu-west"},
                {"TRV_APP_AGENT_ATTRIBUTES", "team=inline:pay"}};
  StartedAgent agent;
  EXPECT_STREQ(bci().json_tag, "{\"Technology\":\"PHP\",\"dc\":\"eu-west\"}");
  EXPECT_STREQ(bci().tierAttr, "{\"team\":\"pay\"}");
  env.set("TRV_APP_AGENT_TAGS", "dc=inline:us-east");
  read_env_var();
  EXPECT_STREQ(bci().json_tag, "{\"Technology\":\"PHP\",\"dc\":\"eu-west\"}");
  // Once the lists are emptied (a stop command), the next reading parses again.
  FREE_STATIC_DATA();
  read_env_var();
  EXPECT_STREQ(bci().json_tag, "{\"Technology\":\"PHP\",\"dc\":\"us-east\"}");
}

// ---- Protocol list ----

TEST(ProtocolList, ItemsFillTheTablePortsAndText) {
  struct Case {
    const char* list;
    std::vector<int> table;
    int tcp, ws, wss;
    const char* text;
  } cases[] = {
      {"WSS:443,TCP:7892", {3, 1, 0, 0, 0}, 7892, 1, 443, "WSS,TCP"},
      {"TCP:7892,WSS", {1, 3, 0, 0, 0}, 7892, 1, 0, "TCP,WSS"},
      {"WS:80,HTTP:1,WSS:443,TCP:1,TCP:2", {2, 3, 1, 0, 0}, 2, 80, 443, "WS,WSS,TCP,TCP"},
      {"wss:443", {0, 0, 0, 0, 0}, 1, 1, 1, nullptr},
      {"TCP:x,,WS", {1, 2, 0, 0, 0}, 0, 0, 1, "TCP,WS"},
      {"WS,WS,WS,WS,WS,WS,WS,WS,WS,WS,TCP:9", {2, 2, 2, 0, 0}, 1, 0, 1, "WS,WS,WS,WS,WS,WS,WS,WS,WS,WS"},
      {"WSS,WSS,WSS,WSS,WSS,WSS,WSS,WSS,WSS,WSS", {3, 3, 3, 0, 0}, 1, 1, 0,
       "WSS,WSS,WSS,WSS,WSS,WSS,WSS,WSS,WSS,WSS"},
  };
  StartedAgent agent;
  for (const Case& c : cases) {
    std::memset(app().supportedProtocolArray, 0, sizeof app().supportedProtocolArray);
    bci().qxcPort = bci().qxc_WS_Port = bci().qxc_WSS_Port = 1;
    std::string list = c.list;
    upDateAgentSupportedProtocolData(list.data());
    EXPECT_EQ(protocolTable(), c.table) << c.list;
    EXPECT_EQ(bci().qxcPort, c.tcp) << c.list;
    EXPECT_EQ(bci().qxc_WS_Port, c.ws) << c.list;
    EXPECT_EQ(bci().qxc_WSS_Port, c.wss) << c.list;
    if (c.text)
      EXPECT_STREQ(protocolText(), c.text) << c.list;
    else
      EXPECT_EQ(protocolText(), nullptr) << c.list;
    EXPECT_EQ(bci().qxc_TCP_Port, 0);
  }
}

TEST(ProtocolList, TextNeverExceedsFortyNineCharacters) {
  StartedAgent agent;
  std::string list = "WSS,WSS,WSS,WSS,WSS,WSS,WSS,WSS,WSS,WSS";
  upDateAgentSupportedProtocolData(list.data());
  EXPECT_EQ(std::strlen(protocolText()), 39u);
  std::string longer = "TCP,WSS,TCP,WSS,TCP,WSS,TCP,WSS,TCP,WSS";
  upDateAgentSupportedProtocolData(longer.data());
  EXPECT_LE(std::strlen(protocolText()), 49u);
}

TEST(ProtocolList, BuiltInChoice) {
  StartedAgent agent;
  struct Case {
    int code;
    int qxcPort, wssPort;
    int expectTcp, expectWss;
    int first;
    const char* text;
  } cases[] = {
      {1, 443, 0, 443, 0, 1, "TCP"}, {1, 0, 0, 7892, 0, 1, "TCP"}, {3, 443, 0, 443, 443, 3, "WSS"},
      {3, 443, 9443, 443, 9443, 3, "WSS"}, {2, 443, 0, 443, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::memset(app().supportedProtocolArray, 0, sizeof app().supportedProtocolArray);
    qxSetText(&app().QXSys.supportedProtocolsString, "old");
    bci().qxcPort = c.qxcPort;
    bci().qxc_WSS_Port = c.wssPort;
    updateANYAgentSupportedProtocolData(c.code);
    EXPECT_EQ(bci().qxcPort, c.expectTcp) << c.code;
    EXPECT_EQ(bci().qxc_WSS_Port, c.expectWss) << c.code;
    EXPECT_EQ(app().supportedProtocolArray[0], c.first) << c.code;
    if (c.text)
      EXPECT_STREQ(protocolText(), c.text);
    else
      EXPECT_EQ(protocolText(), nullptr);
  }
}

TEST(ProtocolList, SplitKeyValueColon) {
  char name[1024] = "untouched";
  char field[] = "WSS:443";
  EXPECT_STREQ(split_key_value_colon(field, name), "443");
  EXPECT_STREQ(name, "WSS");
  char none[] = "WSS";
  strcpy(name, "untouched");
  EXPECT_EQ(split_key_value_colon(none, name), nullptr);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(split_key_value_colon(nullptr, name), nullptr);
  std::string longName(1500, 'n');
  longName += ":7";
  EXPECT_STREQ(split_key_value_colon(longName.data(), name), "7");
  EXPECT_EQ(std::strlen(name), 1023u);
}

TEST(ProtocolList, StackSizeCheck) {
  for (int s : {256, 512, 1024}) EXPECT_EQ(isValidStackSize(s), 1) << s;
  for (int s : {0, 128, 300, 768, 2048, -512}) EXPECT_EQ(isValidStackSize(s), 0) << s;
}
