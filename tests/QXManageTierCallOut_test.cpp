// Cross-tier correlation: the string a transaction passes to the tier it
// calls, and what the called tier makes of it, record 91 on the collector.
#include "QXManageTierCallOut.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/collector_run.h"
#include "support/data_records.h"
#include "support/scoped_env.h"
#include "support/tracing_fixture.h"
#include "QXBCISettings.h"

using qxtest::CollectorRun;

namespace {

using qxtest::fieldsOf;

struct Held {
  qxBTHandle h;
  QXPerThreadData_t* s;
  explicit Held(const char* fpinstance = nullptr)
      : h(qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, fpinstance)), s(qxAcquireState(h)) {}
  ~Held() {
    qxReleaseState(s);
    qx_bt_end(h, 200, 0, nullptr);
  }
};

// The records 91 the data connection brought, without their newlines.
std::vector<std::string> records91(CollectorRun& run) {
  std::vector<std::string> out;
  for (const std::string& line : fieldsOf(run.dataBytes(0), '\n'))
    if (line.rfind("91,", 0) == 0) out.push_back(line);
  return out;
}

TEST(TierCallOut, OutgoingStringFields) {
  qxtest::TracingAgent agent;
  Held t;
  t.s->seqNum = 6;
  std::vector<std::string> f = fieldsOf(get_custom_qx_header(t.h), '_');
  ASSERT_EQ(f.size(), 9u);
  std::string own = std::to_string(t.s->flowpathInstance);
  EXPECT_EQ(f[0], own);
  EXPECT_EQ(f[1], own);
  EXPECT_EQ(f[2], std::to_string(t.s->tlThreadId) + ".7");
  EXPECT_EQ(f[3], "NA");
  EXPECT_EQ(f[5], "NA");
  EXPECT_EQ(t.s->tierCallOutSeqNum, 7);

  t.s->tlIsForceDump = 1;
  f = fieldsOf(getTierCallOut(t.s, "http|cart.host|8080|/p"), '_');
  EXPECT_EQ(f[0], own + "F");
  EXPECT_EQ(f[1], own + "F");
  EXPECT_EQ(f[3], "HTTP&#95;cart.host");

  // A longer string grows the state's buffer, a shorter one reuses it.
  const char* longer = getTierCallOut(t.s, ("http|" + std::string(300, 'h') + "|1|/").c_str());
  int capacity = t.s->tierCallOutHeaderLen;
  EXPECT_GT(capacity, static_cast<int>(std::strlen(longer)));
  EXPECT_EQ(getTierCallOut(t.s, nullptr), longer);
  EXPECT_EQ(t.s->tierCallOutHeaderLen, capacity);
}

TEST(TierCallOut, CallerChainOnTheCollector) {
  qxtest::ScopedEnv tier{{"TRV_APP_AGENT_TIER", "my_tier"}};
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  std::string callerString;
  {
    Held caller;
    callerString = getTierCallOut(caller.s, "http|cart_host|8080|/p");
    EXPECT_NE(callerString.find("_HTTP&#95;cart&#95;host_"), std::string::npos) << callerString;
    EXPECT_NE(callerString.find("_my&#95;tier_"), std::string::npos) << callerString;
  }
  {
    Held called(callerString.c_str());
    std::vector<std::string> f = fieldsOf(callerString, '_');
    // The path grows by one level per tier.
    std::vector<std::string> out = fieldsOf(get_custom_qx_header(called.h), '_');
    EXPECT_EQ(out[2].rfind(f[2] + ".", 0), 0u) << out[2];
    EXPECT_EQ(out[0], f[0]) << "the first id of the chain goes on";
    EXPECT_EQ(out[1], std::to_string(called.s->flowpathInstance));
  }
  ASSERT_TRUE(qxtest::waitFor([&] { return !records91(run).empty(); }));
  std::vector<std::string> r = records91(run);
  ASSERT_EQ(r.size(), 1u);
  std::vector<std::string> f = fieldsOf(r[0], ',');
  ASSERT_EQ(f.size(), 9u) << r[0];
  EXPECT_EQ(f[1], "HTTP_cart_host");
  EXPECT_EQ(f[2], "my_tier");
  EXPECT_EQ(f[3], getTierName());
}

TEST(TierCallOut, OneRecordPerCallerKey) {
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  QXPerThreadData_t probe{};
  EXPECT_EQ(setTierCallOut(&probe, "1_2_3"), -1) << "three fields";
  EXPECT_EQ(probe.prevTierSeq, nullptr);
  EXPECT_NE(run.agent().traceText().find("Error in received string '1_2_3'"), std::string::npos);
  const char* kStrings[] = {
      "1_2_7.1_NA_5_NA_T_S_I",              // NA: stored, not reported
      "9_8_7.2_NA_6_NA_T_S_I",              // the same key again: nothing
      "1_2_7.1_HTTP&#95;b_5_NA_T_S_I",      // a new caller
      "3_4_9.9_HTTP&#95;b_0_x_T_S_I",       // differs only in fields 0, 1, 2, 4, 5
      "1_2_3_HTTP&#95;only",                // four fields: the backend alone is the key
      "1_2_3_HTTP&#95;c_5_NA_a,b_S_I\nx",  // request data are escaped for the record
  };
  for (const char* str : kStrings) {
    Held t(str);
    EXPECT_EQ(t.s->firstFlowpathInstance, std::stoll(str));
  }
  ASSERT_TRUE(qxtest::waitFor([&] { return records91(run).size() >= 3; }));
  std::vector<std::string> r = records91(run);
  const std::string own = std::string(getTierName()) + ",";
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "91,HTTP_b,T," + own + "S,I," + getAppServerName() + "," + getAppName() + ",NA");
  EXPECT_EQ(r[1], "91,HTTP_only,," + own + ",," + getAppServerName() + "," + getAppName() + ",NA");
  EXPECT_EQ(r[2], "91,HTTP_c,a%2Cb," + own + "S,I%Ax," + getAppServerName() + "," + getAppName() + ",NA");
}

TEST(TierCallOut, EightThreadsOfOneNewCallerGiveOneRecord) {
  qxtest::TracingAgent agent;
  qxtest::DataRecordCapture capture;
  std::barrier sync(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      QXPerThreadData_t s{};
      std::string str = std::to_string(i + 1) + "_2_3.4_HTTP&#95;new_5_NA_T_S_I";
      sync.arrive_and_wait();
      EXPECT_EQ(setTierCallOut(&s, str.c_str()), 0);
      std::free(s.prevTierSeq);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(capture.recordsOf(91).size(), 1u);
}

// The same through the host's API on the collector: the eight transactions' records 2 and 4 follow
// the one record 91; a marker transaction after them shows that nothing more came.
TEST(TierCallOut, EightThreadsOfOneNewCallerGiveOneRecordOnTheCollector) {
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  std::barrier sync(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      std::string str = std::to_string(i + 1) + "_2_3.4_HTTP&#95;new_5_NA_T_S_I";
      sync.arrive_and_wait();
      qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, str.c_str());
      qx_bt_end(h, 200, 0, nullptr);
    });
  for (std::thread& t : threads) t.join();
  long long marker;
  {
    Held t;
    marker = t.s->flowpathInstance;
  }
  ASSERT_TRUE(run.waitForData(0, "\n4," + std::to_string(marker) + ","));
  std::vector<std::string> r = records91(run);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rfind("91,HTTP_new,T,", 0), 0u) << r[0];
}

// A position is digits and dots: anything else is refused with a log line, and the path starts at the
// called transaction's thread, in the outgoing string and in record 2.
TEST(TierCallOut, APositionThatIsNoPositionIsRefused) {
  qxtest::TracingAgent agent;
  struct Case {
    const char* position;
    bool kept;
  };
  const Case cases[] = {
      {"12.3.1", true}, {"7", true}, {"7.3\n4", false}, {"7.3\r", false}, {"7,3", false}, {"7.3:x", false}, {"a", false},
  };
  for (const Case& c : cases) {
    std::string str = std::string("1_2_") + c.position + "_NA_5_NA_T_S_I";
    Held t(str.c_str());
    std::vector<std::string> out = fieldsOf(get_custom_qx_header(t.h), '_');
    ASSERT_EQ(out.size(), 9u) << c.position;
    const std::string seq = "." + std::to_string(t.s->seqNum);
    EXPECT_EQ(out[2], (c.kept ? std::string(c.position) : std::to_string(t.s->tlThreadId)) + seq) << c.position;
    EXPECT_EQ(t.s->prevTierSeq != nullptr, c.kept) << c.position;
  }
  std::string trace = agent.agent.traceText();
  EXPECT_NE(trace.find("Calling tier's position '7%2E3%A4' is not a position"), std::string::npos);
  EXPECT_NE(trace.find("Calling tier's position '7%2C3' is not a position"), std::string::npos);
}

TEST(TierCallOut, CallersBeyondTheCapAreCountedAndLoggedOnce) {
  qxtest::TracingAgent agent;
  qxtest::DataRecordCapture capture;
  QXPerThreadData_t s{};
  for (int i = 0; i < QX_MAX_TIER_CALLERS + 2; ++i) {
    std::string str = "1_2_3_HTTP&#95;" + std::to_string(i) + "_5_NA_T_S_I";
    ASSERT_EQ(setTierCallOut(&s, str.c_str()), 0);
  }
  std::free(s.prevTierSeq);
  EXPECT_EQ(capture.recordsOf(91).size(), static_cast<size_t>(QX_MAX_TIER_CALLERS));
  EXPECT_EQ(qxCurrentInstance()->tierCallers.refused, 2);
  std::string trace = agent.agent.traceText();
  size_t first = trace.find("calling tiers");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(trace.find("calling tiers", first + 1), std::string::npos);
}

}  // namespace
