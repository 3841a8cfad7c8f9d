#include "qxlb_state_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Pattern {
  const char* pattern;
  const char* method;
  int id;
  int match_type;
  int mode;
};

struct Request {
  const char* url;
  const char* query;
  const char* method;
  int expected;
};

int len(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

struct Table {
  qxlbStateMachine sm{};
  explicit Table(int states = 0) { EXPECT_EQ(qxlb_state_machine_init(&sm, states), 0); }
  ~Table() { qxlb_state_machine_free(&sm); }
  int add(const Pattern& p) {
    return qxlb_state_machine_add(&sm, p.pattern, len(p.pattern), p.method, len(p.method), p.id, p.match_type,
                                  p.mode);
  }
  int get(const Request& r) const {
    return qxlb_state_machine_get(&sm, r.url, len(r.url), r.query, len(r.query), r.method, len(r.method));
  }
  int addHeader(const char* pattern, int id, int match_type = 0) {
    return qxlb_state_machine_add_for_header(&sm, pattern, len(pattern), id, match_type);
  }
  int getHeader(const char* pair, int id) const {
    return qxlb_state_machine_get_for_header(&sm, pair, len(pair), id);
  }
};

struct Scenario {
  const char* name;
  std::vector<Pattern> patterns;
  std::vector<Request> requests;
};

TEST(PatternStateMachine, UrlLookups) {
  const Scenario scenarios[] = {
      {"prefix", {{"/api", nullptr, 5, 1, 0}},
       {{"/api", nullptr, nullptr, 5}, {"/api/users", nullptr, nullptr, 5}, {"/ap", nullptr, nullptr, -1}}},
      {"exact", {{"/api", nullptr, 6, 0, 0}},
       {{"/api", nullptr, nullptr, 6}, {"/api/users", nullptr, nullptr, -1}}},
      {"wildcard backtracking", {{"/a*x", nullptr, 7, 0, 0}},
       {{"/abxcx", nullptr, nullptr, 7}, {"/ax", nullptr, nullptr, 7}, {"/ab", nullptr, nullptr, -1}}},
      {"longest prefix along the URL", {{"/a", nullptr, 3, 1, 0}, {"/a/b", nullptr, 4, 1, 0}},
       {{"/a/b/c", nullptr, nullptr, 4}, {"/a/c", nullptr, nullptr, 3}, {"/a/", nullptr, nullptr, 3}}},
      {"exact beats prefix at the same end", {{"/x", nullptr, 3, 1, 0}, {"/x", nullptr, 4, 0, 0}},
       {{"/x", nullptr, nullptr, 4}, {"/xy", nullptr, nullptr, 3}}},
      {"method mode", {{"/login", "POST", 8, 0, 2}},
       {{"/login", nullptr, "POST", 8},
        {"/login", nullptr, "GET", -1},
        {"/login/x", nullptr, "POST", -1},
        {"/login", nullptr, nullptr, -1}}},
      {"method mode as the rule file writes it", {{"/login*", "POST", 8, 0, 2}},
       {{"/login", nullptr, "POST", 8}, {"/login", nullptr, "PUT", -1}}},
      {"prefix method mode after a mismatch", {{"/login", "POST", 8, 1, 2}},
       {{"/login/x", nullptr, "POST", 8}}},
      {"parameter mode", {{"/login*user*", nullptr, 9, 0, 1}},
       {{"/login", "user=x", nullptr, 9},
        {"/login", "a=1&user=x", nullptr, 9},
        {"/login", "xuser=1", nullptr, -1},
        {"/login", nullptr, nullptr, -1}}},
      {"parameter and method mode", {{"/p*id*", "GET", 10, 0, 3}},
       {{"/p", "id=1", "GET", 10}, {"/p", "id=1", "POST", -1}}},
      {"not printable", {{"/api", nullptr, 5, 1, 0}},
       {{"/ap\x01", nullptr, nullptr, -1}, {"/api\xc3\xa9", nullptr, nullptr, -1}}},
      {"exclusion id", {{"/login", nullptr, -2, 0, 0}}, {{"/login", nullptr, nullptr, -2}}},
      {"empty URL", {{"/api", nullptr, 5, 1, 0}}, {{"", nullptr, nullptr, 1}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Table t;
    for (const Pattern& p : sc.patterns) ASSERT_EQ(t.add(p), 0) << p.pattern;
    for (const Request& r : sc.requests)
      EXPECT_EQ(t.get(r), r.expected) << r.url << " ? " << (r.query ? r.query : "") << " " << (r.method ? r.method : "");
  }
}

TEST(PatternStateMachine, RefusedAddsAndTablesNotInUse) {
  qxlbStateMachine idle{};
  EXPECT_EQ(qxlb_state_machine_get(&idle, "/a", 2, nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(qxlb_state_machine_get(nullptr, "/a", 2, nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(qxlb_state_machine_add(&idle, "/a", 2, nullptr, 0, 3, 0, 0), -1);
  EXPECT_EQ(qxlb_state_machine_free(&idle), 0);
  EXPECT_EQ(qxlb_state_machine_free(nullptr), -1);
  EXPECT_EQ(qxlb_state_machine_init(nullptr, 0), -1);

  Table t;
  EXPECT_EQ(t.sm.max_state, QX_SM_DEFAULT_STATES);
  EXPECT_EQ(t.sm.state_count, 1);
  EXPECT_EQ(t.add({"", nullptr, 3, 0, 0}), -1);
  EXPECT_EQ(t.add({"/a\x7f\x80", nullptr, 3, 0, 0}), -1);
  // The characters before the one refused stay added.
  EXPECT_EQ(t.sm.state_count, 4);
}

TEST(PatternStateMachine, GrowsPastItsStatesKeepingEarlierPatterns) {
  Table t(4);
  const std::string longPattern = "/" + std::string(300, 'q');
  ASSERT_EQ(t.add({"/first", nullptr, 11, 0, 0}), 0);
  ASSERT_EQ(t.add({longPattern.c_str(), nullptr, 12, 0, 0}), 0);
  for (int i = 0; i < 50; ++i) {
    const std::string p = "/p" + std::to_string(i) + "/x";
    ASSERT_EQ(t.add({p.c_str(), nullptr, 100 + i, 0, 0}), 0);
  }
  EXPECT_GT(t.sm.max_state, t.sm.state_count);
  EXPECT_EQ(t.get({"/first", nullptr, nullptr, 0}), 11);
  EXPECT_EQ(t.get({longPattern.c_str(), nullptr, nullptr, 0}), 12);
  EXPECT_EQ(t.get({"/p49/x", nullptr, nullptr, 0}), 149);
}

TEST(PatternStateMachine, HeaderKeys) {
  Table t;
  ASSERT_EQ(t.addHeader("h=v", 12), 0);
  ASSERT_EQ(t.addHeader("k=1", 23), 0);
  ASSERT_EQ(t.addHeader("p=x", 40, 1), 0);
  struct Case {
    const char* pair;
    int id;
    int expected;
  };
  const Case cases[] = {
      {"h=v", 12, 12},  {"h=vv", 12, -1}, {"h=", 12, -1},   {"", 12, -1},      {"h=v", 3, 3},
      // Ids whose digits start another id's key stay apart.
      {"k=1", 2, 2},    {"k=1", 23, 23},  {"h=v", 1, 1},    {"p=x", 40, 40},   {"p=xy", 40, -1},
      {"h=\x01", 12, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(t.getHeader(c.pair, c.id), c.expected) << c.pair << " for " << c.id;
}

}  // namespace
