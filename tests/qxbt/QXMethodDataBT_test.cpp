#include "qxbt/QXMethodDataBT.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QXDataDispatcher.h"
#include "bt/QXBTManager.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_condition.h"
#include "qxbt/qxbt_read_section.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/rule_fixture.h"
#include "support/tracing_fixture.h"

namespace {

struct Table {
  QXMethodDataRuleTable* table = nullptr;
  ~Table() { releaseMethodDataRuleTable(table); }
  void parse(const std::string& line) {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    parseMethodDataBtRule(&table, buf.data());
  }
  const methodDataBtRule_t* rule(const char* fqm) const {
    auto it = table->rules.find(std::string_view(fqm));
    return it == table->rules.end() ? nullptr : &it->second;
  }
  std::string conditions(const char* fqm) const {
    const methodDataBtRule_t* r = rule(fqm);
    if (!r) return "<none>";
    std::string out;
    for (const auto& c : r->conditions) out += c.value + ":" + std::to_string(c.operationCode) + ":" + c.btName + ";";
    return out;
  }
};

using qxtest::stateOfHandle;

using qxtest::btOf;

std::string field(const std::string& record, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = record.find(',', start) + 1;
  return record.substr(start, record.find_first_of(",\n", start) - start);
}

// A live agent with a rule file read and one open transaction on /shop/cart.
struct LiveRules {
  qxtest::TracingAgent agent;
  qxBTHandle h = nullptr;
  explicit LiveRules(const std::string& rules, int policy = 1) {
    qxCurrentInstance()->QXSys.btRuleOverriedPolicy = policy;
    qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
    qxbt_read_rule_file(rules.c_str());
    h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ~LiveRules() {
    if (h) qx_bt_end(h, 200, 0, nullptr);
  }
};

// One rule line on com.shop.Cart.checkout(I)V: its first argument above 100 names LargeOrders, 0 EmptyOrders.
const std::string& checkoutFile() {
  static const std::string text = qxtest::btRuleFixture("method_checkout.txt");
  return text;
}
std::string checkoutLine() { return checkoutFile().substr(0, checkoutFile().find('\n')); }

}  // namespace

TEST(MethodDataRules, ParsingTheLine) {
  Table t;
  t.parse(checkoutLine());
  const methodDataBtRule_t* r = t.rule("com.shop.Cart.checkout(I)V");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(t.conditions("com.shop.Cart.checkout(I)V"), "100:7:LargeOrders;0:4:EmptyOrders;");
  EXPECT_EQ(r->isMethodArgumentEnabled, 1);
  EXPECT_EQ(r->selfRuleId, 3);
  EXPECT_EQ(r->parentRuleId, -1);
  EXPECT_EQ(r->conditionCount, 2);
  EXPECT_EQ(r->tags, nullptr);

  // Without a trailing separator the last condition is lost; a piece starting with a space is skipped.
  t.parse("8|m.a|-4|0|0|1%3AEQ%3AOne%3B2%3AEQ%3ATwo|5");
  EXPECT_EQ(t.conditions("m.a"), "1:4:One;");
  EXPECT_EQ(t.rule("m.a")->isMethodArgumentEnabled, 0);
  EXPECT_EQ(t.rule("m.a")->parentRuleId, 0);
  t.parse("8|m.b|0|0|0|1%3AEQ%3AOne");
  EXPECT_EQ(t.conditions("m.b"), "");
  t.parse("8|m.c|0|0|1| skip%3AEQUALS%3AX%3BVIP%3ASTARTS_WITH%3AVip%3B|-|-");
  EXPECT_EQ(t.conditions("m.c"), "VIP:2:Vip;");
  EXPECT_EQ(t.rule("m.c")->selfRuleId, -1);
  // A bad piece, too few fields or a number beyond the int range: the line changes nothing.
  const char* refused[] = {
      "8|m.d|0|0|0|1%3AEQ%3B|1|-",        "8|m.d|0|0|0",
      "8|m.d|0|0|2147483648|1%3AEQ%3AOne%3B|1|-", "8|m.d|0|0|0|1%3AEQ%3AOne%3B|-2147483649|-",
  };
  for (const char* line : refused) {
    t.parse(line);
    EXPECT_EQ(t.rule("m.d"), nullptr) << line;
  }
  // A second line for the method replaces the first.
  t.parse("8|com.shop.Cart.checkout(I)V|1|0|0|5%3ALT%3ASmall%3B|4|-");
  EXPECT_EQ(t.conditions("com.shop.Cart.checkout(I)V"), "5:6:Small;");
  EXPECT_EQ(t.table->rules.size(), 4u);
}

TEST(MethodDataRules, MethodNamesMatchOnlyWhole) {
  const std::string names[] = {"m", "m.a()V", "m.ab()V", "m.abc()V", "m.abcd()V", "com.x.A.b()V",
                               "com.shop.AB.b()V", "com.shop.M.run()V", "com.shop.M25.run(I)V"};
  Table t;
  for (const std::string& name : names) t.parse("8|" + name + "|0|0|0|1%3AEQ%3AOne%3B|1|-");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const methodDataBtRule_t* r = findMethodDataRule(*t.table, name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->FQM, name);
    // One byte changed anywhere, one more or one less: no rule.
    for (size_t i = 0; i < name.size(); ++i) {
      std::string other = name;
      other[i] ^= 0x20;
      EXPECT_EQ(findMethodDataRule(*t.table, other), nullptr) << other;
    }
    EXPECT_EQ(findMethodDataRule(*t.table, name + "x"), nullptr);
    if (name.size() > 1) EXPECT_EQ(findMethodDataRule(*t.table, name.substr(0, name.size() - 1)), nullptr);
  }
}

TEST(MethodDataRules, TagsAreKeptFromACopyOfTheLastField) {
  qxtest::TracingAgent agent;  // an agent that keeps BT tags
  Table t;
  // A line of 6 fields: the condition field is also the tags field; both come out whole.
  t.parse("8|m.t|0|0|1|A%3AEQUALS%3AIsA%3Benv%206%20X&r%200%20eu|");
  EXPECT_EQ(t.conditions("m.t"), "A:0:IsA;");
  EXPECT_EQ(t.rule("m.t")->tags->list, "A%3AEQUALS%3AIsA%3Benv%206%20X&r%200%20eu");
  t.parse("8|m.u|7|0|1|A%3AEQUALS%3AIsA%3B|region%200%20eu");
  EXPECT_EQ(t.rule("m.u")->tags->list, "region%200%20eu");
  // Eight fields are read: the last of them is the parent id and the tags at once.
  t.parse("8|m.v|7|0|1|A%3AEQUALS%3AIsA%3B|1|2|region%200%20eu");
  EXPECT_EQ(t.rule("m.v")->tags->list, "2");
  EXPECT_EQ(t.rule("m.v")->parentRuleId, 2);
}

TEST(MethodDataRules, ConditionRowsPerValueType) {
  struct Case {
    int type;
    const char* op;
    const char* value;
    const char* condition;
    bool holds;
  };
  const Case cases[] = {
      {0, "EQ", "12abc", "12", true},   {0, "EQ", "abc", "0", true},      {0, "NE", "1", "2", true},
      {0, "LT", "-5", "3", true},       {0, "GT", "150", "100", true},    {0, "GT", "50", "100", false},
      {0, "LE", "100", "100", true},    {0, "GE", "99", "100", false},    {0, "INVOCATION", "x", "", true},
      {0, "EQUALS", "1", "1", false},   {0, "EQ", "99999999999", "2147483647", true},
      {0, "LT", "-99999999999", "-2147483648", false},                   {0, "GT", "2147483648", "2147483646", true},
      {1, "EQUALS", "VIP", "VIP", true}, {1, "NOT_EQUALS", "A", "B", true}, {1, "CONTAINS", "a-VIP-b", "VIP", true},
      {1, "STARTS_WITH", "VIP-42", "VIP", true},                         {1, "STARTS_WITH", "A-VIP", "VIP", false},
      {1, "ENDS_WITH", "A-VIP", "VIP", true},                            {1, "INVOCATION", "x", "", false},
      {1, "EQ", "1", "1", false},       {2, "TRUE", "1", "", true},       {2, "TRUE", "-1", "", true},
      {2, "TRUE", "0", "", false},      {2, "FALSE", "0", "", true},      {2, "INVOCATION", "0", "", true},
      {3, "EQ", "yes", "y", true},      {3, "NE", "yes", "n", true},      {3, "EQ", "yes", "n", false},
      {3, "INVOCATION", "a", "", true}, {3, "EQUALS", "a", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.op + " " + c.value + " " + c.condition);
    LiveRules live("8|m.x|0|0|" + std::to_string(c.type) + "|" + c.condition + "%3A" + c.op + "%3AHit%3B|1|-\n");
    ASSERT_NE(live.h, nullptr);
    BtMethodInvoked(live.h, "m.x", c.value, c.type);
    EXPECT_EQ(btOf(live.h), c.holds ? "Hit" : "/shop/cart");
  }
}

TEST(MethodDataRules, SwitchedBTReachesTheTransactionsRecords) {
  LiveRules live(checkoutFile());
  ASSERT_NE(live.h, nullptr);
  BtMethodInvoked(live.h, "com.shop.Cart.checkout(I)V", "50", 0);
  EXPECT_EQ(btOf(live.h), "/shop/cart");
  BtMethodInvoked(live.h, "com.shop.Cart.checkout(I)V", "150", 1);  // not the rule's type
  EXPECT_EQ(btOf(live.h), "/shop/cart");
  BtMethodInvoked(live.h, "com.shop.Cart.other()V", "150", 0);
  EXPECT_EQ(btOf(live.h), "/shop/cart");
  BtMethodInvoked(live.h, "com.shop.Cart.checkout(I)V", "150", 0);
  EXPECT_EQ(btOf(live.h), "LargeOrders");
  EXPECT_EQ(stateOfHandle(live.h)->bitFlags & QX_BT_OVERRIDDEN_FLAG, QX_BT_OVERRIDDEN_FLAG);
  EXPECT_EQ(stateOfHandle(live.h)->tlBTObj->selfID.load(), 3);
  EXPECT_EQ(qx_bt_end(live.h, 200, 0, nullptr), 0);
  live.h = nullptr;
  std::vector<std::string> bt = qxtest::pendingRecords({7});
  ASSERT_EQ(bt.size(), 2u);
  EXPECT_EQ(bt[1], "7,3,LargeOrders\n");
  std::vector<std::string> header = qxtest::pendingRecords({2});
  std::vector<std::string> end = qxtest::pendingRecords({4});
  ASSERT_EQ(header.size(), 1u);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(field(header[0], 5), "3") << header[0];
  EXPECT_EQ(field(end[0], 6), "3") << end[0];
}

// Later switches by the same condition go to the same BT without announcing it again; after a start
// and a new read they go to the BT of the new registry.
TEST(MethodDataRules, LaterSwitchesFindTheBTOfTheirRegistry) {
  LiveRules live(checkoutFile());
  BtMethodInvoked(live.h, "com.shop.Cart.checkout(I)V", "150", 0);
  const BTObject* first = stateOfHandle(live.h)->tlBTObj;
  qx_bt_end(live.h, 200, 0, nullptr);
  for (int i = 0; i < 3; ++i) {
    live.h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
    BtMethodInvoked(live.h, "com.shop.Cart.checkout(I)V", "150", 0);
    EXPECT_EQ(stateOfHandle(live.h)->tlBTObj, first);
    qx_bt_end(live.h, 200, 0, nullptr);
  }
  EXPECT_EQ(qxtest::pendingRecords({7}), (std::vector<std::string>{"7,2,/shop/cart\n", "7,3,LargeOrders\n"}));
  QXBTConfigModelInit();
  qxbt_read_rule_file(checkoutFile().c_str());
  live.h = qx_bt_begin("/other", nullptr, nullptr, nullptr, nullptr, nullptr);
  BtMethodInvoked(live.h, "com.shop.Cart.checkout(I)V", "150", 0);
  const BTObject* now = stateOfHandle(live.h)->tlBTObj;
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, first);
  EXPECT_EQ(std::string(now->bt_name), "LargeOrders");
  EXPECT_EQ(now->bt_id, 3);
}

TEST(MethodDataRules, OverridePolicies) {
  // R1 (id 5, parent 1) names A; R2 (id 6, parent 5) refines it to B; R3 (parent 9) names C.
  const std::string rules =
      "8|m.r1|0|0|0|1%3AINVOCATION%3AA%3B|5|1\n8|m.r2|0|0|0|1%3AINVOCATION%3AB%3B|6|5\n"
      "8|m.r3|0|0|0|1%3AINVOCATION%3AC%3B|7|9\n";
  struct Case {
    int policy;
    std::vector<std::string> after;  // BT after r1, r2, r3
  };
  const Case cases[] = {
      {1, {"A", "B", "C"}},
      {2, {"A", "B", "B"}},
      {0, {"/shop/cart", "B", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    LiveRules live(rules, c.policy);
    const char* methods[] = {"m.r1", "m.r2", "m.r3"};
    for (int i = 0; i < 3; ++i) {
      BtMethodInvoked(live.h, methods[i], "1", 0);
      EXPECT_EQ(btOf(live.h), c.after[i]) << methods[i];
    }
  }
}

TEST(MethodDataRules, HostCallsThatDoNotQualifyChangeNothing) {
  LiveRules live(checkoutFile());
  BtMethodInvoked(nullptr, "com.shop.Cart.checkout(I)V", "150", 0);
  BtMethodInvoked(live.h, nullptr, "150", 0);
  BtMethodInvoked(live.h, "", "150", 0);
  BtMethodInvoked(live.h, "com.shop.Cart.checkout(I)V", "", 0);
  BtMethodInvoked(live.h, "com.shop.Cart.checkout(I)V", nullptr, 0);
  EXPECT_EQ(btOf(live.h), "/shop/cart");
  // A handle that ended is dead.
  qxBTHandle ended = live.h;
  qx_bt_end(live.h, 200, 0, nullptr);
  live.h = nullptr;
  BtMethodInvoked(ended, "com.shop.Cart.checkout(I)V", "150", 0);
  EXPECT_EQ(qxtest::pendingRecords({7}).size(), 1u);
  EXPECT_NE(live.agent.agent.traceText().find("Error : Invalid agruments passed."), std::string::npos);
}

TEST(MethodDataRules, ANewFileOrAStartTakesTheRulesAway) {
  LiveRules live(checkoutFile());
  qxbt_read_rule_file("8|m.other|0|0|0|1%3AEQ%3AOther%3B|1|-\n");
  BtMethodInvoked(live.h, "com.shop.Cart.checkout(I)V", "150", 0);
  EXPECT_EQ(btOf(live.h), "/shop/cart");
  free_methodbasedBTHash();
  BtMethodInvoked(live.h, "m.other", "1", 0);
  EXPECT_EQ(btOf(live.h), "/shop/cart");
  EXPECT_NE(live.agent.agent.traceText().find("Error : methodBasedBtHash is null."), std::string::npos);
  qxbt_read_rule_file("8|m.other|0|0|0|1%3AEQ%3AOther%3B|1|-\n");
  BtMethodInvoked(live.h, "m.other", "1", 0);
  EXPECT_EQ(btOf(live.h), "Other");
}
