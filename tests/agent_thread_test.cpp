// The agent side of a local proxy server: its switch, its port and its line buffer.
#include "agent_thread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "QXControlBuffer.h"
#include "QXInstrumentationFiles.h"
#include "QXMethodManager.h"
#include "QXSQLProcessor.h"
#include "qx_agent.h"
#include "support/agent_fixture.h"
#include "support/scoped_env.h"

namespace {

struct AgentSideProxy : qxtest::StartedAgent {
  AgentSideProxy() : StartedAgent("PHP", 0, "pool1", "proc1") {}
  QXAgentSetting_t& setting() { return QXProxyInstance->QXAgentSetting; }
  int readPort(const std::string& text) {
    home.writeFile("config/proxysetting.conf", text);
    return read_proxy_conf_file();
  }
};

TEST(AgentProxySettings, PortFromTheProxySettingsFile) {
  AgentSideProxy agent;
  EXPECT_EQ(read_proxy_conf_file(), 1);  // no file
  EXPECT_EQ(agent.readPort("# comment\nproxyPort=9090\n"), 0);
  EXPECT_EQ(agent.setting().proxyPort, 9090);
  EXPECT_EQ(agent.readPort("proxyPort=1\nPROXYPORT=2\r\n"), 0);  // a later line wins; any case
  EXPECT_EQ(agent.setting().proxyPort, 2);
  agent.setting().proxyPort = 0;
  EXPECT_EQ(agent.readPort(" proxyPort=9090\nother=1\n"), 1);  // a leading blank skips the line
  EXPECT_EQ(agent.setting().proxyPort, 0);
  EXPECT_NE(agent.traceText().find("Error in content of file"), std::string::npos);
}

TEST(AgentProxySettings, SwitchFromTheEnvironment) {
  AgentSideProxy agent;
  QXAgentSettingInit();
  checkEnableProxyAgent();
  EXPECT_EQ(agent.setting().enableProxyServer, 0);  // unset: unchanged
  qxtest::ScopedEnv env{{"QX_ENABLE_PROXY_SERVER", "1x"}};
  checkEnableProxyAgent();
  EXPECT_EQ(agent.setting().enableProxyServer, 1);
}

// The defaults of an instance's proxy switches give the database backend its default name again,
// which a profile applied afterwards files its backend record under.
TEST(AgentProxySettings, DefaultsResetTheDatabaseBackendName) {
  AgentSideProxy agent;
  setDBIPName("mydb", "DBIPName", 0);
  ASSERT_STREQ(QXProxyInstance->QXSQLProcessor.DBIPName, "SQL_mydb");
  agent.setting().proxyPort = 9090;
  agent.setting().enableProxyServer = 1;
  QXAgentSettingInit();
  EXPECT_EQ(agent.setting().proxyPort, 0);
  EXPECT_EQ(agent.setting().enableProxyServer, 0);
  EXPECT_STREQ(QXProxyInstance->QXSQLProcessor.DBIPName, "DB_SQLDB");
  EXPECT_STREQ(QXProxyInstance->sqlDefaultDBName, "DB_SQLDB");
  setMethodHashMapNode("m|A|a|0|0\n");
  node_t* table = QXProxyInstance->methodHashMapNode.load();
  EXPECT_NE(getMethodPropFromMethodName("DB_SQLDB", table), nullptr);
  EXPECT_EQ(getMethodPropFromMethodName("SQL_mydb", table), nullptr);
}

TEST(AgentProxySettings, LineBufferKeepsItsUnfinishedTail) {
  AgentSideProxy agent;
  controlSocketBuffer_t b{};
  agentSockBufInit(&b);
  ASSERT_NE(b.read_socket_buf, nullptr);
  EXPECT_EQ(b.read_len, QX_CTRL_BUF_LEN);
  const char text[] = "line one\nline two\npartial";
  std::memcpy(b.read_socket_buf, text, sizeof text - 1);
  b.readBytes = b.writeOffset = static_cast<int>(sizeof text - 1);
  processAgentConnectionMessage(&b);
  EXPECT_EQ(b.readOffset, 0);
  EXPECT_EQ(b.writeOffset, 7);
  EXPECT_EQ(std::string(b.read_socket_buf, 7), "partial");
  // Offsets past the buffer are refused, not followed.
  b.readOffset = static_cast<int>(QX_CTRL_BUF_LEN);
  b.readBytes = 10;
  processAgentConnectionMessage(&b);
  EXPECT_EQ(b.readBytes, 10);
  std::free(b.read_socket_buf);
}

}  // namespace
