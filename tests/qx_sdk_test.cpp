#include "qx_sdk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "flowpath/QXFlowpathGenerator.h"
#include "qx_agent.h"
#include "qxlb_mt_log.h"
#include "qxlb_mem_pool.h"
#include "support/agent_home.h"
#include "support/bt_registry.h"
#include "support/tracing_fixture.h"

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

// At its size the API log goes on in its second file, started afresh; the two files take turns, so
// a chatty host at DEBUG never fills the disk. The size is counted in 64 bits.
TEST(SdkStartUp, ApiLogTakesTurnsBetweenTwoFilesAtItsSize) {
  setenv("TRV_APP_AGENT_LOGGINGLEVEL", "debug", 1);
  SdkStart s;
  qx_init2("cppAgent", "mylog", nullptr, "myAgent");
  const std::string first = s.sdkLogPath();
  ASSERT_FALSE(first.empty());
  const std::string second = first.substr(0, first.size() - 1) + "1";
  qxSDKLog* log = qx_sdk_log.load();
  EXPECT_EQ(log->max_file_size, 10485760);
  constexpr long long kSize = 16384;
  log->max_file_size = kSize;
  // Each call writes its lines at DEBUG and INFO; no run is needed for that.
  auto call = [](int i) { qx_bt_begin(("/turn/" + std::to_string(i)).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr); };
  int calls = 0;
  auto callsUntil = [&](auto done) {
    for (int n = 0; n < 100000 && !done(); ++n) call(calls++);
  };
  auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
  callsUntil([&] { return exists(second); });
  ASSERT_TRUE(exists(second));
  // The first file stopped at its size (the line that reached it is the last).
  std::string full = qxtest::readFile(first);
  EXPECT_GE(static_cast<long long>(full.size()), kSize);
  EXPECT_LT(static_cast<long long>(full.size()), kSize + 1024);
  // Once the second is full too, the first starts again from its header.
  callsUntil([&] { return qxtest::readFile(first).size() < full.size(); });
  call(calls++);
  std::fflush(log->file_fp);
  const std::string restarted = qxtest::readFile(first);
  ASSERT_LT(restarted.size(), full.size());
  EXPECT_EQ(restarted.rfind("#Date      TimeStamp|PID   |level|function_name:line|format\n", 0), 0u);
  EXPECT_NE(restarted.find("bt_name = [/turn/" + std::to_string(calls - 1) + "]"), std::string::npos);
  EXPECT_EQ(qxtest::filesWithPrefix(s.home.logsDir(), "qx_sdk_").size(), 2u);
  // A size past what 32 bits hold is counted, not wrapped: the file is not switched early.
  const long long big = 3LL << 30;
  log->max_file_size = big;
  log->cur_file_size = 0x7fffffffLL - 10;
  call(calls++);
  std::fflush(log->file_fp);
  EXPECT_GT(log->cur_file_size, 0x7fffffffLL);
  EXPECT_NE(qxtest::readFile(first).find("bt_name = [/turn/" + std::to_string(calls - 1) + "]"), std::string::npos)
      << "the line went to the file in use";
  qx_free();
  unsetenv("TRV_APP_AGENT_LOGGINGLEVEL");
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

// ---- Transactions, methods and callouts ----

namespace {

// The API started through qx_init2 (with its log) and a test run marked running.
struct SdkTracing {
  SdkStart start;
  SdkTracing() {
    setenv("TRV_APP_AGENT_LOGGINGLEVEL", "INFO", 1);
    qx_init2("cppAgent", "log", nullptr, "a");
    qxtest::startTracing();
    QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  }
  ~SdkTracing() {
    qxtest::stopTracingClocks();
    qxtest::releaseBTTagMap();
  }
  std::string apiLog() const {
    std::fflush(qx_sdk_log.load()->file_fp);
    return qxtest::readFile(start.sdkLogPath());
  }
};

int busyStates() { return qxBusyStateCount(); }

}  // namespace

TEST(SdkTransactions, NoHandleBeforeARunOrWhileAStopIsPending) {
  SdkTracing t;
  Server_t& server = QXProxyInstance->server;
  server.testRunRunning = 0;
  EXPECT_EQ(qx_bt_begin("/x", nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  server.testRunRunning = 1;
  server.gettingstopInstrumenatation = 1;
  EXPECT_EQ(qx_bt_begin("/x", nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  server.gettingstopInstrumenatation = 0;
  EXPECT_EQ(busyStates(), 0);
  qxBTHandle h = qx_bt_begin("/x", "any-header-name", nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(busyStates(), 1);
  EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);
}

TEST(SdkTransactions, EmptyBtNameIsRefused) {
  SdkTracing t;
  EXPECT_EQ(qx_bt_begin("", nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(qx_bt_begin(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(busyStates(), 0);
  EXPECT_NE(t.apiLog().find("|ERROR |qx_bt_begin : "), std::string::npos);
  EXPECT_NE(t.apiLog().find("ERROR: Invalid Argument Passed, bt_name = []"), std::string::npos);
}

TEST(SdkTransactions, SecondEndOnOneHandleIsRefusedAndTheStateReturnsOnce) {
  SdkTracing t;
  qxBTHandle h = qx_bt_begin("/x", nullptr, nullptr, nullptr, nullptr, nullptr);
  int freeBefore = qxFreeStateCount();
  EXPECT_EQ(qx_bt_end(h, 0, 0, nullptr), 0);
  EXPECT_EQ(qxFreeStateCount(), freeBefore + 1);
  EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), -1);
  EXPECT_EQ(qxFreeStateCount(), freeBefore + 1);
  EXPECT_EQ(busyStates(), 0);
  EXPECT_NE(t.apiLog().find("ERROR: Invalid Argument Passed, bt_handle = ["), std::string::npos);
  // Status 0 ends the transaction as 200.
  std::vector<std::string> r = qxtest::pendingRecords({2, 4});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r[1].find(",200,10,"), std::string::npos) << r[1];
}

TEST(SdkTransactions, AReclaimedHandleDoesNothing) {
  SdkTracing t;
  qxBTHandle h = qx_bt_begin("/x", nullptr, nullptr, nullptr, nullptr, nullptr);
  dumpFpFromBusyList();
  std::string before = qxtest::pendingPoolBytes();
  qx_method_entry(h, "m");
  qx_method_exit(h, "m", nullptr);
  EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), -1);
  EXPECT_EQ(qxtest::pendingPoolBytes(), before);
  EXPECT_NE(t.apiLog().find("ERROR: Invalid Arguments, bt_handle = ["), std::string::npos);
  // The state serves the next transaction; the old handle still finds nothing.
  qxBTHandle next = qx_bt_begin("/y", nullptr, nullptr, nullptr, nullptr, nullptr);
  qx_method_entry(h, "m");
  EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), -1);
  EXPECT_EQ(qx_bt_end(next, 200, 0, nullptr), 0);
}

TEST(SdkTransactions, MethodCallsCheckTheirArguments) {
  SdkTracing t;
  qxBTHandle h = qx_bt_begin("/x", nullptr, nullptr, nullptr, nullptr, nullptr);
  qx_method_entry(h, "");
  qx_method_entry(nullptr, "m");
  qx_method_exit(h, nullptr, nullptr);
  std::string log = t.apiLog();
  EXPECT_NE(log.find("ERROR: Invalid Arguments, bt_handle = [(nil)], method = [m]"), std::string::npos);
  EXPECT_NE(log.find("method = [(null)]"), std::string::npos);
  qx_method_entry(h, "m");
  EXPECT_NE(t.apiLog().find("method = [m]\n"), std::string::npos);
  qx_bt_end(h, 200, 0, nullptr);
}

TEST(SdkTransactions, CalloutResults) {
  SdkTracing t;
  qxBTHandle h = qx_bt_begin("/x", nullptr, nullptr, nullptr, nullptr, nullptr);
  qxBTHandle stale = qx_bt_begin("/s", nullptr, nullptr, nullptr, nullptr, nullptr);
  qx_bt_end(stale, 200, 0, nullptr);
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"http begin, empty url", qx_ip_http_callout_begin("http", h, "")},
      {"http begin", qx_ip_http_callout_begin("http", h, "http://svc/a")},
      {"http end, empty backend", qx_ip_http_callout_end("http", "", h, nullptr)},
      {"http end", qx_ip_http_callout_end("http", "svc", h, nullptr)},
      {"db begin, no query", qx_ip_db_callout_begin("db", h, nullptr, nullptr)},
      {"db begin", qx_ip_db_callout_begin("db", h, "select 1", "p")},
      {"db end, stale handle", qx_ip_db_callout_end("db", "pg", stale, nullptr)},
      {"db end", qx_ip_db_callout_end("db", "pg", h, nullptr)},
  };
  int expected[] = {0, 0, -1, 0, 0, 0, -1, 0};
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].result, expected[i]) << cases[i].name;
  QXProxyInstance->server.testRunRunning = 0;
  EXPECT_EQ(qx_ip_http_callout_end("http", "", h, nullptr), 0);  // not running: no check, no line
  EXPECT_EQ(qx_ip_db_callout_end("db", "", h, nullptr), 0);
}

TEST(SdkTransactions, StoreAndGet) {
  SdkTracing t;
  qxBTHandle a = qx_bt_begin("/a", nullptr, nullptr, nullptr, nullptr, nullptr);
  qxBTHandle b = qx_bt_begin("/b", nullptr, nullptr, nullptr, nullptr, nullptr);
  qx_bt_store(a, "req-1");
  qx_bt_store(b, "req-1");
  EXPECT_EQ(qx_bt_get("req-1"), a);
  EXPECT_EQ(qx_bt_get("req-2"), nullptr);
  EXPECT_EQ(qx_bt_get(""), nullptr);
  EXPECT_NE(t.apiLog().find("ERROR: Business transaction already exists. unique_bt_id = [req-1]"), std::string::npos);
  EXPECT_EQ(bt_int_to_handle(bt_handle_to_int(a)), a);
  EXPECT_EQ(ip_int_to_handle(ip_handle_to_int(b)), b);
  // A stored handle outlives its transaction and is then stale.
  qx_bt_end(a, 200, 0, nullptr);
  EXPECT_EQ(qx_bt_end(qx_bt_get("req-1"), 200, 0, nullptr), -1);
  EXPECT_EQ(qx_bt_add_error(b, 1, "x", 1), 0);
  qx_bt_end(b, 200, 0, nullptr);
}
