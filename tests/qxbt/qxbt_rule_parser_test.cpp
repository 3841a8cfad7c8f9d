#include "qxbt/qxbt_rule_parser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qxbt/qxbt_rule_file.h"
#include "qxcore.h"
#include "support/bt_registry.h"

namespace {

struct GlobalRuleCase {
  const char* line;
  int mode, order, segments, segType;
  const char* header;
  const char* parameter;
  std::vector<int> segmentNumbers;
};

const QXBTGlobalRule& parsed(const char* line) {
  char buf[QX_BT_RULE_LINE_SIZE];
  std::snprintf(buf, sizeof buf, "%s", line);
  parse_global_rule(buf);
  return *currentGlobalRule();
}

TEST(GlobalRuleParser, ReadsKindOneLines) {
  qxtest::BTRegistry bt;
  const GlobalRuleCase cases[] = {
      {QX_BT_DEFAULT_GLOBAL_RULE, 4, 1, 2, QX_BT_SEG_HEADER, "CustomeHeader=", "", {}},
      {"1|1|Name|Desc|FromFirst|-|Request-Method|-|-", 3, 1, 0, QX_BT_SEG_METHOD, "", "", {}},
      {"1|2|Name|Desc|FromLast|1|-|-|-", 2, 2, 1, QX_BT_SEG_NONE, "", "", {}},
      {"1|2|N|D|FromFirst|1|Request-URI-Segments-Numbers|3%2C1|-", 4, 1, 1, QX_BT_SEG_NUMBERS, "", "", {3, 1}},
      {"1|1|N|D|FromFirst|-|Request-URI-Segments-Numbers|-|-", 3, 1, 0, QX_BT_SEG_NUMBERS, "", "", {1, 2}},
      {"1|2|N|D|FromFirst|1|Request-URI-Segments-Numbers|2%2C%2C4|-", 4, 1, 1, QX_BT_SEG_NUMBERS, "", "", {2, 0, 4}},
      {"1|1|N|D|-|-|Request-Parameter-Value|id|-", 3, 0, 0, QX_BT_SEG_PARAMETER, "", "id", {}},
      // A mode without digits reads 0; an added part still makes it mode 4.
      {"1|x|N|D|FromFirst|2|-|-|-", 0, 1, 2, QX_BT_SEG_NONE, "", "", {}},
      {"1|x|N|D|FromFirst|2|Request-Method|-|-", 4, 1, 2, QX_BT_SEG_METHOD, "", "", {}},
      // Empty fields are not counted.
      {"1||2|N|D|FromLast|3|-|-|-", 2, 2, 3, QX_BT_SEG_NONE, "", "", {}},
      {"1|1|N|D|FromFirst|-|Something|x|-", 3, 1, 0, QX_BT_SEG_NONE, "", "", {}},
  };
  for (const GlobalRuleCase& c : cases) {
    SCOPED_TRACE(c.line);
    const QXBTGlobalRule& r = parsed(c.line);
    EXPECT_EQ(r.rule_mode, c.mode);
    EXPECT_EQ(r.include_uri_in_name_order, c.order);
    EXPECT_EQ(r.include_uri_in_name_segment, c.segments);
    EXPECT_EQ(r.seg_type, c.segType);
    EXPECT_STREQ(r.header, c.header);
    EXPECT_STREQ(r.parameter, c.parameter);
    EXPECT_EQ(std::vector<int>(r.uri_seg_no_list, r.uri_seg_no_list + r.uri_seg_no_list_length),
              c.segmentNumbers);
  }
}

TEST(GlobalRuleParser, ParameterPairTextsAndCuts) {
  qxtest::BTRegistry bt;
  const QXBTGlobalRule& p = parsed("1|1|N|D|-|-|Request-Parameter-Value|id|-");
  EXPECT_STREQ(p.parameter_at_start, "id=");
  EXPECT_EQ(p.parameter_at_start_len, 3);
  EXPECT_STREQ(p.parameter_at_end, "&id=");
  EXPECT_EQ(p.parameter_at_end_len, 4);

  const std::string longName(300, 'h');
  const QXBTGlobalRule& h = parsed(("1|2|N|D|FromFirst|2|Request-Header|" + longName + "|-").c_str());
  EXPECT_EQ(std::string(h.header), std::string(255, 'h') + "=");

  std::string numbers;
  for (int i = 1; i <= 40; ++i) numbers += (i > 1 ? "%2C" : "") + std::to_string(i);
  const QXBTGlobalRule& s = parsed(("1|2|N|D|FromFirst|2|Request-URI-Segments-Numbers|" + numbers + "|-").c_str());
  ASSERT_EQ(s.uri_seg_no_list_length, QX_BT_MAX_URI_SEG_NUMBERS);
  EXPECT_EQ(s.uri_seg_no_list[31], 32);
}

TEST(GlobalRuleParser, ShortLineAppliesTheDefaultRuleInTheCallersBuffer) {
  qxtest::BTRegistry bt;
  char buf[QX_BT_RULE_LINE_SIZE] = "1|2";
  parse_global_rule(buf);
  const QXBTGlobalRule& r = *currentGlobalRule();
  EXPECT_EQ(r.rule_mode, 4);
  EXPECT_EQ(r.include_uri_in_name_segment, 2);
  EXPECT_STREQ(r.header, "CustomeHeader=");
  // The buffer now holds the default line, split at its "|".
  EXPECT_STREQ(buf, "1");
  EXPECT_STREQ(buf + 2, "2");
  EXPECT_STREQ(buf + 4, "Default");
  EXPECT_NE(bt.agent.traceText().find("less than 8, Hence applying Default rule"), std::string::npos);
}

TEST(GlobalRuleParser, ANewRuleReplacesThePublishedOne) {
  qxtest::BTRegistry bt;
  const QXBTGlobalRule* first = currentGlobalRule();
  ASSERT_NE(first, nullptr);
  parsed("1|1|Name|Desc|FromFirst|-|Request-Method|-|-");
  EXPECT_NE(currentGlobalRule(), first);
  EXPECT_EQ(currentGlobalRule()->seg_type, QX_BT_SEG_METHOD);
}

TEST(HeaderRule, ParsedNameIsGivenToTheHost) {
  qxtest::BTRegistry bt;
  EXPECT_EQ(getBTHeaderName(), nullptr);
  char bad[] = "no separator";
  EXPECT_EQ(parse_header_rule(bad), -1);
  EXPECT_EQ(getBTHeaderName(), nullptr);

  char line[] = "9|X-BT-Name";
  EXPECT_EQ(parse_header_rule(line), 0);
  const char* given = getBTHeaderName();
  ASSERT_NE(given, nullptr);
  EXPECT_STREQ(given, "X-BT-Name");
  // A replaced rule's name stays readable for a host that still holds it.
  char next[] = "9|X-Other";
  parse_header_rule(next);
  EXPECT_STREQ(getBTHeaderName(), "X-Other");
  EXPECT_STREQ(given, "X-BT-Name");
}

TEST(RuleCodes, HttpMethodsAndOperationWords) {
  qxtest::BTRegistry bt;
  const std::pair<const char*, int> methods[] = {{"get", 0},    {"POST", 1},  {"Put", 2},
                                                 {"DELETE", 3}, {"PATCH", 255}, {nullptr, 255}};
  for (auto [m, code] : methods) EXPECT_EQ(getHTTPMethodValue(m), code) << (m ? m : "null");

  const std::pair<const char*, int> words[] = {
      {"EQUALS", 4},        {"equalsIgnoreCase", 4}, {"startsWith", 1}, {"ENDSWITH", 2}, {"containsAll", 3},
      {"matchesRegExp", 5}, {"notEmpty", 6},         {"inList", 7},     {"EQ", 255},     {nullptr, 255}};
  for (auto [w, code] : words) EXPECT_EQ(getOperationType(w), code) << (w ? w : "null");
}

TEST(RuleCodes, ComparedValuesReadAsSaturatedInts) {
  const std::pair<const char*, int> values[] = {
      {"150", 150},           {"150abc", 150},          {"0", 0},
      {"", 0},                {"abc", 0},               {" 42", 42},
      {"-42", -42},           {"+7", 7},                {"123456789", 123456789},
      {"123456789x", 123456789}, {"1000000000", 1000000000}, {"0000000000012", 12},
      {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"99999999999", INT_MAX},
      {"-2147483648", INT_MIN}, {"-2147483649", INT_MIN}, {"12 34", 12},
  };
  for (auto [text, number] : values) EXPECT_EQ(qxbt_saturated_int(text), number) << '"' << text << '"';
  // The reading stops at the view's end, not at a terminator.
  EXPECT_EQ(qxbt_saturated_int(std::string_view("12345", 3)), 123);
}

}  // namespace
