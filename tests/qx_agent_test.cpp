#include "qx_agent.h"
#include "control_thread.h"

#include <gtest/gtest.h>

#include <climits>
#include <apr_pools.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "qxlb_codec.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "support/agent_home.h"
#include "support/agent_fixture.h"
#include "support/collector_run.h"
#include "support/scoped_env.h"
#include "support/test_collector.h"
#include "support/wait_bound.h"

using qxtest::StartedAgent;

namespace {

// Local noon of a calendar day, in ms.
long long noonOf(int year, int month, int day) {
  struct tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<long long>(mktime(&tm)) * 1000;
}

// Registered before the agent starts, so it runs after any exit handling of the library.
void useAprAndTraceLogAtExit() {
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) std::_Exit(3);
  QX_LOG("CONTROL_THREAD", "Info", "a line written at exit");
  const bool logged = trace_log_key && qxtest::readFile(trace_log_key->log_file[0]).find("|a line written at exit") !=
                                           std::string::npos;
  std::fprintf(stderr, "APR still up at exit, line %s\n", logged ? "logged" : "lost");
  // The child's own home: its stack, and the home's owner with it, is never unwound.
  if (const char* home = std::getenv("QXHOME")) std::filesystem::remove_all(home);
}

}  // namespace

// The control thread may be logging while the process ends: the pools and
// locks it uses stay until the very end.
TEST(AgentExit, PoolsAndTraceLogOutliveTheLibrarysExitHandling) {
  // The child starts afresh (no threads of this process in it) and talks to this collector.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qxtest::TestCollector qxc;
  std::string port = std::to_string(qxc.port());
  qxtest::ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "127.0.0.1"},
                        {"TRV_APP_AGENT_QXCPORT", port.c_str()},
                        {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", ("TCP:" + port).c_str()}};
  qxtest::AgentHome home("PHP");
  home.exportHome();
  EXPECT_EXIT(
      {
        std::atexit(useAprAndTraceLogAtExit);
        agent_init("pool1", 1, "proc1", "PHP", nullptr);
        // The process ends while the control thread is in its conversation.
        qxtest::waitFor([] { return QXProxyInstance->server.lastConnectionTime > 0; }, qxtest::kWait);
        std::exit(QXProxyInstance->server.lastConnectionTime > 0 ? 0 : 4);
      },
      testing::ExitedWithCode(0), "APR still up at exit, line logged");
}

TEST(AgentInit, TraceFileNameCarriesProcessPoolDateAndPid) {
  StartedAgent agent("PHP", 0, "pool1", "proc1");
  std::string name = agent.traceFile();
  std::regex expected(".*/PHP/logs//qx_trace_proc1_pool1_\\d{14}_" + std::to_string(getpid()) + "\\.log_0");
  EXPECT_TRUE(std::regex_match(name, expected)) << name;
  EXPECT_STREQ(gPool, "pool1");
  EXPECT_STREQ(gProcessName, "proc1");
  EXPECT_STREQ(QXProxyInstance->agentName, "pool1");
  EXPECT_STREQ(QXProxyInstance->QXBCISetting.appName, "pool1");
  EXPECT_STREQ(QXProxyInstance->QXBCISetting.agentType, "PHP");
  EXPECT_STREQ(QXProxyInstance->QXBCISetting.agentVersion, "v1.0.0");
  // Without connect: no transaction states and no control thread.
  EXPECT_EQ(QXProxyInstance->gFreeTLSHead, nullptr);
  EXPECT_EQ(QXProxyInstance->control_thread_id, nullptr);
}

TEST(AgentInit, DefaultNamesWhenHostGivesNone) {
  qxtest::AgentHome home;
  home.exportHome();
  agent_init(nullptr, 0, nullptr, nullptr, nullptr);
  std::string name = trace_log_key->log_file[0];
  EXPECT_NE(name.find("/qx_trace_DefaultProcess_DefaultPool_"), std::string::npos) << name;
  EXPECT_EQ(QXProxyInstance->agentName, nullptr);
  EXPECT_EQ(QXProxyInstance->QXBCISetting.appName, nullptr);
  // A NULL agent type: the home has no suffix, the agent type reads "PHP".
  EXPECT_EQ(std::string(QXProxyInstance->QXSys.qxHomePath), home.root());
  EXPECT_STREQ(QXProxyInstance->QXBCISetting.agentType, "PHP");
}

TEST(AgentInit, ConnectStartsTheControlThreadAndShutdownEndsIt) {
  // The control thread lives while a collector is configured.
  qxtest::TestCollector qxc;
  std::string port = std::to_string(qxc.port());
  qxtest::ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "127.0.0.1"},
                        {"TRV_APP_AGENT_QXCPORT", port.c_str()},
                        {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", ("TCP:" + port).c_str()}};
  StartedAgent agent("PHP", 1);
  ASSERT_NE(QXProxyInstance->control_thread_id, nullptr);
  // The pool is ready, its first block of states waits for the first transaction.
  ASSERT_NE(QXProxyInstance->tlsMutex, nullptr);
  EXPECT_EQ(QXProxyInstance->gFreeTLSHead, nullptr);
  EXPECT_TRUE(qxtest::waitFor([] { return QXProxyInstance->controlThreadRunning.load() != 0; },
                              qxtest::kWait));
  agent_shutdown();
  // The shutdown waits only its few short steps (the fixture's); a thread slowed down by a loaded
  // machine ends after it returns, and clears the request as it goes.
  EXPECT_TRUE(qxtest::waitFor(
      [] { return QXProxyInstance->controlThreadRunning.load() == 0 && closeCtrlThread.load() == 0; },
      qxtest::kWait));
}

TEST(Retention, CutOffDate) {
  setenv("TZ", "UTC", 1);
  tzset();
  StartedAgent agent;
  struct Case {
    int y, m, d, pastLog, expected;
  } cases[] = {
      {2024, 3, 5, 7, 20240227},
      {2024, 3, 1, 1, 20240229},
      {2023, 3, 1, 1, 20230228},
      {2000, 3, 1, 1, 20000229},
      {1900 + 200, 3, 1, 1, 21000228},
      {2025, 1, 1, 1, 20241231},
  };
  for (const Case& c : cases) {
    qxFixedClockMs = noonOf(c.y, c.m, c.d);
    QXProxyInstance->QXBCISetting.pastLog = c.pastLog;
    EXPECT_EQ(get_Previous_Date(), c.expected) << c.y << "-" << c.m << "-" << c.d;
  }
  qxFixedClockMs = 0;
}

TEST(Retention, RemovesOnlyExpiredTraceFiles) {
  StartedAgent agent;
  QX_LOG("CONTROL_THREAD", "Info", "own file");
  std::string logs = agent.home.logsDir() + "/";
  const char* keep[] = {"notes.txt", "my_own_note_file.txt", "qx_trace_p_q_2099010112000_1.log_0"};
  const char* expire[] = {"qx_trace_p_q_20000101120000_1.log_0", "qx_trace_p_20010203040506_77.log_1"};
  for (const char* n : keep) agent.home.writeFile(std::string("logs/") + n, "k");
  for (const char* n : expire) agent.home.writeFile(std::string("logs/") + n, "e");
  std::string outside = agent.home.root() + "/qx_trace_p_q_20000101120000_2.log_0";
  agent.home.writeFile("../qx_trace_p_q_20000101120000_2.log_0", "outside");
  ASSERT_EQ(symlink(outside.c_str(), (logs + "qx_trace_p_q_20000101120000_3.log_0").c_str()), 0);
  QXProxyInstance->QXBCISetting.pastLog = 0;

  qx_check_log_file();

  EXPECT_EQ(QXProxyInstance->QXBCISetting.pastLog, 7);
  for (const char* n : keep) EXPECT_EQ(access((logs + n).c_str(), F_OK), 0) << n;
  for (const char* n : expire) EXPECT_NE(access((logs + n).c_str(), F_OK), 0) << n;
  EXPECT_EQ(access(agent.traceFile().c_str(), F_OK), 0);
  EXPECT_EQ(qxtest::readFile(outside), "outside");
}

TEST(Base64, EncodesAndChecksRoom) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const Case& c : cases) {
    int len = -1;
    char* enc = kylb_encode_text_to_base64(c.in, static_cast<int>(strlen(c.in)), &len);
    ASSERT_NE(enc, nullptr);
    EXPECT_STREQ(enc, c.out);
    EXPECT_EQ(len, static_cast<int>(strlen(c.out)));
    free(enc);
  }
  unsigned char out[8];
  const unsigned char in[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(kylb_encode_base64_ex(in, 4, out, 7), -1);
  EXPECT_EQ(kylb_encode_base64_ex(in, 4, out, 8), 8);
  EXPECT_EQ(out[6], '=');
  EXPECT_EQ(out[7], '=');
}

// A text whose base64 text would be longer than an int can say is refused before anything is read or
// written; the longest that fits is accepted by the size check.
TEST(Base64, RefusesWhatTheLengthCannotHold) {
  constexpr int kLongestThatFits = 1610612733;  // 4 * 536870911 = 2147483644 characters
  const char text[] = "abc";
  int len = 7;
  EXPECT_EQ(kylb_encode_text_to_base64(text, INT_MAX, &len), nullptr);
  EXPECT_EQ(kylb_encode_text_to_base64(text, kLongestThatFits + 1, &len), nullptr);
  EXPECT_EQ(len, 7);
  unsigned char out[8] = {};
  const unsigned char in[3] = {'a', 'b', 'c'};
  EXPECT_EQ(kylb_encode_base64_ex(in, INT_MAX, out, INT_MAX), -1);
  EXPECT_EQ(kylb_encode_base64_ex(in, kLongestThatFits + 1, out, INT_MAX), -1);
  EXPECT_EQ(kylb_encode_base64_ex(in, kLongestThatFits, out, 2147483643), -1);  // one short
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(kylb_encode_text_to_base64(text, -1, &len), nullptr);
}

TEST(LwsLog, LevelsFollowTheControlTraceLevel) {
  StartedAgent agent;
  lws_log(1, "err");
  lws_log(2, "warn-hidden");
  lws_log(16, "other");
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  lws_log(2, "warn-shown");
  lws_log(4, "notice-hidden");
  std::string text = agent.traceText();
  EXPECT_NE(text.find("|Info|log from lws:err"), std::string::npos);
  EXPECT_EQ(text.find("warn-hidden"), std::string::npos);
  EXPECT_NE(text.find("log from lws level:16 log:other"), std::string::npos);
  EXPECT_NE(text.find("log from lws:warn-shown"), std::string::npos);
  EXPECT_EQ(text.find("notice-hidden"), std::string::npos);
}

// A second start-up in the process moves the trace log to the new run's files while a thread of
// the earlier run goes on writing: no line is written into a closed file.
TEST(AgentInit, SecondStartUpMovesTheTraceLogUnderAWriter) {
  qxtest::AgentHome first;
  first.exportHome();
  agent_init("poolA", 0, "procA", nullptr, nullptr);
  ASSERT_NE(trace_log_key, nullptr);
  MTTraceLogKey* key = trace_log_key;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop.load()) {
      QX_LOG("CONTROL_THREAD", "Info", "a line from the earlier run");
      written.fetch_add(1);
    }
  });
  while (written.load() < 100) std::this_thread::yield();
  qxtest::AgentHome second;
  second.exportHome();
  qxtest::keepEarlierStart();
  agent_init("poolB", 0, "procB", nullptr, nullptr);
  const int atSwitch = written.load();
  while (written.load() < atSwitch + 100) std::this_thread::yield();
  stop = true;
  writer.join();
  EXPECT_EQ(trace_log_key, key);
  const std::string name = trace_log_key->log_file[0];
  EXPECT_NE(name.find("/qx_trace_procB_poolB_"), std::string::npos) << name;
  EXPECT_EQ(name.rfind(second.root(), 0), 0u) << name;
  EXPECT_NE(qxtest::readFile(name).find("|a line from the earlier run"), std::string::npos);
}
