// Tag sequences end to end: traced requests with a tag go out as record 112 on the data connection
// and as rows 74 per BT and sequence on the auto-sensor connection; a new start announces again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QXAutoSensorUsingStackTrace.h"
#include "QXInstance.h"
#include "bt/QXBTTags.h"
#include "flowpath/QXPerThreadData.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_mem_pool.h"
#include "qxcore.h"
#include "qx_agent.h"
#include "support/auto_sensor.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kStart = "status=running;bciInstrSessionPct=100;ASSampleInterval=1;ASReportInterval=50;";
const std::string kSequence = "{\"env\":\"prod\"}";
const std::string kRecord112 = "\n112,4," + kSequence + "\n";

// The rows 74 of auto-sensor connection `index`.
std::vector<std::string> rowsOf(const qxtest::TestCollector& qxc, std::size_t index) {
  std::vector<std::string> out;
  std::vector<qxtest::ConnectionRecord> conns = qxc.connections(qxtest::ConnKind::AutoSensor);
  if (index >= conns.size()) return out;
  for (const std::string& line : conns[index].lines)
    if (line.rfind("74,", 0) == 0) out.push_back(line);
  return out;
}

// The summed counts of the rows of a BT name, and how many rows carried the sequence's text.
struct Tally {
  long long count = 0;
  int withText = 0;
};
Tally tally(const std::vector<std::string>& rows, const std::string& name) {
  Tally t;
  for (const std::string& row : rows) {
    if (row.find(">" + name + "|") == std::string::npos) continue;
    t.count += std::stoll(qxtest::bodyOf74(row).at(4));
    if (row.find("|" + kSequence + "|") != std::string::npos) ++t.withText;
  }
  return t;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void defineInlineTag() {
  std::string list = "env%200%20prod";
  parse_global_tags(list.data());
}

}  // namespace

TEST(TagSequenceEndToEnd, SequencesReachBothConnectionsAndAStartAnnouncesThemAgain) {
  qxASTickMs = 20;
  qxtest::CollectorRun run;
  qxtest::TestCollector& qxc = run.collector();
  ASSERT_TRUE(run.start(kStart));
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 1, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  defineInlineTag();
  for (const char* url : {"/shop/cart", "/shop/cart", "/shop/pay"}) ASSERT_TRUE(qxtest::tracedRequest(url));

  auto rows = [&] { return rowsOf(qxc, 0); };
  EXPECT_TRUE(qxc.waitUntil([&] { return tally(rows(), "AllTransactions").count >= 3; }, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(0, kRecord112));
  // Each transaction counts once under its BT and once under its BT and sequence.
  EXPECT_EQ(tally(rows(), "AllTransactions").count, 3);
  EXPECT_EQ(tally(rows(), "/shop/cart").count, 4);
  EXPECT_EQ(tally(rows(), "/shop/pay").count, 2);
  EXPECT_EQ(tally(rows(), "/shop/cart").withText + tally(rows(), "/shop/pay").withText, 1);

  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(qxtest::waitFor([] {
    const QXBCISetting_t& bci = QXProxyInstance->QXBCISetting;
    return bci.autoSensor_thread_running.load() == 0 && bci.data_thread_running.load() == 0;
  }, qxtest::kWait));
  EXPECT_EQ(occurrences(run.dataBytes(0), "\n112,"), 1u);

  // The new run's tag map holds only the default tags: the sequence gets id 4 and goes out again.
  ASSERT_TRUE(run.start(kStart));
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 2, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(1, qxtest::kRecord99));
  defineInlineTag();
  ASSERT_TRUE(qxtest::tracedRequest("/shop/pay"));
  EXPECT_TRUE(run.waitForData(1, kRecord112));
  EXPECT_TRUE(qxc.waitUntil([&] { return tally(rowsOf(qxc, 1), "/shop/pay").withText == 1; }, qxtest::kWait));
  EXPECT_TRUE(qxc.waitUntil([&] { return tally(rowsOf(qxc, 1), "AllTransactions").count >= 1; }, qxtest::kWait));
  ASSERT_TRUE(run.stop());
  EXPECT_EQ(tally(rowsOf(qxc, 1), "/shop/pay").count, 2);
}

// A query-parameter tag of a BT is resolved when the transaction begins: the value of the parameter in
// the request's query goes out with the transaction's tag sequence (record 112).
TEST(TagSequenceEndToEnd, AQueryParameterTagOfTheBTIsResolvedAtTheBegin) {
  qxtest::CollectorRun run;
  ASSERT_TRUE(run.start(kStart));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  // The BT of the path, and the tag defined on it.
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  int bt = 0;
  if (QXPerThreadData_t* s = qxAcquireState(h)) {
    bt = s->tlBTObj ? s->tlBTObj->bt_id : 0;
    qxReleaseState(s);
  }
  qx_bt_end(h, 200, 0, nullptr);
  ASSERT_GT(bt, 0);
  std::string list = "U%201%20user";
  parse_tags(list.data(), bt);

  h = qx_bt_begin("/shop/cart?a=1&user=bob", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_bt_end(h, 200, 0, nullptr);
  ASSERT_TRUE(run.waitForData(0, "\n112,"));
  const std::string bytes = run.dataBytes(0);
  const std::size_t at = bytes.find("\n112,");
  EXPECT_NE(bytes.substr(at, bytes.find('\n', at + 1) - at).find("{\"U\":\"bob\"}"), std::string::npos) << bytes;
}
