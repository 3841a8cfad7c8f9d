// The session cookie end to end: the collector's keywords set it up, the host
// hands cookies in at the start of its requests and asks for the value to set
// on the response; what the sessions decide reaches the collector in record 2.
#include "flowpath/QXSessionCookie.h"

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXHttpCapture.h"
#include "QXInstance.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "qxlb_utiles.h"
#include "support/collector_run.h"
#include "support/proxy_process.h"
#include "support/tracing_fixture.h"

using qxtest::CollectorRun;

namespace {

using qxtest::text;

std::string takeText(char* t) {
  std::string r = text(t);
  sdk_free_memory(t);
  return r;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

using qxtest::fieldsOf;

// The record 2 of the transaction `fpi` among what the data connection brought, or none.
std::optional<std::vector<std::string>> record2Of(CollectorRun& run, long long fpi) {
  std::string prefix = "2," + std::to_string(fpi) + ",";
  for (const std::string& r : run.records().recordsOf(2))
    if (r.rfind(prefix, 0) == 0) return fieldsOf(r.substr(0, r.size() - 1));
  return std::nullopt;
}

long long msSinceEpochBase() { return my_gettimeofday() - qxCurrentInstance()->server.trvEpochDiffTime; }

struct Started {
  long long fpi;
  long long startMs;  // ms since the epoch base
  std::string cookie;
};

// A request with the cookies; the session cookie the host would set on its response.
Started request(const std::string& qxCookie, const char* yvCookie = nullptr, const char* fpinstance = nullptr) {
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, qxCookie.empty() ? nullptr : qxCookie.c_str(), yvCookie, nullptr,
                             fpinstance);
  EXPECT_NE(h, nullptr);
  QXPerThreadData_t* s = qxAcquireState(h);
  Started st{s ? s->flowpathInstance : 0, s ? s->tlFlowPathTimeStampInMS : 0, takeText(sdk_getQXSessionCookie(h))};
  qxReleaseState(s);
  qx_bt_end(h, 200, 0, nullptr);
  return st;
}

std::string identityTail() {
  const QXBCISetting_t& id = qxCurrentInstance()->QXBCISetting;
  return std::to_string(id.tierID) + "-" + std::to_string(id.serverID) + "-" + std::to_string(id.appID);
}

TEST(SessionCookie, SessionsContinueOrEndByCountAndIdleTime) {
  CollectorRun run;
  // Capture is decided afresh at 0 %: only a continuing captured session shows its transactions.
  ASSERT_TRUE(run.start("status=running;testIdx=7;bciInstrSessionPct=0;enableQXSession=1%200%200%200;"));
  qxCurrentInstance()->QXSys.fpTraceLevel = 1;  // bad cookies are logged from level 1
  struct Row {
    const char* name;
    const char* limits;  // idle time-out ms and maximum flowpaths of enableQXSession
    std::string cookie;  // {idle60} stands for a previous start 60 s before this one
    bool continues;
    std::string sessionId;  // of a continuing session
    long long count;
  };
  const std::string kIdle60 = "{idle60}";
  const Row kRows[] = {
      {"no limits", "0%200", "5-7-" + kIdle60 + "-1-12-3-4-1-2-3", true, "5", 5},
      {"idle time-out reached", "60000%200", "5-7-" + kIdle60 + "-1-12-3-4-1-2-3", false, "", 1},
      {"count past the maximum", "0%204", "5-7-" + kIdle60 + "-1-12-3-4-1-2-3", false, "", 1},
      {"count within the maximum", "0%204", "5-7-" + kIdle60 + "-1-12-3-3-1-2-3", true, "5", 4},
      {"more than ten tokens", "0%200", "5-7-" + kIdle60 + "-1-12-3-4-1-2-3-99-98", true, "5", 5},
      {"numbers saturate", "0%200", "99999999999999999999-7-" + kIdle60 + "-7-12-3-99999999999-1-2-3", true,
       std::to_string(LLONG_MAX), INT_MAX},
      {"only separators", "0%200", "---", false, "", 1},
      {"a single dash", "0%200", "-", false, "", 1},
      // A token read that is no number makes the cookie count as none (logged).
      {"a session id that is no number", "0%200", "abc-7-" + kIdle60 + "-1-12-3-4-1-2-3", false, "", 1},
      {"a count with letters", "0%200", "5-7-" + kIdle60 + "-1-12-3-4x-1-2-3", false, "", 1},
      {"a token not read holds letters", "0%200", "5-7-" + kIdle60 + "-1-x-3-4-1-2-3", true, "5", 5},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(run.modify(std::string("enableQXSession=1%200%200%200%20TrvYV%20-%20") + row.limits + ";"));
    std::string cookie = replaceAll(row.cookie, kIdle60, std::to_string(msSinceEpochBase() - 60000));
    Started st = request(cookie);
    std::string id = row.continues ? row.sessionId : std::to_string(st.fpi);
    int instrumented = row.continues ? (row.name == std::string("numbers saturate") ? 7 : 1) : 0;
    EXPECT_EQ(st.cookie, id + "-7-" + std::to_string(st.startMs) + "-" + std::to_string(instrumented) + "-9-0-" +
                             std::to_string(row.count) + "-" + identityTail());
    if (row.continues) {
      // The session's capture decision holds: the transaction reaches the collector with its session id.
      ASSERT_TRUE(qxtest::waitFor([&] { return record2Of(run, st.fpi).has_value(); }));
      EXPECT_EQ(record2Of(run, st.fpi)->at(8), id);
    }
  }
  const std::string trace = run.agent().traceText();
  EXPECT_EQ(qxtest::countOf(trace, "Error in parsing QX cookie Invalid string : abc-7-"), 1u);
  EXPECT_EQ(qxtest::countOf(trace, "Error in parsing QX cookie Invalid string : "), 4u) << "with both dash rows";
}

TEST(SessionCookie, RealUserCookieAndCustomHeader) {
  CollectorRun run;
  ASSERT_TRUE(run.start("status=running;testIdx=7;bciInstrSessionPct=100;enableQXSession=1%200%200%201;"));
  Started page = request("", "12-x-y-34");
  Started three = request("", "12-x-y");
  ASSERT_TRUE(qxtest::waitFor([&] { return record2Of(run, three.fpi).has_value(); }));
  EXPECT_EQ(record2Of(run, page.fpi)->at(9), "000000000000000000012");
  EXPECT_EQ(record2Of(run, page.fpi)->at(10), "34");
  EXPECT_EQ(record2Of(run, three.fpi)->at(9), "0") << "three tokens change nothing";
  EXPECT_EQ(record2Of(run, three.fpi)->at(10), "0");

  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, "42");
  EXPECT_EQ(takeText(getCustomHeader(h)), "42_7_9");
  ASSERT_TRUE(run.modify("enableQXSession=1%200%200%200;"));
  EXPECT_EQ(getCustomHeader(h), nullptr) << "header in response off";
  ASSERT_TRUE(run.modify("enableQXSession=0;"));
  EXPECT_EQ(sdk_getQXSessionCookie(h), nullptr) << "sessions off";
  qx_bt_end(h, 200, 0, nullptr);
  EXPECT_EQ(sdk_getQXSessionCookie(nullptr), nullptr);
  freePtr(nullptr);
}

struct CookieCall {
  std::string name, domain;
  int header, mpos;
  long long idle;
};
std::mutex callsLock;
std::vector<CookieCall> cookieCalls;
std::vector<std::string> yvCalls;

void onCookie(const char* name, const char* domain, int header, int mpos, long long idle) {
  std::lock_guard<std::mutex> g(callsLock);
  cookieCalls.push_back({text(name), text(domain), header, mpos, idle});
}
void onYV(const char* name) {
  std::lock_guard<std::mutex> g(callsLock);
  yvCalls.push_back(text(name));
}
size_t cookieCallCount() {
  std::lock_guard<std::mutex> g(callsLock);
  return cookieCalls.size();
}

TEST(SessionCookie, KeywordsTellTheHostThroughItsCallbacks) {
  register_qx_cookie_callback(onCookie);
  register_yv_cookie_callback(onYV);
  CollectorRun run;
  ASSERT_TRUE(run.start("status=running;YVCookie=RUM;"));
  struct Row {
    const char* value;
    std::optional<CookieCall> call;  // none: the host is not told
    int sessions, entry, exit, commit, header;
    const char* domain;
    long long idle;
  };
  const Row kRows[] = {
      {"1%200%200%201%20SID%20D%20600000%20500", CookieCall{"SID", "D", 1, 2, 600}, 1, 1, 0, 0, 1, "D", 600},
      {"0%202%200%200", std::nullopt, 0, 1, 0, 0, 1, "D", 600},
      {"1%202%200", CookieCall{"(null)", "(null)", 0, 0, 0}, 1, 1, 0, 0, 1, "D", 600},
      {"1%200%200%200", CookieCall{"SID", "D", 0, 2, 600}, 1, 1, 0, 0, 0, "D", 600},
      {"1%203%201%200%20SID%20-%20-5%200", CookieCall{"SID", "(null)", 0, 1, 1800}, 1, 1, 3, 1, 0, nullptr, 1800},
      {"1%200%200%200%20SID%20NA%20999%200", CookieCall{"SID", "(null)", 0, 2, 0}, 1, 1, 0, 0, 0, nullptr, 0},
      // A name or domain that could shape the host's Set-Cookie is logged; the previous one stays.
      {"1%200%200%200%20S@ID%20.shop.example", CookieCall{"SID", ".shop.example", 0, 2, 0}, 1, 1, 0, 0, 0,
       ".shop.example", 0},
      {"1%200%200%200%20S\"ID%20a.example@x", CookieCall{"SID", ".shop.example", 0, 2, 0}, 1, 1, 0, 0, 0,
       ".shop.example", 0},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.value);
    size_t before = cookieCallCount();
    ASSERT_TRUE(run.modify(std::string("enableQXSession=") + row.value + ";"));
    if (row.call) {
      ASSERT_TRUE(qxtest::waitFor([&] { return cookieCallCount() == before + 1; }));
      std::lock_guard<std::mutex> g(callsLock);
      const CookieCall& c = cookieCalls.back();
      EXPECT_EQ(c.name, row.call->name);
      EXPECT_EQ(c.domain, row.call->domain);
      EXPECT_EQ(c.header, row.call->header);
      EXPECT_EQ(c.mpos, row.call->mpos);
      EXPECT_EQ(c.idle, row.call->idle);
    } else {
      EXPECT_EQ(cookieCallCount(), before);
    }
    EXPECT_EQ(enableYVQXSession(), row.sessions);
    EXPECT_EQ(getMethodEntryDepth2SetCookie(), row.entry);
    EXPECT_EQ(getMethodExitDepth2SetCookie(), row.exit);
    EXPECT_EQ(setCookieOnResponseCommit(), row.commit);
    EXPECT_EQ(setHeaderInResponse(), row.header);
    EXPECT_EQ(text(getCookieDomainName()), text(row.domain));
    EXPECT_EQ(qxCurrentInstance()->QXSys.qxSessionIdleTimeOutSecs, row.idle);
    EXPECT_EQ(text(getQXSessionCookieName()), "SID");
    EXPECT_EQ(text(getXSessionCookieName()), "X-SID");
  }
  EXPECT_EQ(qxCurrentInstance()->QXSys.maxFPCountInSession, 0);
  const std::string trace = run.agent().traceText();
  EXPECT_EQ(qxtest::countOf(trace, "Session cookie name of 4 characters is no cookie token. Previous value"), 2u);
  EXPECT_EQ(qxtest::countOf(trace, "Session cookie domain of 11 characters is no host name. Previous value"), 1u);
  std::lock_guard<std::mutex> g(callsLock);
  EXPECT_EQ(yvCalls, std::vector<std::string>{"RUM"});
  EXPECT_EQ(text(getYVSessionCookieName()), "RUM");
  register_qx_cookie_callback(nullptr);
  register_yv_cookie_callback(nullptr);
}

// A cookie of the single token 5: the session id is read and the members set on every parse are set; the
// members of the tokens it lacks keep what the state held.
TEST(SessionCookie, ASingleTokenSetsTheSessionIdAndKeepsTheRest) {
  qxtest::TracingAgent agent;
  QXPerThreadData_t s{};
  s.tlTestRunNumber = 41;
  s.last_fptimestamp_from_cookie = 1000;
  s.instrumented = 1;
  s.totalFpcount = 6;
  s.btCategory = 3;
  s.exceptionCount = 2;
  s.tlFlowPathTimeStampInMS = 61000;
  ASSERT_EQ(parseQXCookieStr("5", &s), 0);
  EXPECT_EQ(s.qxSessionId, 5);
  EXPECT_EQ(s.tlTestRunNumber, 41);
  EXPECT_EQ(s.last_fptimestamp_from_cookie, 1000);
  EXPECT_EQ(s.instrumented, 1);
  EXPECT_EQ(s.totalFpcount, 6);
  EXPECT_EQ(s.prev_fp_start_time, 61000);
  EXPECT_EQ(s.btCategory, 9);
  EXPECT_EQ(s.exceptionCount, 0);
  EXPECT_EQ(s.tierID, qxCurrentInstance()->QXBCISetting.tierID);
  EXPECT_EQ(s.appID, qxCurrentInstance()->QXBCISetting.appID);
}

// The host may keep a cookie text it was handed while the collector changes the keyword: the old text
// stays readable (retired, not freed) and the getters give the new one.
TEST(SessionCookie, TextsHandedToTheHostOutliveAKeywordChange) {
  qxtest::TracingAgent agent;
  setEnableQXSession("1%200%200%200%20OldSID%20old.example", "enableQXSession", 0);
  setYVCookie("OldRUM", "YVCookie", 0);
  const char* name = getQXSessionCookieName();
  const char* header = getXSessionCookieName();
  const char* domain = getCookieDomainName();
  const char* rum = getYVSessionCookieName();
  setEnableQXSession("1%200%200%200%20NewSID%20new.example", "enableQXSession", 0);
  setYVCookie("NewRUM", "YVCookie", 0);
  EXPECT_EQ(text(getQXSessionCookieName()), "NewSID");
  EXPECT_EQ(text(getCookieDomainName()), "new.example");
  EXPECT_EQ(text(getYVSessionCookieName()), "NewRUM");
  EXPECT_EQ(text(name), "OldSID");
  EXPECT_EQ(text(header), "X-OldSID");
  EXPECT_EQ(text(domain), "old.example");
  EXPECT_EQ(text(rum), "OldRUM");
}

}  // namespace

// Working with a local proxy server, each hook acts on the transaction filed under the host's request
// key, whatever state it is handed; a finished transaction is found under no key, and a later start
// under a key takes the key over.
TEST(ThreadKeyMap, HooksFindTheTransactionUnderTheHostsKey) {
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXAgentSetting.enableProxyServer = 1;
  auto start = [](const char* url, const char* key) {
    QXPerThreadData_t* s = startFP(nullptr, url, nullptr, key, nullptr, nullptr, nullptr, 0, 0);
    qxReleaseState(s);
    return s;
  };
  QXPerThreadData_t* a = start("/a", "key-a");
  QXPerThreadData_t* b = start("/b", "key-b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(searchqxTDfromHashMap("key-a"), a);
  EXPECT_EQ(searchqxTDfromHashMap("key-c"), nullptr);
  EXPECT_EQ(searchqxTDfromHashMap(nullptr), nullptr);
  const int openA = a->openEntryCount, openB = b->openEntryCount;
  EXPECT_NE(qxMethodEntry(nullptr, b, "A.m", "/a", nullptr, 0, nullptr, "key-a", 0, nullptr), nullptr);
  EXPECT_EQ(a->openEntryCount, openA + 1);
  EXPECT_EQ(b->openEntryCount, openB);
  EXPECT_EQ(qxMethodEntry(nullptr, a, "A.m", "/a", nullptr, 0, nullptr, "key-c", 0, nullptr), nullptr);
  EXPECT_EQ(qxMethodEntry(nullptr, a, "A.m", "/a", nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_NE(qxMethodExit(nullptr, b, "A.m", 0, 200, nullptr, 0, 0, 0, "key-a", 1, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(a->openEntryCount, openA);
  endFP(b, 200, "key-a", 0, 0, 0, nullptr);
  EXPECT_EQ(searchqxTDfromHashMap("key-a"), nullptr);
  EXPECT_EQ(searchqxTDfromHashMap("key-b"), b);
  reset(a);
  QXPerThreadData_t* c = start("/c", "key-b");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(searchqxTDfromHashMap("key-b"), c);
  traverseqxTDhash();
  reset(b);
  EXPECT_EQ(searchqxTDfromHashMap("key-b"), c);  // b's end leaves the key c took over
  endFP(c, 200, "key-b", 0, 0, 0, nullptr);
  reset(c);
  EXPECT_EQ(searchqxTDfromHashMap("key-b"), nullptr);
  app->QXAgentSetting.enableProxyServer = 0;
}
