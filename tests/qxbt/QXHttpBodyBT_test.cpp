#include "qxbt/QXHttpBodyBT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/rule_fixture.h"
#include "support/tracing_fixture.h"

namespace {

using qxtest::stateOfHandle;

using qxtest::btOf;

std::string pathList() {
  char* list = retrivedXpathList();
  std::string out = list ? list : "<null>";
  sdk_free_memory(list);
  return out;
}

// A live agent with a rule file read and one open, captured transaction on /shop/cart.
struct LiveBody {
  qxtest::TracingAgent agent;
  qxBTHandle h = nullptr;
  explicit LiveBody(const std::string& rules) {
    qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
    if (!rules.empty()) qxbt_read_rule_file(rules.c_str());
    h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ~LiveBody() {
    if (h) qx_bt_end(h, 200, 0, nullptr);
  }
  std::string fpi() const { return std::to_string(stateOfHandle(h)->flowpathInstance); }
};

// One body rule on /order/total: below 10 names Small, above 100 Large, which captures 4,096 bytes.
const std::string& sizesFile() {
  static const std::string text = qxtest::btRuleFixture("body_sizes.txt");
  return text;
}

}  // namespace

TEST(HttpBodyRules, WithoutBodyLinesThereIsNothingToReport) {
  LiveBody live("");
  EXPECT_EQ(pathList(), "<null>");
  EXPECT_EQ(setHttpBodyBasedBT(live.h, "/a", "1", 0), -1);
  EXPECT_EQ(getHttpBodyBasedBTSize(live.h), 1024);
}

TEST(HttpBodyRules, PathListAndPositions) {
  LiveBody live("11|json|/a|1|x%3AEQUALS%3AX%3B|-\n11|json|/bad|1|x%3AEQUALS%3B|-\n"
                "11|json|/b|1|y%3AEQUALS%3AY%3B|-\n11|json|/c|1234567890123|y%3AEQUALS%3AY%3B|-\n");
  // The line with a bad condition and the one with a number out of range leave their position to the next.
  EXPECT_EQ(pathList(), "/a,/b");
  EXPECT_EQ(setHttpBodyBasedBT(live.h, "/b", "y", 2), -1);
  EXPECT_EQ(setHttpBodyBasedBT(live.h, "/b", "y", -1), -1);
  EXPECT_EQ(setHttpBodyBasedBT(live.h, "/a", "y", 1), 0);
  EXPECT_EQ(btOf(live.h), "/shop/cart");
  EXPECT_EQ(setHttpBodyBasedBT(live.h, "/b", "z", 1), 1);
  EXPECT_EQ(setHttpBodyBasedBT(live.h, "/b", "y", 1), 0);
  EXPECT_EQ(btOf(live.h), "Y");
  EXPECT_EQ(setHttpBodyBasedBT(nullptr, "/b", "y", 1), -1);
  EXPECT_EQ(setHttpBodyBasedBT(live.h, nullptr, "y", 1), -1);
  EXPECT_EQ(setHttpBodyBasedBT(live.h, "/b", nullptr, 1), -1);
  const std::string trace = live.agent.agent.traceText();
  EXPECT_NE(trace.find("httpBodyBtRule method ... Invalid rule condition value. line [11|json|/bad|1|x%3AEQUALS%3B|-]"),
            std::string::npos);
  EXPECT_NE(trace.find("httpBodyBtRule method ... Invalid rule. line [11|json|/c|1234567890123|y%3AEQUALS%3AY%3B|-]"),
            std::string::npos);
  EXPECT_NE(trace.find("is null or valueIndex = 2 is wrong, so returning"), std::string::npos);
  EXPECT_NE(trace.find("is null or valueIndex = -1 is wrong, so returning"), std::string::npos);
}

TEST(HttpBodyRules, ConditionTable) {
  struct Case {
    std::string line;
    const char* value;
    int result;
    const char* bt;
  };
  const Case cases[] = {
      {sizesFile(), "5", 0, "Small"},
      {sizesFile(), "500", 0, "Large"},
      {sizesFile(), "50", 1, "/shop/cart"},
      {"11|json|/p|1|VIP%3ASTARTS_WITH%3AVip%3B-%3AENDS_WITH%3AMinus%3B|-\n", "VIP-42", 0, "Vip"},
      {"11|json|/p|1|VIP%3ASTARTS_WITH%3AVip%3B-%3AENDS_WITH%3AMinus%3B|-\n", "A-", 0, "Minus"},
      {"11|json|/p|1|a%3ANOT_EQUALS%3ANotA%3B|-\n", "a", 1, "/shop/cart"},
      {"11|json|/p|1|b%3ACONTAINS%3AHasB%3B|-\n", "abc", 0, "HasB"},
      {"11|json|/p|2|x%3ATRUE%3AOn%3Bx%3AFALSE%3AOff%3B|-\n", "1", 0, "On"},
      {"11|json|/p|2|x%3ATRUE%3AOn%3Bx%3AFALSE%3AOff%3B|-\n", "0", 0, "Off"},
      {"11|json|/p|2|x%3ATRUE%3AOn%3B|-\n", "-1", 1, "/shop/cart"},
      {"11|json|/p|4|x%3AVALUE%3ARegion%3B|-\n", "EU", 0, "Region_EU"},
      {"11|json|/p|4|x%3AVALUE%3A%3B|-\n", "EU", 0, "EU"},
      {"11|json|/p|1|x%3AVALUE%3AR%3B|-\n", "EU", 1, "/shop/cart"},
      {"11|json|/p|0|x%3AINVOCATION%3AR%3B|-\n", "EU", 1, "/shop/cart"},
      {"11|json|/p|1| x%3AEQUALS%3AR%3Bx%3AEQUALS%3AS%3B|-\n", "x", 0, "S"},
      {"11|json|/p|0|99999999999%3AEQ%3AMax%3B|-\n", "2147483647", 0, "Max"},
      {"11|json|/p|1|x%3AEQUALS%3AR|-\n", "x", 0, "/shop/cart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " value " + c.value);
    LiveBody live(c.line);
    const std::string path = c.line.substr(8, c.line.find('|', 8) - 8);
    EXPECT_EQ(setHttpBodyBasedBT(live.h, path.c_str(), c.value, 0), c.result);
    EXPECT_EQ(btOf(live.h), c.bt);
  }
}

TEST(HttpBodyRules, CaptureSizeOfTheSwitchedBT) {
  LiveBody live(sizesFile() + "11|json|/n|1|x%3AEQUALS%3ANoCapture%3B\n");
  qxCurrentInstance()->QXSys.maxHttpBodySize = 2000;
  EXPECT_EQ(getHttpBodyBasedBTSize(live.h), 2000);
  EXPECT_EQ(getHttpBodyBasedBTSize(nullptr), -1);
  ASSERT_EQ(setHttpBodyBasedBT(live.h, "/order/total", "5", 0), 0);
  EXPECT_EQ(getHttpBodyBasedBTSize(live.h), 4096);
  // A five-field line: no capture, the size in force when it was read.
  ASSERT_EQ(setHttpBodyBasedBT(live.h, "/n", "x", 1), 0);
  EXPECT_EQ(stateOfHandle(live.h)->tlBTObj->enableBodyCapture.load(), 0);
  EXPECT_EQ(getHttpBodyBasedBTSize(live.h), 1024);
}

TEST(HttpBodyRules, CapturedBodyIsRecord30) {
  LiveBody live(sizesFile());
  dumpHttpBody(live.h, "{\"a\":1}");  // the BT does not capture yet
  ASSERT_EQ(setHttpBodyBasedBT(live.h, "/order/total", "500", 0), 0);
  dumpHttpBody(live.h, "a,b|c\nd");
  dumpHttpBody(live.h, "");
  dumpHttpBody(live.h, nullptr);
  dumpHttpBody(nullptr, "x");
  const std::string prefix = "30," + live.fpi() + ",";
  std::vector<std::string> records = qxtest::pendingRecords({30});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], prefix + "a%2Cb%7Cc%Ad\n");

  // Cut where the record reaches 2,047 characters, newline included, also inside an escape.
  for (size_t commas : {0, 1, 2}) {
    const std::string body = std::string(commas, ',') + std::string(3000, 'x');
    dumpHttpBody(live.h, body.c_str());
    records = qxtest::pendingRecords({30});
    const std::string& r = records.back();
    ASSERT_EQ(r.size(), 2047u) << commas;
    EXPECT_EQ(r.back(), '\n');
    EXPECT_EQ(r.find('\n'), r.size() - 1);
    std::string escaped;
    for (size_t i = 0; i < commas; ++i) escaped += "%2C";
    escaped += std::string(3000, 'x');
    EXPECT_EQ(r, prefix + escaped.substr(0, 2047 - prefix.size() - 1) + "\n");
  }
  // A body of 1 MiB gives the same record.
  dumpHttpBody(live.h, std::string(1 << 20, 'x').c_str());
  records = qxtest::pendingRecords({30});
  EXPECT_EQ(records.back(), prefix + std::string(2047 - prefix.size() - 1, 'x') + "\n");
  // A flowpath that is not captured writes nothing.
  stateOfHandle(live.h)->tlIsFPCaptured = 0;
  dumpHttpBody(live.h, "y");
  EXPECT_EQ(qxtest::pendingRecords({30}).size(), 5u);
}

TEST(HttpBodyRules, ValueNamesReachRecord7Escaped) {
  LiveBody live("11|json|/p|4|x%3AVALUE%3ARegion%3B|-\n");
  ASSERT_EQ(setHttpBodyBasedBT(live.h, "/p", "EU,1|x\rz", 0), 0);
  std::vector<std::string> bt = qxtest::pendingRecords({7});
  ASSERT_EQ(bt.size(), 2u);
  const std::string& r = bt[1];
  EXPECT_EQ(r.find('\n'), r.size() - 1) << r;
  EXPECT_EQ(r.find('\r'), std::string::npos) << r;
  EXPECT_EQ(std::count(r.begin(), r.end(), ','), 2) << r;
  EXPECT_EQ(r.rfind("7,3,Region_EU", 0), 0u) << r;
}

TEST(HttpBodyRules, ASecondFileWithoutTheRuleSwitchesNothing) {
  LiveBody live(sizesFile());
  qxbt_read_rule_file("11|json|/other|1|x%3AEQUALS%3AX%3B|-\n");
  EXPECT_EQ(pathList(), "/other");
  EXPECT_EQ(setHttpBodyBasedBT(live.h, "/order/total", "5", 0), 0);
  EXPECT_EQ(btOf(live.h), "/shop/cart");
  qxbt_read_rule_file("# nothing\n");
  EXPECT_EQ(pathList(), "<null>");
}
