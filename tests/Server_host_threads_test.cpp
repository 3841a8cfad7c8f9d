// The collector's start and modify commands rewrite settings that every traced
// request reads, while host threads keep tracing. Meant to run under
// ThreadSanitizer as well: there, any unsynchronised access fails the test.
#include "Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qx_sdk.h"
#include "qxlb_mem_pool.h"
#include "support/collector_run.h"

using qxtest::CollectorRun;

namespace {

constexpr int kHostThreads = 4;
constexpr int kRounds = 6;
constexpr const char* kRequestHeaders = "Host=shop&X-Req-Id=abc&X-Other=xyz";

// Two sets of the keywords host threads read: capture share, CPU time, the
// correlation header, the dynamic-diagnostics window, the flowpath-id layout,
// a trace level and the per-transaction limits.
const std::string kKeywords[] = {
    "bciInstrSessionPct=50;enableCpuTime=1%201;correlationIDHeader=X-Req-Id;enableDDAI=1%20s1;"
    "qxFlowpathMasks=0%20ffff%2012%20fff;enableFPTrace=1;captureMethodForAllFP=1;enableIPResourceURL=1;"
    "bciMaxNonServiceMethodsPerFP=5;",
    "bciInstrSessionPct=100;enableCpuTime=0;correlationIDHeader=X-Other;enableDDAI=0;"
    "qxFlowpathMasks=0%203fffffffff%208%20ff;enableFPTrace=0;captureMethodForAllFP=0;enableIPResourceURL=0;"
    "bciMaxNonServiceMethodsPerFP=50000;",
};

// One request with a method, a database and an HTTP callout; false when the agent gave no handle.
bool traceOne() {
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, kRequestHeaders, nullptr);
  if (!h) return false;
  qx_method_entry(h, "Cart::add");
  qx_ip_db_callout_begin("Cart::save", h, "select 1", nullptr);
  qx_ip_db_callout_end("Cart::save", "cartdb", h, nullptr);
  qx_ip_http_callout_begin("Cart::price", h, "http://price.example/q");
  qx_ip_http_callout_end("Cart::price", "price.example", h, nullptr);
  qx_method_exit(h, "Cart::add", nullptr);
  qx_bt_end(h, 200, 0, nullptr);
  return true;
}

}  // namespace

TEST(CommandsWhileHostsTrace, StartsAndModifiesRewriteSettingsUnderTracingThreads) {
  CollectorRun run;
  ASSERT_TRUE(run.start("status=running;" + kKeywords[0]));
  std::atomic<bool> done{false};
  std::vector<std::atomic<int>> traced(kHostThreads);
  std::vector<std::thread> hosts;
  for (int t = 0; t < kHostThreads; ++t)
    hosts.emplace_back([&, t] {
      while (!done.load()) traced[t] += traceOne() ? 1 : 0;
    });
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Every host thread is tracing before the next command lands.
    const std::vector<int> before(traced.begin(), traced.end());
    EXPECT_TRUE(qxtest::waitFor([&] {
      for (int t = 0; t < kHostThreads; ++t)
        if (traced[t] <= before[t]) return false;
      return true;
    }));
    EXPECT_TRUE(run.start("status=running;" + kKeywords[round % 2]));
    EXPECT_TRUE(run.modify(kKeywords[(round + 1) % 2]));
  }
  // The last command decides, whatever the start commands before it did.
  ASSERT_TRUE(run.modify(kKeywords[0]));
  done = true;
  for (std::thread& h : hosts) h.join();

  const QXSys_t& sys = QXProxyInstance->QXSys;
  EXPECT_EQ(sys.bciInstrSessionPct.load(), 50);
  EXPECT_EQ(sys.enableCpuTime.load(), 1);
  EXPECT_EQ(sys.captureMethodForAllFP.load(), 1);
  EXPECT_STREQ(getCorrelationIdHeader(), "X-Req-Id=");
  EXPECT_EQ(QXProxyInstance->qxDynamicSettings.enableDDAI.load(), 1);
  EXPECT_EQ(sys.seqNumMask.load(), 0xfff);
  // A request traced now reads the value under the header name the last command gave.
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, kRequestHeaders, nullptr);
  ASSERT_NE(h, nullptr);
  QXPerThreadData_t* state = qxAcquireState(h);
  ASSERT_NE(state, nullptr);
  EXPECT_STREQ(state->tlCorrelationIdHeader, "abc");
  EXPECT_EQ(state->tlIsFPCaptured, 1);  // every request, for captureMethodForAllFP
  qxReleaseState(state);
  qx_bt_end(h, 200, 0, nullptr);
}
