// Traced requests named as business transactions, end to end: what reaches
// a collector on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "QXAutoSensorUsingStackTrace.h"
#include "QXInstance.h"
#include "bt/QXBTManager.h"
#include "bt/QXBTTags.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxcore.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "support/auto_sensor.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/rule_fixture.h"
#include "support/wait_bound.h"

namespace {

using qxtest::fieldsOf;

std::vector<std::string> linesStartingWith(const std::string& bytes, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : qxtest::splitLines(bytes))
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

}  // namespace

TEST(BTEndToEnd, EachNewBTIsAnnouncedOnceAndItsRecordsCarryItsId) {
  qxtest::CollectorRun run;
  ASSERT_TRUE(run.start());
  // Records written before the data connection is up find no pool yet.
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  const char* urls[] = {"/shop/cart", "/shop/pay", "/shop/cart", "/home", "/shop/pay", "/shop/cart"};
  for (const char* url : urls) ASSERT_TRUE(qxtest::tracedRequest(url)) << url;
  ASSERT_TRUE(run.waitForData(0, "\n4,")) << run.dataBytes();
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.waitForData(0, "\n10,"));
  std::string bytes = run.dataBytes();

  // One record 7 per new BT, ids from 2 in order of first sight.
  std::vector<std::string> announced = linesStartingWith(bytes, "7,");
  EXPECT_EQ(announced, (std::vector<std::string>{"7,2,/shop/cart", "7,3,/shop/pay", "7,4,/home"}));
  std::map<std::string, std::string> idOfName;
  for (const std::string& line : announced) idOfName[fieldsOf(line)[2]] = fieldsOf(line)[1];

  // Every record 2 names its URL and carries that URL's BT id; a record 4 follows for each flowpath.
  std::vector<std::string> headers = linesStartingWith(bytes, "2,");
  ASSERT_EQ(headers.size(), std::size(urls));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    std::vector<std::string> f = fieldsOf(headers[i]);
    ASSERT_GE(f.size(), 7u) << headers[i];
    EXPECT_EQ(f[6], urls[i]) << headers[i];
    EXPECT_EQ(f[5], idOfName[urls[i]]) << headers[i];
  }
  EXPECT_EQ(linesStartingWith(bytes, "4,").size(), std::size(urls));
  // The announcement precedes the first record that uses the id.
  EXPECT_LT(bytes.find("\n7,4,/home"), bytes.find(",4,/home"));
}

// The rule and threshold files a start delivers name the requests by the file's ids and give their BTs
// thresholds; an excluded request is neither recorded nor counted; a modify with another rule file
// switches the naming.
TEST(BTEndToEnd, RuleFileOfTheCommandNamesTheRequests) {
  qxASTickMs = 20;
  qxtest::CollectorRun run;
  qxtest::TestCollector& qxc = run.collector();
  qxtest::FileService files(run.collector());
  files.serveFile("BTRuleConfig", qxtest::btRuleFixture("served_patterns.txt"), 1);
  files.serveFile("BTTConfig", qxtest::btRuleFixture("served_thresholds.txt"), 1);
  ASSERT_TRUE(run.start(std::string(qxtest::kCaptureAll) + "ASSampleInterval=1;ASReportInterval=50;BTRuleConfig=" +
                        files.valueFor("BTRuleConfig") + ";BTTConfig=" + files.valueFor("BTTConfig", "t.txt")));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest("/api/items"));
  ASSERT_TRUE(qxtest::tracedRequest("/exact"));
  qxtest::tracedRequest("/login");  // excluded: no transaction
  ASSERT_TRUE(qxtest::tracedRequest("/nowhere"));
  ASSERT_TRUE(qxtest::waitFor([&] { return linesStartingWith(run.dataBytes(), "4,").size() >= 3; }))
      << run.dataBytes();
  // The monitor counts the three traced requests, not the excluded one (it ended before the third).
  auto allTransactions = [&qxc] {
    long long sum = 0;
    for (const std::string& line : qxtest::recordLines(qxc, 74))
      if (line.find("AllTransactions|") != std::string::npos) sum += std::stoll(qxtest::bodyOf74(line).at(4));
    return sum;
  };
  EXPECT_TRUE(qxc.waitUntil([&] { return allTransactions() >= 3; }, qxtest::kWait));
  EXPECT_EQ(allTransactions(), 3);
  {
    // The threshold file gave the defaults and Api its own; its invalid line changed nothing.
    QXProxyInstance_t* app = QXProxyInstance;
    QXMutexGuard holding(app->manager.bt_obj_map_lock);
    EXPECT_EQ(app->allSlow, 1000);
    EXPECT_EQ(app->allVerySlow, 2000);
    const BTObject* api = find_bt_obj_in_manager_map("Api");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->bt_threshold.slow, 1500);
    EXPECT_EQ(api->bt_threshold.very_slow, 9000);
    const BTObject* exact = find_bt_obj_in_manager_map("Exact");
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(exact->bt_threshold.slow, 1000);
  }

  files.serveFile("BTRuleConfig", qxtest::btRuleFixture("served_other.txt"), 2);
  ASSERT_TRUE(run.modify("BTRuleConfig=" + files.valueFor("BTRuleConfig")));
  ASSERT_TRUE(qxtest::tracedRequest("/catalog/books"));
  ASSERT_TRUE(qxtest::tracedRequest("/api/items"));
  ASSERT_TRUE(qxtest::waitFor([&] { return linesStartingWith(run.dataBytes(), "4,").size() >= 5; }))
      << run.dataBytes();
  std::string bytes = run.dataBytes();

  for (const char* announced : {"\n7,5,Api\n", "\n7,6,Exact\n", "\n7,1,Others\n", "\n7,9,Catalog\n"})
    EXPECT_NE(bytes.find(announced), std::string::npos) << announced << bytes;
  std::vector<std::pair<std::string, std::string>> named;  // URL and BT id of each record 2
  std::map<std::string, std::string> idOfFlowpath;
  for (const std::string& line : linesStartingWith(bytes, "2,")) {
    std::vector<std::string> f = fieldsOf(line);
    ASSERT_GE(f.size(), 7u) << line;
    named.emplace_back(f[6], f[5]);
    idOfFlowpath[f[1]] = f[5];
  }
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                       {"/api/items", "5"}, {"/exact", "6"}, {"/nowhere", "1"}, {"/catalog/books", "9"}, {"/api/items", "1"}}));
  // Each record 4 carries the BT id of its flowpath's record 2.
  const std::vector<std::string> ends = linesStartingWith(bytes, "4,");
  EXPECT_EQ(ends.size(), 5u);
  for (const std::string& line : ends) {
    std::vector<std::string> f = fieldsOf(line);
    ASSERT_GE(f.size(), 7u) << line;
    EXPECT_EQ(f[6], idOfFlowpath[f[1]]) << line;
  }
  EXPECT_EQ(bytes.find("/login"), std::string::npos);
}

// A rule file of custom lines names the traced requests by its keywords, "others" where none is
// found; each BT is announced once, and records 2 and 4 carry its id.
TEST(BTEndToEnd, CustomRulesOfTheCommandNameTheRequests) {
  qxtest::CollectorRun run;
  qxtest::FileService files(run.collector());
  files.serveFile("BTRuleConfig", qxtest::btRuleFixture("served_custom.txt"), 1);
  ASSERT_TRUE(run.start(std::string(qxtest::kCaptureAll) + "BTRuleConfig=" + files.valueFor("BTRuleConfig")));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  const char* urls[] = {"/shop/checkout/step1", "/shop/cart", "/api/x", "/shop/cart/pay", "/shop/cart"};
  for (const char* url : urls) ASSERT_TRUE(qxtest::tracedRequest(url)) << url;
  ASSERT_TRUE(qxtest::waitFor([&] { return linesStartingWith(run.dataBytes(), "4,").size() >= std::size(urls); }))
      << run.dataBytes();
  const std::string bytes = run.dataBytes();

  EXPECT_EQ(linesStartingWith(bytes, "7,"),
            (std::vector<std::string>{"7,2,Checkout", "7,3,Cart", "7,4,others", "7,5,Pay"}));
  std::map<std::string, std::string> idOfFlowpath;
  std::vector<std::string> ids;
  for (const std::string& line : linesStartingWith(bytes, "2,")) {
    std::vector<std::string> f = fieldsOf(line);
    ASSERT_GE(f.size(), 7u) << line;
    ids.push_back(f[5]);
    idOfFlowpath[f[1]] = f[5];
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4", "5", "3"}));
  const std::vector<std::string> ends = linesStartingWith(bytes, "4,");
  ASSERT_EQ(ends.size(), std::size(urls));
  for (const std::string& line : ends) {
    std::vector<std::string> f = fieldsOf(line);
    ASSERT_GE(f.size(), 7u) << line;
    EXPECT_EQ(f[6], idOfFlowpath[f[1]]) << line;
  }
}

namespace {

// "key" of each tag a transaction on `url` resolves from the header X-Id, in order.
std::string tagsResolvedFor(const char* url) {
  qxBTHandle h = qx_bt_begin(url, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h) return "(no transaction)";
  sdk_httpReqRespWrapper(h, "X-Id$7\x7f", "req", 200);
  std::string keys;
  QXPerThreadData_t* s = qxAcquireState(h);
  if (s && s->tlBTObj)
    for (const BTTagArray* e = qxResolvedTags(s, s->tlBTObj->bt_id); e; e = e->next)
      if (e->resolvedValue) keys += (keys.empty() ? "" : " ") + std::string(e->key);
  qxReleaseState(s);
  qx_bt_end(h, 200, 0, nullptr);
  return keys;
}

// "global" and each BT id with a tag list, as the definitions in force have them.
std::string tagDefinitions() {
  const QXTagDefinitions* set = qxCurrentInstance()->QXBTMonitor.btTagDefinitions.load();
  std::string out;
  if (!set) return out;
  if (set->global) out += "global";
  for (int i = 0; i < set->size; ++i)
    if (set->perBT[i]) out += (out.empty() ? "" : " ") + std::to_string(i);
  return out;
}

}  // namespace

// The tag definitions of a run end with it: the next run's rule file, which gives neither a global rule
// nor the lists of the BTs before, resolves none of the old tags.
TEST(BTEndToEnd, TagDefinitionsEndWithTheirRun) {
  qxtest::CollectorRun run;
  qxtest::FileService files(run.collector());
  const struct {
    const char* rules;
    const char* definitions;
    const char* resolved;
  } kRuns[] = {
      {"1|1|Default|Segments-Of-URI-With-Dynamic-Part-Of-Request|FromFirst|2|-|-|G%202%20X-Id\n", "global", "G"},
      {"7|Shop|5|1|/shop|0|T%202%20X-Id\n", "5", "T"},
      {"7|Api|6|1|/api|0|-\n", "", ""},
  };
  int version = 0;
  for (const auto& r : kRuns) {
    SCOPED_TRACE(r.rules);
    files.serveFile("BTRuleConfig", r.rules, ++version);
    ASSERT_TRUE(run.start(std::string(qxtest::kCaptureAll) + "BTRuleConfig=" + files.valueFor("BTRuleConfig")));
    EXPECT_EQ(tagDefinitions(), r.definitions);
    EXPECT_EQ(tagsResolvedFor("/shop/cart"), r.resolved);
    ASSERT_TRUE(run.stop());
  }
}

