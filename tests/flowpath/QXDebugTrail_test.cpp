// The debug trail and host stack traces as the collector receives them in record 100.
#include "flowpath/QXDebugTrail.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/collector_run.h"

using qxtest::CollectorRun;

namespace {

// The record line of `prefix` among the bytes, without its newline; empty when there is none.
std::string lineOf(const std::string& bytes, const std::string& prefix) {
  size_t at = bytes.find("\n" + prefix);
  if (at == std::string::npos) return "";
  size_t end = bytes.find('\n', at + 1);
  return bytes.substr(at + 1, end - at - 1);
}

long long traced(int methods) {
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  QXPerThreadData_t* s = qxAcquireState(h);
  long long fpi = s->flowpathInstance;
  qxReleaseState(s);
  for (int i = 0; i < methods; ++i) {
    qx_method_entry(h, "Cart::add");
    qx_method_exit(h, "Cart::add", nullptr);
  }
  qx_bt_end(h, 200, 0, nullptr);
  return fpi;
}

TEST(DebugTrail, FormatAndTheCutAt128) {
  CollectorRun run;
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;qxEnableDebugMode=1;"));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));  // records are taken once the data connection is up
  long long shortOne = traced(1);
  long long longOne = traced(20);
  ASSERT_TRUE(run.modify("qxEnableDebugMode=0;"));
  long long quiet = traced(1);
  ASSERT_TRUE(run.waitForData(0, "4," + std::to_string(quiet) + ","));

  std::string bytes = run.dataBytes(0);
  // "mid:slot-serial_event_seq_pool-index", later entries after a "|": no process address.
  const std::regex entry(R"(\d+:\d+_[0-9]_\d+_\d+)");
  std::string trail = lineOf(bytes, "100," + std::to_string(shortOne) + ",");
  trail = trail.substr(trail.find(',', 4) + 1);
  ASSERT_FALSE(trail.empty()) << bytes;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(trail, first, entry));
  EXPECT_EQ(first.position(0), 0);
  EXPECT_TRUE(std::regex_match(trail, std::regex(R"((\d+:\d+_[0-9]_\d+_\d+)(\|\d+:\d+_[0-9]_\d+_\d+){3})"))) << trail;
  EXPECT_NE(trail.find("_0_"), std::string::npos);
  EXPECT_NE(trail.find("_1_"), std::string::npos);

  std::string longTrail = lineOf(bytes, "100," + std::to_string(longOne) + ",");
  longTrail = longTrail.substr(longTrail.find(',', 4) + 1);
  EXPECT_EQ(longTrail.size(), 127u) << "a full trail keeps its first 127 characters";
  EXPECT_TRUE(std::regex_search(longTrail, first, entry) && first.position(0) == 0) << longTrail;
  EXPECT_EQ(lineOf(bytes, "100," + std::to_string(quiet) + ","), "") << "an empty trail sends no record";
}

TEST(DebugTrail, StackTraceOfTwentyThousandCharacters) {
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));  // the data pool takes records once its connection is up
  std::string trace;
  while (trace.size() < 20000) trace += "at Cart.add(Cart.java:42)\n";
  trace.resize(20000);
  dumpStackTraceData(trace.c_str());
  dumpStackTraceData("short\r\nframe");
  ASSERT_TRUE(run.waitForData(0, "100:short%0D%0Aframe\n"));
  std::string line = lineOf(run.dataBytes(0), "100:at ");
  // Cut to one record line of at most 16,383 bytes, its newline kept; a code that does not fit is left out.
  EXPECT_LE(line.size() + 1, 16383u);
  EXPECT_GE(line.size() + 1, 16381u);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.compare(0, 34, "100:at Cart.add(Cart.java:42)%0Aat"), 0);
  EXPECT_TRUE(line.back() != '%' && line.substr(line.size() - 2) != "%0") << "a code is not cut in two";
}

}  // namespace
