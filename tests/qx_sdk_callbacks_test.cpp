// The host's callback registrations and the getters it reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "QXInstance.h"
#include "QXSys.h"
#include "qx_sdk.h"
#include "qxcore.h"
#include "support/collector_run.h"
#include "support/tracing_fixture.h"

namespace {

std::vector<std::string> calls;

void cookie(const char* name, const char* domain, int inResponse, int position, long long idle) {
  calls.push_back("cookie " + std::string(name ? name : "-") + " " + (domain ? domain : "-") + " " +
                  std::to_string(inResponse) + " " + std::to_string(position) + " " + std::to_string(idle));
}
void yvCookie(const char* name) { calls.push_back("yv " + std::string(name ? name : "-")); }
void status(int running) { calls.push_back("status " + std::to_string(running)); }
char* dump() { return nullptr; }

struct Unregister {
  ~Unregister() {
    register_qx_cookie_callback(nullptr);
    register_yv_cookie_callback(nullptr);
    register_test_status_for_agent(nullptr);
    register_thread_dump_callback(nullptr);
    calls.clear();
  }
};

TEST(HostCallbacks, ThreadDumpRegistrationTellsCookiesThenTestStatus) {
  Unregister later;
  register_thread_dump_callback(dump);  // before start-up: only stored
  EXPECT_EQ(thread_dump_callback_func.load(), dump);
  qxtest::TracingAgent agent;
  QXSys_t& s = qxCurrentInstance()->QXSys;
  qxSetText(&s.qxSessionCookieName, "QXSID");
  qxSetText(&s.cookieDomainName, "shop.example");
  s.headerInResponse = 1;
  s.methodEntryDepth2SetCookie = 2;
  s.qxSessionIdleTimeOutSecs = 900;
  qxSetText(&s.YVCookieName, "YV");
  register_qx_cookie_callback(cookie);
  register_yv_cookie_callback(yvCookie);
  register_test_status_for_agent(status);
  calls.clear();
  register_thread_dump_callback(dump);
  EXPECT_EQ(calls, (std::vector<std::string>{"cookie QXSID shop.example 1 2 900", "yv YV", "status 1"}));
  struct stat st {};
  ASSERT_EQ(stat((std::string(s.qxHomePath) + "/.cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// The names of the getters that give something for the handle; the pass-through calls must just return.
std::string gettersGivingSomething(qxBTHandle h) {
  struct Getter {
    const char* name;
    const char* (*get)(qxBTHandle);
  } getters[] = {
      {"sdk_getTopoFpStr", [](qxBTHandle x) -> const char* { return sdk_getTopoFpStr(x); }},
      {"sdk_getQXSessionCookie", [](qxBTHandle x) -> const char* { return sdk_getQXSessionCookie(x); }},
      {"get_custom_qx_header", [](qxBTHandle x) -> const char* { return get_custom_qx_header(x); }},
      {"sdk_get_otl_traceparent", [](qxBTHandle x) -> const char* { return sdk_get_otl_traceparent(x); }},
      {"sdk_get_otl_tracestate", [](qxBTHandle x) -> const char* { return sdk_get_otl_tracestate(x); }},
      {"sdk_get_propagation_header", [](qxBTHandle x) -> const char* { return sdk_get_propagation_header(x); }},
  };
  std::string given;
  for (const Getter& g : getters) {
    if (g.get(h)) given += std::string(g.name) + " ";
  }
  sdk_httpReqRespWrapper(h, "Host$x\x7f", "req", 200);
  sdk_dumpLogMessage(h, "line");
  return given;
}

// Before start-up, in a process of its own where nothing has been started.
TEST(HostCallbacks, GettersAreEmptyBeforeStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int onStack = 0;
        std::string given = gettersGivingSomething(nullptr) + gettersGivingSomething(&onStack);
        if (sdk_getQxBuild()) given += "sdk_getQxBuild ";
        if (getHttpReqCaptureLevel() != 0) given += "getHttpReqCaptureLevel ";
        sdk_sendGCReport(1, "report");
        if (!sdk_getAppName()) given += "(no sdk_getAppName) ";
        if (qxCurrentInstance()) given += "(an instance) ";
        std::fputs(given.c_str(), stderr);
        std::_Exit(given.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

TEST(HostCallbacks, GettersAreEmptyForAStaleOrForeignHandle) {
  qxtest::TracingAgent agent;
  qxBTHandle h = qx_bt_begin("/shop", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_bt_end(h, 200, 0, nullptr);
  int onStack = 0;
  EXPECT_EQ(gettersGivingSomething(h), "");
  EXPECT_EQ(gettersGivingSomething(&onStack), "");
  EXPECT_EQ(gettersGivingSomething(nullptr), "");
}

std::mutex keywordLock;  // the control thread calls the callback
std::vector<std::string> keywordCalls;
std::vector<std::string> keywordsSoFar() {
  std::lock_guard<std::mutex> g(keywordLock);
  return keywordCalls;
}
int onKeyword(const char* name, long long value, const char* text, const char* file, const char* u1, const char* u2) {
  std::lock_guard<std::mutex> g(keywordLock);
  keywordCalls.push_back(std::string(name ? name : "-") + " " + std::to_string(value) + " " + (text ? text : "-") +
                         " " + (file ? file : "-") + " [" + (u1 ? u1 : "-") + "][" + (u2 ? u2 : "-") + "]");
  return 7;
}

// The keyword callback gets what the library forwards, the last two arguments as empty texts; a start
// forwards the agent trace level.
TEST(HostCallbacks, KeywordsReachTheKeywordCallback) {
  int other = 0;
  EXPECT_EQ(callback_function_sdk("K", 1, "v", "f", &other, &other), 0) << "none registered";
  register_callback_for_agent(onKeyword);
  EXPECT_EQ(callback_function_sdk("K", 1LL << 40, "v", "f", &other, &other), 0);
  EXPECT_EQ(callback_function_sdk(nullptr, -1, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(keywordsSoFar(), (std::vector<std::string>{"K 1099511627776 v f [][]", "- -1 - - [][]"}));
  {
    std::lock_guard<std::mutex> g(keywordLock);
    keywordCalls.clear();
  }
  {
    qxtest::CollectorRun run;
    ASSERT_TRUE(run.start());
    const std::vector<std::string> calls = keywordsSoFar();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().rfind("AgentTraceLevel ", 0), 0u) << calls.front();
  }
  register_callback_for_agent(nullptr);
}

TEST(HostCallbacks, GCReportWithoutAReportWritesNothing) {
  qxtest::TracingAgent agent;
  qxCurrentInstance()->QXSys.controlTraceLevel = 4;
  sdk_sendGCReport(78, nullptr);
  sdk_sendGCReport(78, "");
  const std::string trace = agent.agent.traceText();
  EXPECT_NE(trace.find("GC_report null"), std::string::npos);
  EXPECT_NE(trace.find("method called"), std::string::npos);
}

}  // namespace
