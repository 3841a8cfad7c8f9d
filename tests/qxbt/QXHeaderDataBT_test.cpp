#include "qxbt/QXHeaderDataBT.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxcore.h"
#include "support/bt_registry.h"
#include "support/rule_fixture.h"
#include "support/tracing_fixture.h"

namespace {

struct HeaderRules : qxtest::BTRegistry {
  QXPerThreadData_t state{};
  HeaderRules() { qxbt_read_rule_file(qxtest::btRuleFixture("header_rules.txt").c_str()); }
  const QXBTRuleStore* store() const { return qxbt_current_rule_store(qxCurrentInstance()); }
};

struct HeaderRuleCase {
  const char* headers;
  int result;
  const char* bt;
};

std::string nameOf(const QXPerThreadData_t& s) { return s.tlBTObj ? s.tlBTObj->bt_name : "<none>"; }

TEST(RequestHeaderRules, OperationsAgainstRuleTypes) {
  const HeaderRuleCase cases[] = {
      {"X-Tier=gold", 1, "Gold"},
      {"X-Tier=silver", 1, "Silverish"},
      {"X-Tier=bronze", 0, "<none>"},
      {"x-tier=gold", 0, "<none>"},  // names are compared case-sensitively
      {"X-Count=11", 1, "Many"},
      {"X-Count=-7", 1, "Few"},
      {"X-Count=abc", 1, "Zero"},  // no digits reads as 0
      {"X-Count=99999999999999999999", 1, "Many"},  // saturates
      {"X-Count=-99999999999999999999", 1, "Few"},
      {"X-Count=5", 0, "<none>"},
      {"X-Flag=5", 1, "FlagOn"},
      {"X-Flag=0", 1, "FlagOff"},
      {"X-Flag=no", 1, "FlagOff"},
      {"X-Flag=-1", 0, "<none>"},
      {"X-Name=Shop%2CCart", 1, "Shop%2CCart"},  // VALUE names by the value as it arrives
      {"X-Name=", 0, "<none>"},                  // an empty name is no match
      {"X-Seen=", 1, "SeenIt"},
      {"X-Short=a", 0, "<none>"},  // one-character names and operands are not kept
      {"X-Short=b", 0, "<none>"},
      {"X-Case=abc", 1, "Later"},  // the later rule of one header wins
      {"X-Space=ss", 0, "<none>"},  // a condition starting with a space never matches
      {"X-Space=tt", 1, "Other"},
      {"X-Open=oo", 0, "<none>"},   // a condition without ";" is not one
      {"X-Many=10", 1, "M10"},
      {"X-Many=11", 0, "<none>"},   // only ten conditions are kept
      {"X-Bad=bb", 0, "<none>"},    // a line of five fields is no rule
      {"X-Tier=gold&&X-Count=11&noequals&", 1, "Many"},  // the last match decides
      {"X-End=weekend", 1, "Ender"},
      {"X-End=endless", 0, "<none>"},
      {"X-Ne=56", 1, "NotFive"},
      {"X-Ne=55", 0, "<none>"},
      {"X-Le=55", 1, "UpToFive"},
      {"X-Le=-3", 1, "UpToFive"},
      {"X-Le=56", 0, "<none>"},
      {"X-Ge=55", 1, "FiveUp"},
      {"X-Ge=54", 0, "<none>"},
      // EXCEPTION, CAPTURE, EXTRACT_SUBPART, INVOCATION and an unknown word never match.
      {"X-Never=aa", 0, "<none>"},
      // An operation meets only the rule type of its row: integer and flag rows in a text rule,
      // text and flag rows in an integer rule, integer and text rows in a flag rule.
      {"X-Mix1=5", 0, "<none>"},
      {"X-Mix0=55", 0, "<none>"},
      {"X-Mix2=55", 0, "<none>"},
      {"X-Type3=55", 0, "<none>"},  // a type outside 0 to 2: not even VALUE or OCCURS
      {"X-Any=x", 1, "Occurs2"},   // OCCURS and VALUE meet every type
      {"X-Val0=v42", 1, "v42"},
      {"", 0, "<none>"},
  };
  HeaderRules rules;
  for (const HeaderRuleCase& c : cases) {
    rules.state.tlBTObj = nullptr;
    const std::string before = c.headers;
    EXPECT_EQ(setHttpReqHeaderBT(&rules.state, c.headers), c.result) << c.headers;
    EXPECT_EQ(nameOf(rules.state), c.bt) << c.headers;
    EXPECT_EQ(before, c.headers);
  }
  EXPECT_EQ(setHttpReqHeaderBT(nullptr, "X-Tier=gold"), 0);
  EXPECT_EQ(setHttpReqHeaderBT(&rules.state, nullptr), 0);
}

TEST(RequestHeaderRules, OneListPerRead) {
  HeaderRules rules;
  size_t count = 0;
  {
    QXBTReadSection reading;
    count = rules.store()->request_rules.size();
  }
  EXPECT_EQ(count, 22u);
  qxbt_read_rule_file(qxtest::btRuleFixture("header_rules.txt").c_str());
  qxbt_read_rule_file(qxtest::btRuleFixture("header_rules.txt").c_str());
  {
    QXBTReadSection reading;
    EXPECT_EQ(rules.store()->request_rules.size(), count);
    EXPECT_EQ(rules.store()->response_rules.size(), 2u);
  }
  qxbt_read_rule_file("10|X-Only|-|-|1|EQUALS:Only:yes;\n");
  EXPECT_EQ(setHttpReqHeaderBT(&rules.state, "X-Tier=gold"), 0);
  EXPECT_EQ(setHttpReqHeaderBT(&rules.state, "X-Only=yes"), 1);
}

TEST(ResponseHeaderRules, KeepShortAndEmptyTexts) {
  const HeaderRuleCase cases[] = {
      {"X-Resp=r", 1, "R"},       // a one-character operand is kept
      {"X-Resp=e", 0, "<none>"},  // its condition gives an empty name: no match
      {"X-Resp=zzz", 1, "Any"},   // an empty operand is contained in every value
      {"X-Tier=gold", 0, "<none>"},  // request rules do not apply
  };
  HeaderRules rules;
  QXBTReadSection reading;
  for (const HeaderRuleCase& c : cases) {
    rules.state.tlBTObj = nullptr;
    EXPECT_EQ(applyHeaderRules(rules.store()->response_rules, c.headers, &rules.state) > 0, c.result == 1)
        << c.headers;
    EXPECT_EQ(nameOf(rules.state), c.bt) << c.headers;
  }
}

// A started agent, its test run and data thread marked running, capturing every transaction, with the
// header rules read.
struct LiveHeaderRules {
  qxtest::TracingAgent agent;
  LiveHeaderRules() {
    qxCurrentInstance()->QXBCISetting.data_thread_running = 1;
    qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;  // every transaction writes its records
    qxbt_read_rule_file(qxtest::btRuleFixture("header_rules.txt").c_str());
  }
  ~LiveHeaderRules() { qxCurrentInstance()->QXBCISetting.data_thread_running = 0; }
};

using qxtest::btOf;

TEST(ResponseHeaderRules, HostCallRenamesALiveTransaction) {
  LiveHeaderRules live;
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(btOf(h), "/shop/cart");
  struct Step {
    std::string headers;
    const char* bt;  // the transaction's BT after the call
  };
  const Step steps[] = {
      {"X-Comma=a,b", "Comma"},  // compared escaped: the operand holds "%2C"
      // 400 commas escape to 1,200 bytes: the pair behind them is cut off.
      {"X-Pad=" + std::string(400, ',') + "&X-Resp=r", "Comma"},
      {"X-Pad=" + std::string(300, ',') + "&X-Resp=r", "R"},
      {"X-Nothing=r", "R"},
  };
  for (const Step& step : steps) {
    const std::string text = step.headers;
    setHttpRespHeaderBT(h, text.c_str());
    EXPECT_EQ(btOf(h), step.bt) << step.headers.substr(0, 40);
    EXPECT_EQ(text, step.headers);
  }
  qx_bt_end(h, 200, 0, nullptr);
  std::string id;
  for (const std::string& r : qxtest::pendingRecords({7}))
    if (qxtest::recordField(r, 2) == "R") id = qxtest::recordField(r, 1);
  ASSERT_FALSE(id.empty());
  const std::vector<std::string> header = qxtest::pendingRecords({2});
  const std::vector<std::string> end = qxtest::pendingRecords({4});
  ASSERT_EQ(header.size(), 1u);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(qxtest::recordField(header[0], 5), id) << header[0];
  EXPECT_EQ(qxtest::recordField(end[0], 6), id) << end[0];
}

// At every flowpath start a BT takes the current defaults unless the threshold file names it,
// also when a request-header rule named it.
TEST(RequestHeaderRules, TheirBTsTakeTheThresholdsAtFlowpathStart) {
  LiveHeaderRules live;
  auto thresholds = [] {
    qxBTHandle h = qx_bt_begin("/shop", nullptr, nullptr, nullptr, "X-Tier=gold", nullptr);
    const BTObject* bt = qxtest::stateOfHandle(h)->tlBTObj;
    std::string out = bt ? std::string(bt->bt_name) + " " + std::to_string(bt->bt_threshold.slow) + "/" +
                               std::to_string(bt->bt_threshold.very_slow)
                         : "<none>";
    qx_bt_end(h, 200, 0, nullptr);
    return out;
  };
  EXPECT_EQ(thresholds(), "Gold 3000/5000");
  qxbt_read_threshold_file("all|1000|2000\n");
  EXPECT_EQ(thresholds(), "Gold 1000/2000");
  qxbt_read_threshold_file("all|1500|2500\nGold|100|200\n");
  EXPECT_EQ(thresholds(), "Gold 100/200");
  EXPECT_EQ(thresholds(), "Gold 100/200");
}

TEST(ResponseHeaderRules, HostCallWithoutAUsableHandleDoesNothing) {
  HeaderRules rules;
  setHttpRespHeaderBT(nullptr, "X-Resp=r");
  setHttpRespHeaderBT(&rules.state, "X-Resp=r");  // not a handle the agent gave out
  setHttpRespHeaderBT(&rules.state, nullptr);
  EXPECT_EQ(rules.state.tlBTObj, nullptr);
}

}  // namespace
