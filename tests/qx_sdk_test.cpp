#include "qx_sdk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "qx_agent.h"
#include "qxlb_mt_log.h"
#include "support/agent_home.h"

namespace {

struct SdkStart {
  qxtest::AgentHome home;
  explicit SdkStart(const std::string& agentType = "cppAgent") : home(agentType) {
    home.exportHome();
    qxInitWaitMs = 0;
    qxShutdownStepMs = 20;
  }
  std::string sdkLogPath() const {
    auto files = qxtest::filesWithPrefix(home.logsDir(), "qx_sdk_");
    return files.empty() ? std::string() : home.logsDir() + "/" + files[0];
  }
  ~SdkStart() { agent_shutdown(); }
};

}  // namespace

TEST(SdkStartUp, WithoutHomeNothingStarts) {
  unsetenv("QXHOME");
  qxInitWaitMs = 0;
  qx_init2("cppAgent", "log", nullptr, nullptr);
  EXPECT_EQ(initializeSDK, 0);
  EXPECT_EQ(qxCurrentInstance(), nullptr);
  EXPECT_EQ(trace_log_key, nullptr);
  EXPECT_EQ(qx_bt_begin("/x", nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(qx_bt_end(nullptr, 200, 0, nullptr), 0);

  setenv("QXHOME", "/nonexistent/qxhome", 1);
  qx_init2("cppAgent", "log", nullptr, nullptr);
  EXPECT_EQ(initializeSDK, 0);
  EXPECT_EQ(qxCurrentInstance(), nullptr);
}

TEST(SdkStartUp, ApiLogNameHeaderAndLevels) {
  setenv("TRV_APP_AGENT_LOGGINGLEVEL", "info", 1);
  SdkStart s;
  qx_init2("cppAgent", "mylog", nullptr, "myAgent");
  EXPECT_EQ(initializeSDK, 1);
  EXPECT_EQ(sdk_log_level, QX_SDK_INFO);
  EXPECT_STREQ(QXProxyInstance->agentName, "myAgent");
  std::string path = s.sdkLogPath();
  std::regex name(".*/cppAgent/logs/qx_sdk_\\d{14}_" + std::to_string(getpid()) + "\\.log_0");
  EXPECT_TRUE(std::regex_match(path, name)) << path;

  QX_SDK_LOG(QX_SDK_DEBUG, "debug line");
  QX_SDK_LOG(QX_SDK_WARNING, "warning %d", 3);
  qx_sdk_trace_log(0, "f", 1, "no prefix 0");
  qx_sdk_trace_log(6, "f", 1, "no prefix 6");
  qx_free();

  auto lines = qxtest::splitLines(qxtest::readFile(path));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "#Date      TimeStamp|PID   |level|function_name:line|format");
  std::string pid = std::to_string(getpid());
  std::regex info(R"(\d{1,2}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d \|)" + pid + R"( \|INFO \|qx_init2 : \d+ \|Method Called, sdk_pool created)");
  EXPECT_TRUE(std::regex_match(lines[1], info)) << lines[1];
  std::string all = qxtest::readFile(path);
  EXPECT_EQ(all.find("debug line"), std::string::npos);
  EXPECT_NE(all.find("|WARNING |TestBody : "), std::string::npos);
  EXPECT_NE(all.find("\nno prefix 0\nno prefix 6\n"), std::string::npos);
  EXPECT_NE(lines.back().find("|INFO |qx_free : "), std::string::npos);
  EXPECT_NE(lines.back().find("|Method End"), std::string::npos);
}

TEST(SdkStartUp, LevelSettingTable) {
  struct Case {
    const char* value;
    int level;
  } cases[] = {{"CRITICAL", 4}, {"warning", 3}, {"Info", 2}, {"DEBUG", 1}, {"ERROR", 5}, {"verbose", 5}, {nullptr, 5}};
  qxtest::AgentHome home;
  for (const Case& c : cases) {
    sdk_log_level = 5;
    if (c.value) setenv("TRV_APP_AGENT_LOGGINGLEVEL", c.value, 1);
    else unsetenv("TRV_APP_AGENT_LOGGINGLEVEL");
    qx_sdk_log_init(home.root().c_str());
    EXPECT_EQ(sdk_log_level, c.level) << (c.value ? c.value : "(unset)");
  }
}

TEST(SdkStartUp, SecondInitReturnsAtOnceAndEmptyAgentTypeLogsInHome) {
  SdkStart s("");
  qx_init2("", "log", nullptr, "");
  QXProxyInstance_t* first = QXProxyInstance;
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(s.sdkLogPath().empty());
  // The agent registers under the program's short name.
  EXPECT_STREQ(first->agentName, program_invocation_short_name);
  qxInitWaitMs = 60000;  // a second start-up must not wait again
  qx_init2("", "log", nullptr, "");
  EXPECT_EQ(QXProxyInstance, first);
}

TEST(SdkStartUp, DumpLogFollowsTheControlTraceLevel) {
  SdkStart s;
  qx_init2("cppAgent", "log", nullptr, "a");
  std::string trace = trace_log_key->log_file[0];
  dumpLog("hidden text");
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  dumpLog("shown text");
  std::string text = qxtest::readFile(trace);
  EXPECT_EQ(text.find("hidden text"), std::string::npos);
  EXPECT_NE(text.find("|CONTROL_THREAD|qx_sdk.cpp|"), std::string::npos);
  EXPECT_NE(text.find("|dumpLog|Error|shown text"), std::string::npos);
}
