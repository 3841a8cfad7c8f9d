#include "qxbt/qxbt_rule_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bt/QXBTManager.h"
#include "bt/QXBTTags.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_state_machine.h"
#include "support/bt_registry.h"
#include "support/rule_fixture.h"

namespace {

std::string btName(const BTObject* obj) { return obj ? obj->bt_name : "<none>"; }

struct Rules : qxtest::BTRegistry {
  QXProxyInstance_t* app = qxCurrentInstance();
  std::string name(const char* url, const char* params = "", const char* method = "GET",
                   const char* header = "a=1") {
    return btName(get_obj_from_bt_name(url, params, header, updateBTLock, method));
  }
  int read(const std::string& name) { return qxbt_read_rule_file(qxtest::btRuleFixture(name).c_str()); }
  int keptObjects() const {
    int n = 0;
    for (BTObject* o = app->manager.kept; o; o = o->kept_next) ++n;
    return n;
  }
  BTObject* known(const char* bt) {
    QXMutexGuard holding(app->manager.bt_obj_map_lock);
    return find_bt_obj_in_manager_map(bt);
  }
};

TEST(BTRuleFile, ApplicableRuleOfAFile) {
  struct Case {
    const char* file;
    int bt_rule;
  };
  const Case cases[] = {
      {"global_rule.txt", 1},
      {"pattern_and_global.txt", 7},
      {"short_pattern_with_global.txt", 1},
      {"short_pattern_only.txt", 0},
  };
  for (const Case& c : cases) {
    Rules rules;
    SCOPED_TRACE(c.file);
    EXPECT_EQ(rules.read(c.file), 0);
    EXPECT_EQ(rules.app->bt_rule.load(), c.bt_rule);
  }
  // The kind-1 line of a file with an accepted pattern line is not parsed: it
  // would have named by segments without the header part.
  Rules rules;
  rules.read("pattern_and_global.txt");
  EXPECT_EQ(rules.name("/unknown/a/b"), "Others");
  EXPECT_EQ(rules.name("/login"), "Login");
}

TEST(BTRuleFile, NothingUsableLeavesTheGlobalRuleNaming) {
  const char* texts[] = {nullptr, "", "garbage\n\n#comment\n7|a|b\n", "7|Login|5|0|/login\n"};
  for (const char* text : texts) {
    Rules rules;
    EXPECT_EQ(qxbt_read_rule_file(text), 0);
    EXPECT_EQ(rules.app->bt_rule.load(), 0);
    EXPECT_EQ(rules.name("/shop/cart"), "/shop/cart");
  }
}

// The global rule a file gives names with that file's store; a later file without one keeps it, and a
// start goes back to the default rule.
TEST(BTRuleFile, TheGlobalRuleIsKeptWithTheStore) {
  Rules rules;
  const std::string byDefault = rules.name("/shop/cart/x");
  qxbt_read_rule_file("1|2|N|D|FromFirst|1|-|-|-\n");
  const std::string byFile = rules.name("/shop/cart/x");
  ASSERT_NE(byFile, byDefault);
  const char* later[] = {"7|Api|5|0|/api|0|-\n", "7|Api|5|0|/api|0|-\n1|2|N|D|FromFirst|3|-|-|-\n", "# none\n",
                         "2|2|r|Cart|x|1|3|[input1=contains&&input2=/cart]|y\n"};
  for (const char* text : later) {
    qxbt_read_rule_file(text);
    qxbt_read_rule_file("# none\n");
    EXPECT_EQ(rules.name("/shop/cart/x"), byFile) << text;
  }
  QXBTConfigModelInit();
  EXPECT_EQ(rules.name("/shop/cart/x"), byDefault);
}

TEST(BTRuleFile, PatternNaming) {
  Rules rules;
  rules.read("patterns.txt");
  EXPECT_EQ(rules.app->bt_rule.load(), 7);
  EXPECT_EQ(rules.app->skipCount, 3);
  struct Case {
    const char* url;
    const char* params;
    const char* method;
    const char* header;
    const char* bt;
  };
  const Case cases[] = {
      {"/api/users", "", "GET", "a=1", "Api"},
      {"/api", "", "GET", "anything=1", "Api"},  // a BT without header patterns keeps its id
      {"/exact", "", "GET", "a=1", "Exact"},
      {"/exact/x", "", "GET", "a=1", "Others"},
      {"/abxcx", "", "GET", "a=1", "Wild"},
      {"/login", "", "GET", "a=1", "<none>"},     // excluded
      {"/login", "a=1", "POST", "h=v", "<none>"},   // whatever the request holds
      {"/post", "", "POST", "a=1", "Post"},
      {"/post", "", "GET", "a=1", "Others"},
      {"/nomethod", "", "GET", "a=1", "Others"},  // mode 2 with 8 fields is refused
      {"/search", "q=1", "GET", "a=1", "Search"},
      {"/search", "x=1", "GET", "a=1", "Others"},
      {"/head", "", "GET", "a=1&h=v", "Head"},
      {"/head", "", "GET", "h%3Dv", "Head"},       // the list is decoded before matching
      {"/head", "", "GET", "h=w", "Others"},
      {"/head", "", "GET", "a=1", "Others"},
      // With header patterns loaded, a request without header text is "Others".
      {"/head", "", "GET", nullptr, "Others"},
      {"/api", "", "GET", nullptr, "Others"},
      {"/big", "", "GET", "a=1", "Others"},      // an id past the aggregate limit is refused
      {"/sp ace", "", "GET", "a=1", "Spaced"},
      {"/cr", "", "GET", "a=1", "Cr"},
      {"/tagged", "", "GET", "a=1", "Tagged"},   // the CR stays in the last field, not the pattern
      {"/\x01", "", "GET", "a=1", "Others"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rules.name(c.url, c.params, c.method, c.header), c.bt) << c.url << "?" << c.params << " " << c.method;
  const std::vector<std::string> announced = rules.btRecords();
  for (const char* line : {"7,1,Others\n", "7,5,Api\n", "7,7,Wild\n", "7,12,Head\n"})
    EXPECT_NE(std::find(announced.begin(), announced.end(), line), announced.end()) << line;
  for (const std::string& line : announced) EXPECT_EQ(line.find("Big"), std::string::npos) << line;
}

// The last field of a pattern line gives its BT's tag definitions ("-" none; a line of id 0 gives
// them to BT 1); the next read replaces them, and the line itself still names as before.
TEST(BTRuleFile, PatternLinesCarryTheirBTsTags) {
  Rules rules;
  qxbt_read_rule_file(
      "7|Cart|20|0|/cart|0|-|-|-|-|-|-|-|-|user%202%20X-User\n"
      "7|Zero|0|0|/zero|0|-|-|-|-|-|-|-|-|zero%201%20z\n");
  EXPECT_TRUE(TagExistInPatternList("user"));
  EXPECT_TRUE(TagExistInPatternList("zero"));
  EXPECT_EQ(rules.name("/cart"), "Cart");
  qxbt_read_rule_file("7|Cart|20|0|/cart|0|-\n");
  EXPECT_FALSE(TagExistInPatternList("user"));
  EXPECT_EQ(rules.name("/cart"), "Cart");
}

// The pattern tables' first size comes from the file, held to a bound: they grow as patterns need.
TEST(BTRuleFile, TheTablesFirstSizeIsBounded) {
  Rules rules;
  qxbt_read_rule_file("5|2000000000\n7|Api|5|0|/api|0|-\n");
  EXPECT_EQ(rules.app->maxStates, QX_SM_MAX_INITIAL_STATES);
  EXPECT_EQ(rules.name("/api"), "Api");
  qxbt_read_rule_file("5|300\n7|Api|5|0|/api|0|-\n");
  EXPECT_EQ(rules.app->maxStates, 300);
}

TEST(BTRuleFile, BadLinesAreSkipped) {
  Rules rules;
  const std::string longLine = "7|Long|20|0|/" + std::string(1100, 'l') + "|0|-\n";
  const std::string text = longLine + "7|Ctl|21|0|/c\x01tl|0|-\n7|Fine|22|0|/fine|0|-\n7|NoDigits|x|0|/nod|0|-\n";
  qxbt_read_rule_file(text.c_str());
  EXPECT_EQ(rules.app->bt_rule.load(), 7);
  EXPECT_EQ(rules.name(("/" + std::string(1100, 'l')).c_str()), "Others");
  EXPECT_EQ(rules.name("/c\x01tl"), "Others");
  EXPECT_EQ(rules.name("/fine"), "Fine");
  // A line whose id has no digits names no BT of its own.
  EXPECT_EQ(rules.name("/nod"), "Others");
  EXPECT_EQ(rules.known("Long"), nullptr);
  EXPECT_EQ(rules.known("NoDigits"), nullptr);
}

// Each bad line of a rule or threshold file is skipped with its own log line.
TEST(BTRuleFile, BadLinesGetTheirLogLines) {
  struct Case {
    bool thresholds;
    std::string text;
    const char* logged;
  };
  const Case cases[] = {
      {false, "7|a|2|0|/a\n", "Number of fields in BTRule File for pattern based is  < 6, hence BTname = others"},
      {false, "7|P|20|0|/p|0|2|x\n", "num_fields = 8 is equal to 8 but less than 9"},
      {false, "7|Big|70000|0|/big|0|-\n", "Pattern rule id 70000 is above 65536, line skipped"},
      {false, "7|L|20|0|/" + std::string(1100, 'l') + "|0|-\n", "Rule line of 1114 characters is longer than 1023, skipped"},
      {false, "7|Na|23|0|/n\xc3\xa9|0|-\n", "Pattern of rule id 23 not added: empty or not printable"},
      {false, "5|99999\n7|A|2|0|/a|0|-\n", "Pattern table size 99999 is above 16384, 16384 is used"},
      {true, "X|10\n", "Invalid threshold line = 'X', num_fields = 2"},
      {true, "X|0|10\n", "Invalid value(s): slow '0', very slow '10'"},
      {true, "X|10|10\n", "Invalid values: slow '10' >= very slow '10'"},
  };
  for (const Case& c : cases) {
    Rules rules;
    rules.app->QXSys.controlTraceLevel = 1;
    rules.app->QXSys.btMonitorTraceLevel = 4;
    if (c.thresholds)
      qxbt_read_threshold_file(c.text.c_str());
    else
      qxbt_read_rule_file(c.text.c_str());
    EXPECT_NE(rules.agent.traceText().find(c.logged), std::string::npos) << c.logged;
  }
  // A comment handed to the pattern parser itself is refused as one.
  Rules rules;
  rules.app->QXSys.controlTraceLevel = 1;
  char comment[] = "# 7|A|2|0|/a|0|-";
  bool init = true;
  QXBTRuleStore store{};
  EXPECT_EQ(parse_pattern_rule(&store, comment, &init), -1);
  EXPECT_NE(rules.agent.traceText().find("Returning found commented line = [# 7|A|2|0|/a|0|-]"), std::string::npos);
}

TEST(BTRuleFile, ReadingAgainSwitchesTheNamingAndKeepsItsSize) {
  Rules rules;
  rules.read("patterns.txt");
  EXPECT_EQ(rules.name("/exact"), "Exact");
  rules.read("pattern_and_global.txt");
  EXPECT_EQ(rules.name("/exact"), "Others");
  EXPECT_EQ(rules.name("/login"), "Login");

  rules.read("patterns.txt");
  const int kept = rules.keptObjects();
  int states = 0;
  {
    QXBTReadSection reading;
    states = qxbt_current_rule_store(rules.app)->stateMachine.state_count;
  }
  for (int i = 0; i < 1000; ++i) rules.read("patterns.txt");
  EXPECT_EQ(rules.keptObjects(), kept);
  QXBTReadSection reading;
  const QXBTRuleStore* store = qxbt_current_rule_store(rules.app);
  EXPECT_EQ(store->stateMachine.state_count, states);
  EXPECT_EQ(store->by_id.size(), 16u);  // ids 0 to 15
  EXPECT_EQ(btName(store->by_id[5]), "Api");
}

TEST(BTThresholdFile, NamedBTsKeepTheirThresholds) {
  Rules rules;
  rules.app->QXBCISetting.data_thread_running = 1;
  EXPECT_EQ(qxbt_read_threshold_file(nullptr), -1);
  EXPECT_EQ(qxbt_read_threshold_file(""), -1);
  EXPECT_EQ(qxbt_read_threshold_file(qxtest::btRuleFixture("thresholds.txt").c_str()), 0);
  EXPECT_EQ(rules.app->allSlow, 1000);
  EXPECT_EQ(rules.app->allVerySlow, 2000);
  rules.read("patterns.txt");

  BTObject* search = rules.known("Search");
  ASSERT_NE(search, nullptr);
  for (int flowpath = 0; flowpath < 5; ++flowpath) {
    ASSERT_EQ(btName(get_obj_from_bt_name("/search", "q=1", "a=1", rules.updateBTLock, "GET")), "Search");
    setBTDefaultThreshold(search, rules.app->allSlow, rules.app->allVerySlow);  // as at flowpath start
  }
  EXPECT_EQ(search->bt_threshold.slow, 1500);
  EXPECT_EQ(search->bt_threshold.very_slow, 9000);
  BTObject* api = rules.known("Api");
  setBTDefaultThreshold(api, rules.app->allSlow, rules.app->allVerySlow);
  EXPECT_EQ(api->bt_threshold.slow, 1000);
  // A BT made later, here by the global rule, takes its named thresholds too.
  rules.read("global_rule.txt");
  EXPECT_EQ(rules.name("Checkout"), "Checkout");
  BTObject* checkout = rules.known("Checkout");
  setBTDefaultThreshold(checkout, rules.app->allSlow, rules.app->allVerySlow);
  EXPECT_EQ(checkout->bt_threshold.slow, 2000);
  EXPECT_EQ(checkout->bt_threshold.very_slow, 4000);
  // The skipped lines left nothing behind, and no BT's values became the defaults.
  EXPECT_EQ(rules.app->config.thresholds->by_name.count("X"), 0u);
  EXPECT_EQ(rules.app->allSlow, 1000);
  // A new file that no longer names Search gives it back to the defaults.
  qxbt_read_threshold_file("Checkout|2000|4000\n");
  setBTDefaultThreshold(search, rules.app->allSlow, rules.app->allVerySlow);
  EXPECT_EQ(search->bt_threshold.slow, 1000);
}

}  // namespace
