/*
 * Checks how the global rule turns a URL, query, method and header into a BT name. Most tests
 * install a rule line through the registry and then call the naming functions, which take no rule
 * argument, so the line must be in place before the call. Besides the names themselves they cover
 * escaping, cutting to the buffer, and the difference between a missing and an empty input.
 */
#include "qxbt/qxbt_rule_executor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_rule_parser.h"
#include "support/bt_registry.h"

namespace {

constexpr const char* kDefault = QX_BT_DEFAULT_GLOBAL_RULE;
constexpr const char* kMethodRule = "1|1|Name|Desc|FromFirst|-|Request-Method|-|-";
constexpr const char* kParamRule = "1|1|N|D|-|-|Request-Parameter-Value|id|-";
// The encoded list reads 3,1. For /x/y/z the leading count of 1 gives /x, then segment 3 adds /z
// and segment 1 adds /x, so the name is /x/z/x.
constexpr const char* kSegmentNumbers = "1|2|Name|Desc|FromFirst|1|Request-URI-Segments-Numbers|3%2C1|-";

// Null and "" are different inputs here: under the default rule a null header adds nothing, while
// an empty one still adds the dot, as in "/shop/cart.".
struct NamingCase {
  const char* rule;
  const char* uri;
  const char* param;
  const char* method;
  const char* header;
  std::optional<std::string> name;  // nullopt: the rule names nothing
};

// The buffer starts with a marker, so a rule that names nothing is also shown to leave the
// caller's buffer alone.
std::optional<std::string> nameBy(const char* uri, const char* param, const char* method, const char* header) {
  char name[QX_BT_NAME_SIZE] = "untouched";
  if (!qxbt_execute_global_rule(uri, param, method, header, name, sizeof name)) {
    EXPECT_STREQ(name, "untouched");
    return std::nullopt;
  }
  return std::string(name);
}

TEST(GlobalRuleNaming, RequestsByRuleLine) {
  qxtest::BTRegistry bt;
  // In "//x//y/z/" the count from the first takes the empty leading segment and gives "/", while
  // the listed numbers skip empty ones, so 3 is z and 1 is x: "//z/x". For /x/y the missing
  // segment 3 also keeps the 1 after it from adding anything. A parameter must match by its full
  // name, so xid=7 does not serve id.
  const NamingCase cases[] = {
      {kDefault, "/shop/cart/item/42", "", "GET", "blue", "/shop/cart.blue"},
      {kDefault, "/shop/cart/item/42", "", "GET", nullptr, "/shop/cart"},
      {kDefault, "/shop/cart/item/42", "", "GET", "", "/shop/cart."},
      {kMethodRule, "/login", "", "POST", nullptr, "/login.POST"},
      {kMethodRule, "/login", "", "", nullptr, "/login."},
      {kMethodRule, "/login", "", nullptr, nullptr, "/login"},
      {"1|2|Name|Desc|FromLast|1|-|-|-", "/a/b/c", "", "GET", "x", "/c"},
      {"1|1|N|D|FromFirst|2|-|-|-", "/a/b/c", "q=1", "GET", "x", "/a/b/c"},
      {kSegmentNumbers, "/x/y/z", "", nullptr, nullptr, "/x/z/x"},
      {kSegmentNumbers, "/x/y", "", nullptr, nullptr, "/x"},
      {kSegmentNumbers, "//x//y/z/", "", nullptr, nullptr, "//z/x"},
      // Mode 3 with listed segments works as mode 4.
      {"1|1|N|D|FromFirst|1|Request-URI-Segments-Numbers|2|-", "/x/y/z", "", nullptr, nullptr, "/x/y"},
      {kParamRule, "/p", "id=7&x=1", nullptr, nullptr, "/p.7"},
      {kParamRule, "/p", "x=1&id=7", nullptr, nullptr, "/p.7"},
      {kParamRule, "/p", "xid=7", nullptr, nullptr, "/p"},
      {kParamRule, "/p", nullptr, nullptr, nullptr, "/p"},
      {"1|2|N|D|FromFirst|1|Request-Parameter-Value|id|-", "/a/b", "id=7", nullptr, nullptr, "/a.7"},
      // Rules that name nothing.
      {"1|x|N|D|FromFirst|2|-|-|-", "/a/b", "", "GET", "x", std::nullopt},
      {"1|2|N|D|FromFirst|2|Other|x|-", "/a/b", "", "GET", "x", std::nullopt},
      {"1|1|N|D|FromFirst|2|Other|x|-", "/a/b", "", "GET", "x", std::nullopt},
  };
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.uri);
    bt.useGlobalRule(c.rule);
    EXPECT_EQ(nameBy(c.uri, c.param, c.method, c.header), c.name);
  }
}

TEST(GlobalRuleNaming, RequestDataCannotSplitARecord) {
  qxtest::BTRegistry bt;
  // Records are comma-separated lines, so a comma or line break in a name would start a new field
  // or record. These become a percent sign and unpadded hex: comma %2C, line feed %A, carriage
  // return %D. A slash, a dot and '|' stay as they are.
  const NamingCase cases[] = {
      {kDefault, "/a,b/c\nd/e", "", nullptr, "x,1\r\n7,9,Forged", "/a%2Cb/c%Ad.x%2C1%D%A7%2C9%2CForged"},
      {kMethodRule, "/login", "", "GET\n2,1", nullptr, "/login.GET%A2%2C1"},
      {kParamRule, "/p", "id=a,b|c", nullptr, nullptr, "/p.a%2Cb|c"},
      {kSegmentNumbers, "/x/y/z,\n", "", nullptr, nullptr, "/x/z%2C%A/x"},
      // Separators of other record fields are escaped too, dots of the URL included.
      {"1|1|N|D|FromFirst|2|-|-|-", "/index.php", "", nullptr, nullptr, "/index.php"},
  };
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(c.uri);
    bt.useGlobalRule(c.rule);
    EXPECT_EQ(nameBy(c.uri, c.param, c.method, c.header), c.name);
  }
}

TEST(GlobalRuleNaming, NamesAreCutToTheBuffer) {
  qxtest::BTRegistry bt;
  bt.useGlobalRule("1|1|N|D|FromFirst|2|-|-|-");
  const std::string uri = "/" + std::string(600, 'u');
  char name[QX_BT_NAME_SIZE];
  ASSERT_NE(qxbt_execute_global_rule(uri.c_str(), "", nullptr, nullptr, name, sizeof name), nullptr);
  EXPECT_EQ(std::string(name), uri.substr(0, QX_BT_NAME_MAX));
  // Six bytes leave room for five characters and the terminator.
  char small[6];
  qxbt_execute_global_rule("/abcdefgh", "", nullptr, nullptr, small, sizeof small);
  EXPECT_STREQ(small, "/abcd");
}

TEST(GlobalRuleNaming, WithoutARuleEveryRequestIsOthers) {
  qxtest::BTRegistry bt;
  char name[QX_BT_NAME_SIZE];
  // The rule is passed as null here instead of being installed. The name is "Others" with a
  // capital, unlike the "others" of custom rules.
  ASSERT_NE(execute_global_rule(nullptr, "/a/b", "", "GET", nullptr, name, sizeof name), nullptr);
  EXPECT_STREQ(name, "Others");
}

TEST(GlobalRuleNaming, SegmentsNameFromFirstAndFromLast) {
  qxtest::BTRegistry bt;
  struct Case {
    const char* rule;
    const char* url;
    const char* name;
  };
  // A count past the number of segments gives the whole URL from either end. Zero differs: from
  // the first it gives an empty name, from the last it acts like 1 and gives "/d". With "-" as
  // direction the count is ignored.
  const Case cases[] = {
      {"1|2|N|D|FromFirst|2|-|-|-", "/a/b/c/d", "/a/b"},   {"1|2|N|D|FromFirst|0|-|-|-", "/a/b/c/d", ""},
      {"1|2|N|D|FromFirst|9|-|-|-", "/a/b/c/d", "/a/b/c/d"}, {"1|2|N|D|FromLast|2|-|-|-", "/a/b/c/d", "/c/d"},
      {"1|2|N|D|FromLast|0|-|-|-", "/a/b/c/d", "/d"},       {"1|2|N|D|FromLast|1|-|-|-", "/a/b/c/d", "/d"},
      {"1|2|N|D|FromLast|5|-|-|-", "/a/b/c/d", "/a/b/c/d"}, {"1|2|N|D|FromLast|1|-|-|-", "", ""},
      {"1|2|N|D|-|1|-|-|-", "/a/b/c/d", "/a/b/c/d"},
  };
  for (const Case& c : cases) {
    bt.useGlobalRule(c.rule);
    // Starts as "x" so that an expected empty name proves the function wrote one.
    char name[QX_BT_NAME_SIZE] = "x";
    get_bt_name_from_url(c.url, name, sizeof name);
    EXPECT_STREQ(name, c.name) << c.rule << " " << c.url;
  }
  // Only the first 255 characters of a URL are looked at.
  bt.useGlobalRule("1|2|N|D|-|1|-|-|-");
  const std::string longUrl = "/" + std::string(400, 'a');
  char name[QX_BT_NAME_SIZE];
  get_bt_name_from_url(longUrl.c_str(), name, sizeof name);
  EXPECT_EQ(std::string(name), longUrl.substr(0, 255));
}

TEST(GlobalRuleNaming, ParameterValues) {
  qxtest::BTRegistry bt;
  // get_param_value is given just the query; the name "id" comes from this rule.
  bt.useGlobalRule(kParamRule);
  const std::string longValue(300, 'v');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"id=7&x=1", "7"},
      {"x=1&id=7", "7"},
      {"xid=7", std::nullopt},
      {"", std::nullopt},
      {"id=", ""},
      {"a=1&id=&b=2", ""},
      {"id=" + longValue + "&x=1", longValue.substr(0, 256)},
      {"id=" + longValue, longValue.substr(0, 255)},
  };
  for (const auto& [query, value] : cases) {
    // An absent parameter gives null, an empty one "". The optional keeps the two apart, and the
    // result is the caller's to free, where freeing null does nothing.
    char* got = get_param_value(query.c_str());
    EXPECT_EQ(got ? std::optional<std::string>(got) : std::nullopt, value) << query;
    std::free(got);
  }
  EXPECT_EQ(get_param_value(nullptr), nullptr);
}

}  // namespace
