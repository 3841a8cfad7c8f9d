// The settings file qxsettings.conf, processes.conf and proxysetting.conf.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qx_agent.h"
#include "qx_agent_protocols.h"
#include "qx_agent_settings.h"
#include "support/agent_fixture.h"
#include "support/scoped_env.h"
#include "QXSys.h"

using qxtest::ScopedEnv;
using qxtest::StartedAgent;

namespace {

using qxtest::app;
using qxtest::bci;

// An agent without a collector in its environment, whose settings file the test writes.
struct SettingsAgent : StartedAgent {
  SettingsAgent() : StartedAgent("PHP", 0, "pool1", "proc1") {}
  int read(const std::string& text) {
    home.writeFile("config/qxsettings.conf", text);
    return read_conf_file();
  }
};

const qxc_servers_t& entry(int i) { return app().qxc_server_arr[i]; }

}  // namespace

TEST(SettingsFile, MissingOrEmptyFileChangesNothing) {
  SettingsAgent agent;
  EXPECT_EQ(read_conf_file(), 1);
  EXPECT_EQ(agent.read(""), 1);
  EXPECT_EQ(bci().lastModifiedDate, 0);
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  read_conf_file();
  EXPECT_NE(agent.traceText().find("qxsettings.conf was of 0 size"), std::string::npos);
  unlink((agent.home.agentDir() + "/config/qxsettings.conf").c_str());
  read_conf_file();
  EXPECT_NE(agent.traceText().find("qxsettings.conf is not present, so returning"), std::string::npos);
}

TEST(SettingsFile, CommentsOnlyStillApplyTheEndOfFileDefaults) {
  SettingsAgent agent;
  bci().qxcPort = 9;
  EXPECT_EQ(agent.read("# a comment\n\n qxcHost=192.0.2.10\n\tqxcPort=1\n"), 0);
  EXPECT_EQ(bci().qxcHost, nullptr);
  EXPECT_EQ(bci().qxcPort, 443);
  EXPECT_EQ(entry(0).qxc_port, 443u);
  EXPECT_EQ(app().supportedProtocolArray[0], QX_PROTOCOL_WSS);
  EXPECT_STREQ(app().QXSys.supportedProtocolsString, "WSS");
  EXPECT_NE(bci().lastModifiedDate, 0);
  EXPECT_EQ(bci().prevFileSize, 44);
  // The identity defaults come with the first line that is read.
  EXPECT_EQ(bci().endPointPrefix, nullptr);
}

TEST(SettingsFile, KeysMatchByPrefixInAnyCaseAndValuesAreNotTrimmed) {
  struct Case {
    const char* line;
    const char* member;  // "host", "tier", "server", "instance", "prefix"
    const char* expected;
  } cases[] = {
      {"QXCHOST=192.0.2.10", "host", "192.0.2.10"},
      {"qxcHostName=192.0.2.11", "host", "192.0.2.11"},
      {"qxcHost=", "host", nullptr},
      {"qxcHost", "host", nullptr},
      {"qxcHost=not-an-ip", "host", nullptr},
      {"tier = web", "tier", " web"},
      {"TierName=shop", "tier", "shop"},
      {"tier=a=b", "tier", "a=b"},
      {"serverName=srv", "server", "srv"},
      {"instance=inst\r\nignored", "instance", "inst"},
      {"endPointPrefix=ws-path", "prefix", "ws-path"},
  };
  SettingsAgent agent;
  for (const Case& c : cases) {
    qxSetText(&bci().tierName, nullptr);
    qxSetText(&bci().qxcHost, nullptr);
    EXPECT_EQ(agent.read(std::string(c.line) + "\n"), 0) << c.line;
    std::string m = c.member;
    const char* got = m == "host"     ? bci().qxcHost
                      : m == "tier"   ? bci().tierName
                      : m == "server" ? bci().appServerName
                      : m == "prefix" ? bci().endPointPrefix
                                      : bci().appName;
    if (c.expected)
      EXPECT_STREQ(got, c.expected) << c.line;
    else if (m == "host")
      EXPECT_EQ(got, nullptr) << c.line;
  }
}

TEST(SettingsFile, EveryKeyOfTheTable) {
  SettingsAgent agent;
  EXPECT_EQ(agent.read("QX_LOG_RETENTION_DAYS=3\n"
                       "qxcHost=192.0.2.10\n"
                       "qxcPort=7892\n"
                       "stackSize=1024\n"
                       "QXC_COMM_PROTOCOL=TCP:7892,WSS:443\n"
                       "autoScalingMode=3\n"
                       "agentTraceLevel=4\n"
                       "agentPCTraceLevel=2\n"
                       "instrumentSleep=7\n"
                       "proxyMode=0\n"
                       "proxyConType=1\n"
                       "proxyIP=10.0.0.1\n"
                       "proxyPort=8000\n"
                       "proxyProtocol=WSS\n"
                       "qxAgentDebugLogging=1\n"
                       "noSuchKey=5\n"),
            0);
  EXPECT_EQ(bci().pastLog, 3);
  EXPECT_STREQ(bci().qxcHost, "192.0.2.10");
  EXPECT_STREQ(entry(0).qxc_host, "192.0.2.10");
  EXPECT_EQ(entry(0).state, 1);
  EXPECT_EQ(entry(0).qxc_port, 7892u);
  EXPECT_EQ(bci().qxcPort, 7892);
  EXPECT_EQ(bci().stackSize, 1024);
  EXPECT_EQ(app().supportedProtocolArray[0], QX_PROTOCOL_TCP);
  EXPECT_EQ(app().supportedProtocolArray[1], QX_PROTOCOL_WSS);
  EXPECT_EQ(app().ActiveAgentProtocolIndex, QX_PROTOCOL_TCP);
  EXPECT_EQ(app().lws_active, 0);
  EXPECT_STREQ(app().QXSys.supportedProtocolsString, "TCP,WSS");
  EXPECT_EQ(bci().autoScalingMode, 3);
  EXPECT_EQ(app().QXSys.agentTraceLevel, 4);
  EXPECT_EQ(app().QXSys.agentPCTraceLevel, 2);
  EXPECT_EQ(app().instrumentSleep, 7);
  EXPECT_EQ(app().QXSys.proxyConType, 0);
  EXPECT_STREQ(app().QXSys.proxyIP, "10.0.0.1");
  EXPECT_EQ(app().QXSys.proxyPort, 8000);
  EXPECT_EQ(app().QXSys.proxyProtocol, QX_PROTOCOL_WSS);
  EXPECT_EQ(app().sendLogsToProxy, 1);
  EXPECT_EQ(bci().num_qxc_config, 1);
  EXPECT_EQ(app().qx_dr_state, 0);
}

TEST(SettingsFile, BadNumbersAndStackSizes) {
  struct Case {
    const char* line;
    int stack;
    int port;
  } cases[] = {
      {"stackSize=300", 512, 443}, {"stackSize=512", 512, 443}, {"stackSize=256", 256, 443},
      {"stackSize=x", 512, 443},   {"qxcPort=abc", 512, 0},     {"qxcPort=  81", 512, 81},
  };
  SettingsAgent agent;
  for (const Case& c : cases) {
    bci().stackSize = 512;
    agent.read(std::string(c.line) + "\n");
    EXPECT_EQ(bci().stackSize, c.stack) << c.line;
    EXPECT_EQ(bci().qxcPort, c.port) << c.line;
  }
}

TEST(SettingsFile, ProxyClientIgnoresTheProtocolList) {
  qxtest::ProxyClientModeOn proxyClientMode;
  SettingsAgent agent;
  agent.read("proxyMode=1\nQXC_COMM_PROTOCOL=TCP:7892\n");
  EXPECT_EQ(app().QXSys.proxyMode, 1);
  EXPECT_EQ(app().qxProxyMode, 1);
  EXPECT_EQ(app().supportedProtocolArray[0], QX_PROTOCOL_WSS);
  EXPECT_EQ(bci().qxcPort, 443);
}

TEST(SettingsFile, ProxyClientModeIsRefused) {
  qxtest::ProxyClientModeOff proxyClientModeOff;
  SettingsAgent agent;
  agent.read("proxyMode=1\nQXC_COMM_PROTOCOL=TCP:7892\n");
  EXPECT_EQ(app().QXSys.proxyMode, 0);
  EXPECT_EQ(app().qxProxyMode, 1);
  EXPECT_EQ(app().supportedProtocolArray[0], QX_PROTOCOL_TCP);
}

TEST(SettingsFile, OverLongLinesAreReadInPieces) {
  SettingsAgent agent;
  std::string tier(3000, 'x');
  EXPECT_EQ(agent.read("tier=" + tier + "\nserver=s1\n"), 0);
  EXPECT_EQ(std::strlen(bci().tierName), 2047u - 5u);
  EXPECT_STREQ(bci().appServerName, "s1");
}

TEST(SettingsFile, InstanceAsTierRemembersTheTier) {
  SettingsAgent agent;
  agent.read("TRV_INSTANCE_AS_TIER=1\ntier=x\n");
  EXPECT_STREQ(bci().tierName, "pool1");
  EXPECT_EQ(bci().TRV_INSTANCE_AS_TIER, 1);
  agent.read("TRV_INSTANCE_AS_TIER=1\ntier=x\nTRV_INSTANCE_AS_TIER=0\n");
  EXPECT_STREQ(bci().tierName, "x");
  EXPECT_EQ(bci().TRV_INSTANCE_AS_TIER, 0);
}

TEST(SettingsFile, BackupCollectors) {
  SettingsAgent agent;
  agent.read(
      "qxcHost=192.0.2.1\n"
      "backupQxcHostName=a\nbackupQxcHostName=a2\nbackupQxcPort=1\n"
      "backupQxcHostName=b\nbackupQxcPort=2\n");
  EXPECT_STREQ(entry(1).qxc_host, "a2");
  EXPECT_EQ(entry(1).qxc_port, 1u);
  EXPECT_STREQ(entry(2).qxc_host, "b");
  EXPECT_EQ(entry(2).qxc_port, 2u);
  EXPECT_EQ(app().qx_dr_state, 1);
  EXPECT_EQ(bci().num_qxc_config, 4);
}

TEST(SettingsFile, EightBackupsGrowTheList) {
  SettingsAgent agent;
  std::string text = "qxcHost=192.0.2.1\nqxcPort=7892\n";
  for (int i = 1; i <= 8; ++i)
    text += "backupQxcHostName=h" + std::to_string(i) + "\nbackupQxcPort=" + std::to_string(100 + i) + "\n";
  agent.read(text);
  EXPECT_EQ(app().server_arr_size, 10u);
  EXPECT_STREQ(entry(0).qxc_host, "192.0.2.1");
  EXPECT_EQ(entry(0).qxc_port, 7892u);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(std::string(entry(i).qxc_host), "h" + std::to_string(i));
    EXPECT_EQ(entry(i).qxc_port, static_cast<uint32_t>(100 + i));
  }
  EXPECT_EQ(entry(9).qxc_host, nullptr);
  // The control thread's fresh start clears the list.
  clear_qxc_server_setting();
  EXPECT_EQ(app().qx_dr_state, 0);
  EXPECT_EQ(bci().num_qxc_config, 0);
  for (uint32_t i = 0; i < app().server_arr_size; ++i) {
    EXPECT_EQ(entry(i).qxc_host, nullptr);
    EXPECT_EQ(entry(i).qxc_port, 0u);
  }
}

TEST(SettingsFile, SaasEndpointNeedsTheProjectKeyFirst) {
  SettingsAgent agent;
  agent.read("qxSaasURL=198.51.100.1:8443\nqxcHost=192.0.2.1\n");
  EXPECT_EQ(bci().saasMode, 0);
  EXPECT_STREQ(entry(0).qxc_host, "192.0.2.1");
  EXPECT_EQ(entry(0).saasServer, 0);
  clear_qxc_server_setting();
  qxSetText(&bci().appName, nullptr);
  bci().autoScalingMode = 3;
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  EXPECT_EQ(agent.read("qxProjectKey=pk-secret\nqxSaasURL=198.51.100.1:8443\n"), 0);
  EXPECT_EQ(bci().saasMode, 1);
  EXPECT_STREQ(bci().projectKey, "pk-secret");
  EXPECT_STREQ(entry(0).qxc_host, "198.51.100.1");
  EXPECT_EQ(entry(0).qxc_port, 8443u);
  EXPECT_EQ(entry(0).saasServer, 1);
  EXPECT_EQ(entry(0).state, 1);
  EXPECT_EQ(bci().num_qxc_config, 2);
  EXPECT_STREQ(app().QXSys.supportedProtocolsString, "WSS");
  // The end-of-file defaults do not apply in SaaS mode.
  EXPECT_EQ(bci().qxcPort, 443);
  EXPECT_EQ(bci().appName, nullptr);
  std::string trace = agent.traceText();
  EXPECT_NE(trace.find("SaaS endpoint '198.51.100.1:8443'"), std::string::npos);
  EXPECT_EQ(trace.find("pk-secret"), std::string::npos);
}

TEST(SettingsFile, InstanceNameFollowsTheAutoScalingMode) {
  struct Case {
    int mode;
    const char* expected;
  } cases[] = {{1, "pool1_77"}, {0, "pool1*"}, {3, "pool1"}, {2, nullptr}};
  SettingsAgent agent;
  for (const Case& c : cases) {
    qxSetText(&bci().appName, nullptr);
    app().processID = 77;
    bci().autoScalingMode = c.mode;
    agent.read("# nothing\n");
    if (c.expected)
      EXPECT_STREQ(bci().appName, c.expected) << c.mode;
    else
      EXPECT_EQ(bci().appName, nullptr) << c.mode;
  }
  // Without a pool name the process name is taken.
  qxSetText(&bci().appName, nullptr);
  free(pool_name);
  pool_name = nullptr;
  agent.read("# nothing\n");
  EXPECT_STREQ(bci().appName, "proc1");
}

TEST(SettingsFile, TagsAndAttributesAreReadOnce) {
  SettingsAgent agent;
  agent.read("tags =dc=inline:x\nTAGS=dc=inline:eu-west,env=inline:prod\nattributes=team=inline:pay\n");
  EXPECT_STREQ(bci().json_tag, "{\"Technology\":\"PHP\",\"dc\":\"eu-west\",\"env\":\"prod\"}");
  EXPECT_STREQ(bci().tierAttr, "{\"team\":\"pay\"}");
  agent.read("tags=dc=inline:other\nattributes=team=inline:other\n");
  EXPECT_STREQ(bci().json_tag, "{\"Technology\":\"PHP\",\"dc\":\"eu-west\",\"env\":\"prod\"}");
  EXPECT_STREQ(bci().tierAttr, "{\"team\":\"pay\"}");
}

TEST(SettingsFile, NotReadInClusterModeOrWhenTheEnvironmentConfigures) {
  SettingsAgent agent;
  agent.home.writeFile("config/qxsettings.conf", "tier=web\n");
  app().server.isClusterMode = 1;
  EXPECT_EQ(read_conf_file(), 0);
  app().server.isClusterMode = 0;
  bci().isEnableEnvVar = 1;
  EXPECT_EQ(read_conf_file(), 0);
  EXPECT_STREQ(bci().tierName, "Default");
}

TEST(SettingsFile, ChangeIsNoticed) {
  SettingsAgent agent;
  agent.read("tier=web\n");
  EXPECT_EQ(check_file_size_of_qxsetting_files(1), 0);
  agent.home.writeFile("config/qxsettings.conf", "tier=webshop\n");
  EXPECT_EQ(check_file_size_of_qxsetting_files(1), 1);
  // A poll records nothing.
  EXPECT_EQ(check_file_size_of_qxsetting_files(1), 1);
  EXPECT_EQ(check_file_size_of_qxsetting_files(0), 0);
  EXPECT_EQ(check_file_size_of_qxsetting_files(1), 0);
  unlink((agent.home.agentDir() + "/config/qxsettings.conf").c_str());
  EXPECT_EQ(check_file_size_of_qxsetting_files(1), 1);
}

TEST(SettingsFile, SearchKeyword) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {"qxcHost=1", "qxcHost", "1"}, {"QXCHOSTNAME=1", "qxcHost", "1"}, {"qxcHost=", "qxcHost", nullptr},
      {"qxcHost", "qxcHost", nullptr}, {"qxc=1", "qxcHost", nullptr},   {"tier=a=b", "tier", "a=b"},
      {" tier=a", "tier", nullptr},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    char* v = search_keyword(line.data(), c.key);
    if (c.value)
      EXPECT_STREQ(v, c.value) << c.line;
    else
      EXPECT_EQ(v, nullptr) << c.line;
    EXPECT_EQ(line, c.line);
  }
}

// ---- processes.conf ----

TEST(ProcessList, EntriesAndLookup) {
  SettingsAgent agent;
  readProcessConfFile();
  EXPECT_EQ(total_process_entries, 0);
  std::string text = "# processes\nPOOL1.conf|1\nnobar\nother|0\n";
  for (int i = 0; i < 60; ++i) text += "p" + std::to_string(i) + "|2\n";
  agent.home.writeFile("config/processes.conf", text);
  readProcessConfFile();
  EXPECT_EQ(total_process_entries, 63);
  EXPECT_STREQ(processInfoStruct[0].processName, "POOL1");
  EXPECT_EQ(processInfoStruct[1].processName, nullptr);
  EXPECT_EQ(checkProcessNameInfo("pool1"), 1);
  EXPECT_EQ(checkProcessNameInfo("other"), 0);
  EXPECT_EQ(checkProcessNameInfo(nullptr), 0);
  EXPECT_STREQ(processInfoStruct[62].processName, "p59");
}

// ---- proxysetting.conf ----

TEST(ProxySettings, FileFillsTheProxyRecordAndTheCollectorList) {
  StartedAgent agent;
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  initializeProxyStruct();
  EXPECT_EQ(readQXProxyConfig(), -1);
  EXPECT_EQ(QXProxy.proxyPort, 443u);
  EXPECT_STREQ(QXProxy.proxyHost, "127.0.0.1");
  EXPECT_NE(agent.traceText().find("proxysetting.conf is not present, so returning."), std::string::npos);

  agent.home.writeFile("config/proxysetting.conf",
                       "# proxy\nproxyPort=7892\nproxyudpPort=7893\nproxyudpTimeout=60\nproxyConType=1\n"
                       "qxcHost=192.0.2.20\nqxcPort=7892\ntierName=web\nserverName=s\ninstance=i\nfoo=1\n");
  EXPECT_EQ(readQXProxyConfig(), 0);
  EXPECT_EQ(QXProxy.proxyPort, 7892u);
  EXPECT_EQ(QXProxy.udpPort, 7893u);
  EXPECT_EQ(QXProxy.udpTimeout, 60);
  EXPECT_EQ(QXProxy.proxyConType, 0);
  EXPECT_STREQ(QXProxy.qxcHost, "192.0.2.20");
  EXPECT_EQ(QXProxy.qxcPort, 7892u);
  EXPECT_STREQ(QXProxy.tierName, "web");
  EXPECT_STREQ(QXProxy.serverName, "s");
  EXPECT_STREQ(QXProxy.appName, "i");
  EXPECT_STREQ(entry(0).qxc_host, "192.0.2.20");
  EXPECT_EQ(entry(0).qxc_port, 7892u);
  EXPECT_EQ(entry(0).state, 1);
  EXPECT_NE(agent.traceText().find("Found unknown keyword<foo=1>. Ignored :D :P"), std::string::npos);
  initializeProxyStruct();
  EXPECT_EQ(QXProxy.qxcHost, nullptr);
  EXPECT_EQ(QXProxy.proxyPort, 443u);
}

// The proxy server's own listeners and limits; a bad value is logged and leaves the default.
TEST(ProxySettings, ListenersAndLimitsOfTheProxyServer) {
  StartedAgent agent;
  initializeProxyStruct();
  agent.home.writeFile("config/proxysetting.conf",
                       "proxyHost=192.0.2.7\nproxyPort=7892\nproxyUnixDomainPath=/run/qx/proxy.sock\n"
                       "proxyUnixGroup=qxagents\nproxyRegistrationTimeout=9\nproxyMaxInstances=16\n"
                       "proxyudpMaxInstances=8\nproxyudpReceiveBuffer=4194304\n"
                       "proxyCertDir=/etc/qx/proxy-certs\nproxyAllowedPeers=192.0.2.9, 192.0.2.10\n"
                       "proxyInstanceRelease=30\nproxyMaxConnectionsPerUser=64\n");
  EXPECT_EQ(readQXProxyConfig(), 0);
  EXPECT_EQ(QXProxy.proxyInstanceReleaseSecs, 30);
  EXPECT_EQ(QXProxy.proxyMaxConnectionsPerUser, 64);
  EXPECT_STREQ(QXProxy.proxyAllowedPeers, "192.0.2.9, 192.0.2.10");
  EXPECT_STREQ(QXProxy.proxyHost, "192.0.2.7");  // a named host stands whatever order the lines have
  EXPECT_EQ(QXProxy.proxyPort, 7892u);
  EXPECT_STREQ(QXProxy.qxProxyUnixDomainPath, "/run/qx/proxy.sock");
  EXPECT_EQ(QXProxy.proxyConType, 2);
  EXPECT_STREQ(QXProxy.proxyUnixGroup, "qxagents");
  EXPECT_EQ(QXProxy.proxyRegistrationTimeoutSecs, 9);
  EXPECT_EQ(QXProxy.proxyMaxInstances, 16);
  EXPECT_EQ(QXProxy.udpMaxInstances, 8);
  EXPECT_EQ(QXProxy.udpReceiveBufferBytes, 4194304);
  EXPECT_STREQ(QXProxy.proxyCertDir, "/etc/qx/proxy-certs");

  initializeProxyStruct();
  std::free(QXProxy.qxProxyUnixDomainPath);
  QXProxy.qxProxyUnixDomainPath = nullptr;
  QXProxy.proxyConType = 0;
  agent.home.writeFile("config/proxysetting.conf",
                       "proxyHost=\nproxyUnixDomainPath=relative.sock\nproxyRegistrationTimeout=0\n"
                       "proxyMaxInstances=513\nproxyMaxInstances=12x\nproxyudpMaxInstances=-3\n"
                       "proxyudpMaxInstances=513\nproxyudpReceiveBuffer=-1\nproxyudpReceiveBuffer=99999999999\n");
  EXPECT_EQ(readQXProxyConfig(), 0);
  EXPECT_STREQ(QXProxy.proxyHost, "127.0.0.1");
  EXPECT_EQ(QXProxy.qxProxyUnixDomainPath, nullptr);
  EXPECT_EQ(QXProxy.proxyConType, 0);
  EXPECT_EQ(QXProxy.proxyRegistrationTimeoutSecs, 0);
  EXPECT_EQ(QXProxy.proxyMaxInstances, 0);
  EXPECT_EQ(QXProxy.udpMaxInstances, 0);
  EXPECT_EQ(QXProxy.udpReceiveBufferBytes, 0);
  const std::string trace = agent.traceText();
  for (const char* refused : {"proxyudpMaxInstances must be a number from 0 to 512: '-3' is ignored",
                              "proxyudpMaxInstances must be a number from 0 to 512: '513' is ignored",
                              "proxyudpReceiveBuffer must be a number from 0 to 268435456: '-1' is ignored",
                              "proxyudpReceiveBuffer must be a number from 0 to 268435456: '99999999999' is ignored"})
    EXPECT_NE(trace.find(refused), std::string::npos) << refused;
  EXPECT_NE(trace.find("proxyUnixDomainPath must be an absolute path: 'relative.sock' is ignored"), std::string::npos);
  EXPECT_NE(trace.find("proxyMaxInstances must be a number from 1 to 512: '513' is ignored"), std::string::npos);
  EXPECT_NE(trace.find("proxyMaxInstances must be a number from 1 to 512: '12x' is ignored"), std::string::npos);
  initializeProxyStruct();
}

TEST(ProxySettings, ProxyServerWithoutCollectorHostFails) {
  SettingsAgent agent;
  QXProxy.proxyServerFlag = 1;
  app().qxProxyMode = 1;
  EXPECT_EQ(agent.read("tier=ignored-in-the-proxy\n"), 1);
  QXProxy.proxyServerFlag = 0;
  EXPECT_STREQ(bci().tierName, "Default");
  EXPECT_NE(agent.traceText().find("qxchost field is mandatory.Please check..."), std::string::npos);
}
