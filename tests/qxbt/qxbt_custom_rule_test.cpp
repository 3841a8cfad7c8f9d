/*
 * Checks how custom rule lines, nine fields split by '|', become keywords, counters and flags in a
 * QXBTCustomRule, and how requests are then named from them. The first tests parse single lines
 * into a rule object and read its state back, so that what a refused line leaves behind shows too.
 * One test runs the naming call with a rule that has no keywords and a machine that was never
 * built. The last tests read whole rule files and name URLs through the current rule store, where
 * a new file replaces the keywords of the one before.
 */
#include "qxbt/qxbt_custom_rule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bt/QXBTManager.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"
#include "qxbt/qxbt_rule_file.h"
#include "support/bt_registry.h"

namespace {

// Copies the line into a writable, NUL-terminated buffer, since the parser takes a plain char
// pointer. The buffer is gone on return, so the rule must hold its own copy of any text that a
// test checks afterwards.
int parse(QXBTCustomRule* rule, const std::string& line) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  return parse_custom_rule(rule, buf.data());
}

// Flattens the dictionary, in insertion order, to "keyword:constraint:priority:BT;" per entry, so
// one string comparison covers count, order and content. An empty keyword shows as a leading
// colon, as in ":0:3:Has;".
std::string keywords(const QXBTCustomRule& rule) {
  std::string out;
  for (uint32_t i = 0; i < rule.lexicon.keyword_count; ++i) {
    const QXLBKeywordLexicon& e = rule.lexicon.dictionary[i];
    out += std::string(e.keyword) + ":" + std::to_string(e.match_constraint) + ":" + std::to_string(e.priority) + ":" +
           e.bt_name + ";";
  }
  return out;
}

struct Naming : qxtest::BTRegistry {
  QXProxyInstance_t* app = qxCurrentInstance();
  void read(const std::string& text) { qxbt_read_rule_file(text.c_str()); }
  std::string name(const char* url) {
    BTObject* obj = get_obj_from_bt_name(url, "", nullptr, updateBTLock, "GET");
    return obj ? obj->bt_name : "<none>";
  }
  int mode() {
    // The read section is opened before the store is fetched and lasts until the return, so the
    // store pointer is not used outside it. Without a store the result is -1, which differs from
    // mode 0 of a store without custom lines.
    QXBTReadSection reading;
    const QXBTRuleStore* s = qxbt_current_rule_store(app);
    return s ? s->custom_rule.rule_mode : -1;
  }
};

}  // namespace

TEST(CustomRule, UriCriteriaGiveOneKeywordWithItsConstraint) {
  struct Case {
    const char* criteria;
    const char* keyword;
  };
  // The second number expected is the constraint code: startswith 1, endswith 2, containsAll 3,
  // EQUALS 4, inList 7. An unknown operator gives -1 and the line is still accepted. Blanks around
  // a part and text outside the brackets do not reach the keyword.
  const Case cases[] = {
      {"[input1=startswith&&input2=/shop/checkout]", "/shop/checkout:1:5:Checkout;"},
      {"[input1=endswith&&input2=/pay]", "/pay:2:5:Checkout;"},
      {"[ input1=containsAll && input2=/cart ]", "/cart:3:5:Checkout;"},
      {"[input1=EQUALS&&input2=/login&&input3=ActivateReverseCondition]", "/login:4:5:Checkout;"},
      {"x[input1=inList&&input2=/a]y", "/a:7:5:Checkout;"},
      {"[input1=whatever&&input2=/b]", "/b:-1:5:Checkout;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    QXBTCustomRule rule;
    // Counting from 0, field 1 is the mode, 2 the rule name, 3 the BT name, 6 the priority and 7
    // the criteria. With "/pay" and endswith this gives "/pay:2:5:Checkout;".
    EXPECT_EQ(parse(&rule, std::string("2|2|r1|Checkout|x|1|5|") + c.criteria + "|y"), 0);
    EXPECT_EQ(keywords(rule), c.keyword);
    EXPECT_EQ(rule.rule_mode, 2);
    EXPECT_EQ(rule.match_only_uri_count, 1);
    EXPECT_EQ(rule.setEnabled, 1);
    EXPECT_STREQ(rule.rule_name, "r1");
  }
  QXBTCustomRule rule;
  parse(&rule, "2|2|r|B|x|1|5|[input1=EQUALS&&input2=/l&&input3=ActivateReverseCondition]|y");
  EXPECT_EQ(rule.activateReversCondition, 1);
}

TEST(CustomRule, RejectedLinesAndWhatTheyLeave) {
  // Wrong field counts and "-" criteria change nothing.
  const char* untouched[] = {
      "2|2|r|B|x|1|5|[input1=startswith&&input2=/a]",
      "2|2|r|B|x|1|5|[input1=startswith&&input2=/a]|y|z",
      "2|2|r|B||1|5|[input1=startswith&&input2=/a]|y",
      "2|2|r|B|x|1|5|-|y",
  };
  // The first line has eight fields and the second ten. The third has nine places, but its empty
  // one does not count as a field, so it falls short as well.
  for (const char* line : untouched) {
    SCOPED_TRACE(line);
    QXBTCustomRule rule;
    EXPECT_EQ(parse(&rule, line), -1);
    EXPECT_EQ(rule.rule_mode, 0);
    EXPECT_EQ(rule.lexicon.keyword_count, 0u);
  }
  // A mode-1 line keeps its keyword even when its method is not known; neither ever counts.
  QXBTCustomRule method;
  EXPECT_EQ(parse(&method, "2|1|r|ByGet|x|1|5|GET|y"), 0);
  EXPECT_EQ(method.matchHttpMethod, 0);
  EXPECT_EQ(parse(&method, "2|1|r|ByPatch|x|0|6|PATCH|y"), -1);
  // Both lines went into the same rule object, and the dictionary grows from call to call. PATCH
  // is there although its parse returned -1.
  EXPECT_EQ(keywords(method), "GET:0:5:ByGet;PATCH:0:6:ByPatch;");
  EXPECT_EQ(method.setEnabled, 0);
  // Mode 4 stays the mode; a key outside input1..3 fails after earlier parts set their fields.
  QXBTCustomRule other;
  EXPECT_EQ(parse(&other, "2|4|r|B|x|1|5|[input1=startswith]|y"), -1);
  EXPECT_EQ(other.rule_mode, 4);
  // Parts are taken from left to right: input1 sets the operation to 2, input9 stops the parse,
  // and input2=/b is never reached. Hence the count of 1 with no keyword.
  EXPECT_EQ(parse(&other, "2|2|r|B|x|1|5|[input1=endswith&&input9=/a&&input2=/b]|y"), -1);
  EXPECT_EQ(other.UriOperationType, 2);
  EXPECT_EQ(other.match_only_uri_count, 1);
  EXPECT_EQ(other.lexicon.keyword_count, 0u);
  // A later line without input1 keeps the constraint the earlier one left.
  EXPECT_EQ(parse(&other, "2|2|r|B|x|1|5|[input2=/c]|y"), 0);
  EXPECT_EQ(keywords(other), "/c:2:5:B;");
}

// A refused custom line leaves its own log line.
TEST(CustomRule, RefusedLinesGetTheirLogLines) {
  struct Case {
    const char* line;
    const char* logged;
  };
  const Case cases[] = {
      {"2|2|r|B|x|1|5|[input1=startswith&&input2=/a]",
       "Number of fields in BTRule File for custom rule is != 9, Hence applying Default rule"},
      {"2|2|r|B|x|1|5|-|y", "Match criteria not found returning in field[7] = -"},
      {"2|2|r|B|x|1|5|input1=startswith&&input2=/a|y", "Match criteria not found returning in field[7] = input1=startswith"},
      {"2|4|r|B|x|1|5|[input1=startswith]|y", "Invalid rule mode given in field 1 = 4"},
      {"2|2147483648|r|B|x|1|5|[input2=/a]|y",
       "Custom rule with a mode or priority out of range rejected: mode '2147483648', priority '5'"},
      {"2|2|r|B|x|1|5|[input1=startswith&&input2=/\xc3\xa9]|y",
       "Match criteria not found returning in field[7] = [input1=startswith&&input2=/\xc3\xa9]"},
  };
  for (const Case& c : cases) {
    Naming n;
    // The level is set before the parse because the expected text is looked for in the agent's
    // trace. The search is for a substring, so a case may give just the start of a message.
    n.app->QXSys.btMonitorTraceLevel = 4;
    QXBTCustomRule rule;
    EXPECT_EQ(parse(&rule, c.line), -1) << c.line;
    EXPECT_NE(n.agent.traceText().find(c.logged), std::string::npos) << c.logged;
  }
}

TEST(CustomRule, BadInputIsRefusedAndChangesNothing) {
  const std::string longKey(64, 'k');
  // Unlike the half-applied lines above, these must fail before any field of the rule is written.
  // In "[input1=x],[input2=id]" the second group has no second part to take. The two numbers are
  // each one past a limit: 2147483648 for a signed and 4294967296 for an unsigned 32-bit value.
  const std::string lines[] = {
      "2|2|r|B|x|1|5|[" + longKey + "=startswith&&input2=/a]|y",
      "2|2|r|B|x|1|5|input1=startswith&&input2=/a|y",
      "2|2|r|B|x|1|5|]input1=startswith&&input2=/a[|y",
      "2|3|r|B|x|1|5|[input1=x],[input2=id]|y",
      "2|3|r|B|x|1|5|[input1=x],input2=id|y",
      "2|2|r|B|x|1|5|[input1=startswith&&input2=/a\x01]|y",
      "2|2|r|B|x|1|5|[input1=startswith&&input2=/\xc3\xa9]|y",
      "2|2147483648|r|B|x|1|5|[input1=startswith&&input2=/a]|y",
      "2|2|r|B|x|1|4294967296|[input1=startswith&&input2=/a]|y",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    QXBTCustomRule rule;
    EXPECT_EQ(parse(&rule, line), -1);
    EXPECT_EQ(rule.rule_mode, 0);
    EXPECT_EQ(rule.match_only_uri_count, 0);
    EXPECT_EQ(rule.match_only_param_count, 0u);
    EXPECT_EQ(rule.lexicon.keyword_count, 0u);
    EXPECT_STREQ(rule.setRuleName, "");
  }
  // A key of 63 characters fits its room (and is not a known key).
  QXBTCustomRule fits;
  EXPECT_EQ(parse(&fits, "2|2|r|B|x|1|5|[" + std::string(63, 'k') + "=v]|y"), -1);
  // The line is refused too, but the count of 1 shows that it got past the checks that leave the
  // rule untouched, so the key's length was not the reason.
  EXPECT_EQ(fits.match_only_uri_count, 1);
  // The highest priority there is still reads.
  EXPECT_EQ(parse(&fits, "2|2|r|B|x|1|4294967295|[input2=/a]|y"), 0);
  EXPECT_EQ(fits.priority, 4294967295u);
}

TEST(CustomRule, ParameterCriteriaTakeTheGroupsOwnPart) {
  QXBTCustomRule rule;
  // Group n supplies its n-th part and its other parts are ignored: the first gives input1=no, the
  // second input2=id, the third input3=EQUALS, the fourth input4=42. So the "a", "b" and "c"
  // fillers only keep the positions.
  EXPECT_EQ(parse(&rule,
                  "2|3|r|Ids|x|1|2|[input1=no&&a&&b&&c],[a&&input2=id&&b&&c],[a&&b&&input3=EQUALS&&c],"
                  "[a&&b&&c&&input4=42]|y"),
            0);
  const URIParamObject* p = rule.matchingURIParamObj[0].get();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->parameterName, "id");
  EXPECT_STREQ(p->parameterValue, "42");
  EXPECT_EQ(p->parameterOperation, 4);
  EXPECT_EQ(keywords(rule), "id:4:2:Ids;42:4:2:Ids;");
  // Existence only: the name never counts, the value is cleared.
  EXPECT_EQ(parse(&rule, "2|3|r|Has|x|1|3|[input2=sid&&x],[a&&input1=checkForExistance]|y"), 0);
  p = rule.matchingURIParamObj[1].get();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->checkExistence, 1);
  EXPECT_EQ(keywords(rule), "id:4:2:Ids;42:4:2:Ids;sid:0:3:Has;:0:3:Has;");
  // A part without a value gives no object; the slot is used all the same.
  EXPECT_EQ(parse(&rule, "2|3|r|B|x|1|3|[input2=]|y"), 0);
  EXPECT_EQ(rule.matchingURIParamObj[2], nullptr);
  EXPECT_EQ(rule.match_only_param_count, 3u);
  EXPECT_EQ(updateParameterListForMatchCriteria(nullptr), nullptr);
}

TEST(CustomRule, TheCriterionAfterThe256thIsRefused) {
  QXBTCustomRule rule;
  for (int i = 0; i < QX_CUSTOM_RULE_MAX_PARAMS; ++i)
    ASSERT_EQ(parse(&rule, "2|3|r|B|x|1|1|[input2=p" + std::to_string(i) + "]|y"), 0);
  // Taken once all the slots are full, so the refused line can be shown to add no keyword. The
  // name "B" below likewise stays that of the last accepted line.
  const uint32_t keywordsBefore = rule.lexicon.keyword_count;
  EXPECT_EQ(parse(&rule, "2|3|r|Late|x|1|9|[input2=late]|y"), -1);
  EXPECT_EQ(rule.match_only_param_count, 256u);
  EXPECT_EQ(rule.lexicon.keyword_count, keywordsBefore);
  EXPECT_STREQ(rule.setRuleName, "B");
}

TEST(CustomRule, ExecuteNamesOthersWithoutAUrlAndNothingWithoutArguments) {
  QXBTCustomRule rule;
  qxlbTrie machine;
  char name[QX_BT_NAME_SIZE] = "untouched";
  // With neither URL nor parameters the call returns null and leaves the buffer as it was.
  // Parameters alone are enough to get "others" written and the buffer returned.
  EXPECT_EQ(qxbt_execute_custom_rule(&rule, &machine, nullptr, nullptr, nullptr, name, sizeof name), nullptr);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(qxbt_execute_custom_rule(&rule, &machine, nullptr, "a=1", nullptr, name, sizeof name), name);
  EXPECT_STREQ(name, "others");
  // No machine built: others.
  EXPECT_EQ(qxbt_execute_custom_rule(&rule, &machine, "/x", nullptr, nullptr, name, sizeof name), name);
  EXPECT_STREQ(name, "others");
  // Four bytes hold three characters and the terminator, so "others" is cut to "oth".
  char small[4];
  qxbt_execute_custom_rule(&rule, &machine, "/x", nullptr, nullptr, small, sizeof small);
  EXPECT_STREQ(small, "oth");
}

TEST(CustomRule, RuleFileOfCustomLinesNamesRequests) {
  Naming n;
  n.read("2|2|r1|Checkout|x|1|5|[input1=startswith&&input2=/shop/checkout]|y\n"
         "2|2|r2|Cart|x|1|3|[input1=contains&&input2=/cart]|y\n"
         "2|2|r3|Login|x|1|3|[input1=EQUALS&&input2=/login]|y\n"
         "2|2|r4|Pay|x|1|7|[input1=endswith&&input2=/pay]|y\n");
  EXPECT_EQ(n.mode(), 2);
  EXPECT_EQ(n.name("/shop/checkout/step1"), "Checkout");
  EXPECT_EQ(n.name("/api/shop/checkout"), "others");
  EXPECT_EQ(n.name("/cart/add"), "others");
  EXPECT_EQ(n.name("/shop/cart"), "Cart");
  EXPECT_EQ(n.name("/login"), "Login");
  EXPECT_EQ(n.name("/login/x"), "others");
  // The URL fits both Cart, which contains /cart, and Pay, which ends with /pay. Pay has priority
  // 7 against Cart's 3 and gives the name.
  EXPECT_EQ(n.name("/shop/cart/pay"), "Pay");
  // Each BT is announced once.
  n.name("/shop/cart");
  // Ids follow the order in which names were first used, not the order of the rule lines: "others"
  // gets 3 because the second request already needed it. The repeated /shop/cart adds no record.
  EXPECT_EQ(n.btRecords(), (std::vector<std::string>{"7,2,Checkout\n", "7,3,others\n", "7,4,Cart\n", "7,5,Login\n",
                                                     "7,6,Pay\n"}));
}

TEST(CustomRule, ANewFileReplacesTheKeywordsOfTheLast) {
  Naming n;
  n.read("2|2|r1|Checkout|x|1|5|[input1=startswith&&input2=/shop/checkout]|y\n");
  EXPECT_EQ(n.name("/shop/checkout/1"), "Checkout");
  n.read("2|2|r2|Cart|x|1|5|[input1=contains&&input2=/cart]|y\n");
  EXPECT_EQ(n.name("/shop/checkout/1"), "others");
  EXPECT_EQ(n.name("/x/cart"), "Cart");
  // A file without custom lines leaves naming to the global rule.
  n.read("# nothing\n");
  EXPECT_EQ(n.mode(), 0);
  EXPECT_EQ(n.name("/x/cart"), "/x/cart");
  // Mode 4 names through the custom rule: others.
  n.read("2|4|r|B|x|1|5|[input1=startswith&&input2=/x]|y\n");
  EXPECT_EQ(n.name("/x/cart"), "others");
  // Pattern rules win over custom lines of the same file.
  n.read("2|2|r2|Cart|x|1|5|[input1=contains&&input2=/cart]|y\n7|Login|5|0|/x/cart|0|-\n");
  EXPECT_EQ(n.name("/x/cart"), "Login");
}
