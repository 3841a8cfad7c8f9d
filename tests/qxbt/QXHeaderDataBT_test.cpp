#include "qxbt/QXHeaderDataBT.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxcore.h"
#include "support/bt_registry.h"

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QX_TEST_FIXTURES) + "/bt_rules/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct HeaderRules : qxtest::BTRegistry {
  QXPerThreadData_t state{};
  HeaderRules() { qxbt_read_rule_file(fixture("header_rules.txt").c_str()); }
  const QXBTRuleStore* store() const { return qxbt_current_rule_store(qxCurrentInstance()); }
};

struct Case {
  const char* headers;
  int result;
  const char* bt;
};

std::string nameOf(const QXPerThreadData_t& s) { return s.tlBTObj ? s.tlBTObj->bt_name : "<none>"; }

TEST(RequestHeaderRules, OperationsAgainstRuleTypes) {
  const Case cases[] = {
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
      {"", 0, "<none>"},
  };
  HeaderRules rules;
  for (const Case& c : cases) {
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
  EXPECT_EQ(count, 11u);
  qxbt_read_rule_file(fixture("header_rules.txt").c_str());
  qxbt_read_rule_file(fixture("header_rules.txt").c_str());
  {
    QXBTReadSection reading;
    EXPECT_EQ(rules.store()->request_rules.size(), count);
    EXPECT_EQ(rules.store()->response_rules.size(), 1u);
  }
  qxbt_read_rule_file("10|X-Only|-|-|1|EQUALS:Only:yes;\n");
  EXPECT_EQ(setHttpReqHeaderBT(&rules.state, "X-Tier=gold"), 0);
  EXPECT_EQ(setHttpReqHeaderBT(&rules.state, "X-Only=yes"), 1);
}

TEST(ResponseHeaderRules, KeepShortAndEmptyTexts) {
  const Case cases[] = {
      {"X-Resp=r", 1, "R"},       // a one-character operand is kept
      {"X-Resp=e", 0, "<none>"},  // its condition gives an empty name: no match
      {"X-Resp=zzz", 1, "Any"},   // an empty operand is contained in every value
      {"X-Tier=gold", 0, "<none>"},  // request rules do not apply
  };
  HeaderRules rules;
  QXBTReadSection reading;
  for (const Case& c : cases) {
    rules.state.tlBTObj = nullptr;
    EXPECT_EQ(applyHeaderRules(rules.store()->response_rules, c.headers, &rules.state) > 0, c.result == 1)
        << c.headers;
    EXPECT_EQ(nameOf(rules.state), c.bt) << c.headers;
  }
}

TEST(ResponseHeaderRules, HostCallWithoutAUsableHandleDoesNothing) {
  HeaderRules rules;
  setHttpRespHeaderBT(nullptr, "X-Resp=r");
  setHttpRespHeaderBT(&rules.state, "X-Resp=r");  // not a handle the agent gave out
  setHttpRespHeaderBT(&rules.state, nullptr);
  EXPECT_EQ(rules.state.tlBTObj, nullptr);
}

}  // namespace
