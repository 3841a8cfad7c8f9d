#include "qxbt/qxbt_automaton.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxbt/qxbt_queue.h"

namespace {

struct Keyword {
  std::string text;
  uint32_t priority;
  std::string bt;
  int8_t constraint;
};

struct Machine {
  QXLBLexicon lexicon;
  qxlbTrie trie;
  explicit Machine(const std::vector<Keyword>& keywords) {
    for (const Keyword& k : keywords)
      EXPECT_EQ(add_to_lexicon(&lexicon, k.text.c_str(), k.priority, k.bt.c_str(), k.constraint), 0) << k.text;
    EXPECT_EQ(qxlb_init_automaton(&trie, &lexicon), 0);
  }
  std::string search(const std::string& text) const {
    const char* bt = search_match_machine(text.c_str(), &trie, &lexicon);
    return bt ? bt : "<none>";
  }
};

}  // namespace

TEST(KeywordAutomaton, HighestPriorityAmongOverlappingOccurrences) {
  // In "ushers": she and he end at 3, hers at 5.
  Machine m({{"he", 1, "HE", QXLB_MATCH_INSIDE},
             {"she", 2, "SHE", QXLB_MATCH_INSIDE},
             {"his", 3, "HIS", QXLB_MATCH_INSIDE},
             {"hers", 4, "HERS", QXLB_MATCH_INSIDE}});
  EXPECT_EQ(m.search("ushers"), "HERS");
  EXPECT_EQ(m.search("ushe"), "SHE");
  EXPECT_EQ(m.search("xhis"), "HIS");
  // An occurrence at the first character does not count as inside.
  EXPECT_EQ(m.search("he"), "<none>");
}

TEST(KeywordAutomaton, EachConstraintDecidesWhereAnOccurrenceCounts) {
  struct Case {
    int8_t constraint;
    const char* text;
    bool counts;
  };
  const Case cases[] = {
      {QXLB_MATCH_STARTS, "/cart/add", true},  {QXLB_MATCH_STARTS, "/x/cart", false},
      {QXLB_MATCH_ENDS, "/x/cart", true},      {QXLB_MATCH_ENDS, "/cart/add", false},
      {QXLB_MATCH_INSIDE, "/x/cart/y", true},  {QXLB_MATCH_INSIDE, "/cart/y", false},
      {QXLB_MATCH_WHOLE, "/cart", true},       {QXLB_MATCH_WHOLE, "/cart/", false},
      {QXLB_MATCH_NEVER, "/cart", false},      {5, "/cart", false},
      {6, "/cart", false},                     {7, "/cart", false},
      {static_cast<int8_t>(255), "/cart", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " constraint " + std::to_string(c.constraint));
    Machine m({{"/cart", 1, "Cart", c.constraint}});
    EXPECT_EQ(m.search(c.text), c.counts ? "Cart" : "<none>");
  }
}

TEST(KeywordAutomaton, EqualPrioritiesGoToTheLaterEndThenTheLaterKeyword) {
  Machine m({{"/a", 5, "A", QXLB_MATCH_STARTS}, {"/b", 5, "B", QXLB_MATCH_INSIDE}});
  EXPECT_EQ(m.search("/a/b"), "B");
  EXPECT_EQ(m.search("/b/a"), "<none>");
  Machine same({{"/a", 5, "First", QXLB_MATCH_STARTS}, {"/a", 5, "Second", QXLB_MATCH_STARTS}});
  EXPECT_EQ(same.search("/a/x"), "Second");
  // Priority 0 is a priority: the first counting occurrence names.
  Machine zero({{"/z", 0, "Z", QXLB_MATCH_STARTS}});
  EXPECT_EQ(zero.search("/z"), "Z");
  Machine higher({{"/x", 7, "Seven", QXLB_MATCH_STARTS}, {"y", 3, "Three", QXLB_MATCH_INSIDE}});
  EXPECT_EQ(higher.search("/x/y"), "Seven");
}

TEST(KeywordAutomaton, EmptyLexiconHasTheRootAloneAndFindsNothing) {
  Machine m({});
  EXPECT_EQ(m.trie.used_states, 1u);
  EXPECT_EQ(m.trie.total_states, 256u);
  EXPECT_EQ(m.search("/anything"), "<none>");
  EXPECT_EQ(search_match_machine("/x", nullptr, &m.lexicon), nullptr);
  qxlbTrie unbuilt;
  EXPECT_EQ(search_match_machine("/x", &unbuilt, &m.lexicon), nullptr);
}

TEST(KeywordAutomaton, LexiconGrowsByTwentyEntries) {
  QXLBLexicon lexicon;
  for (int i = 0; i < 41; ++i) {
    const std::string k = "/k" + std::to_string(i);
    ASSERT_EQ(add_to_lexicon(&lexicon, k.c_str(), 1, "bt", QXLB_MATCH_STARTS), 0);
    const uint32_t expected = i < 20 ? 20 : i < 40 ? 40 : 60;
    EXPECT_EQ(lexicon.capacity, expected) << "after keyword " << i + 1;
  }
  EXPECT_EQ(lexicon.keyword_count, 41u);
  EXPECT_EQ(std::string(lexicon.dictionary[40].keyword), "/k40");
  EXPECT_EQ(lexicon.all_keyword_len, 10u * 3 + 31u * 4);
  EXPECT_EQ(dealloc_lexicon(&lexicon), 0);
  EXPECT_EQ(lexicon.dictionary, nullptr);
  EXPECT_EQ(dealloc_lexicon(nullptr), -1);
}

TEST(KeywordAutomaton, KeywordsThirtyTwoApartNeverAnswerForEachOther) {
  // With 70 keywords each is its own: an occurrence of keyword i tests no other keyword.
  std::vector<Keyword> keywords;
  for (int i = 0; i < 70; ++i)
    keywords.push_back({"/path" + std::to_string(i) + "/", static_cast<uint32_t>(i % 3), "BT" + std::to_string(i),
                        i % 2 ? QXLB_MATCH_STARTS : QXLB_MATCH_WHOLE});
  Machine m(keywords);
  for (int i = 0; i + 32 < 70; ++i) {
    const std::string a = "/path" + std::to_string(i) + "/";
    const std::string b = "/path" + std::to_string(i + 32) + "/";
    EXPECT_EQ(m.search(a), "BT" + std::to_string(i));
    EXPECT_EQ(m.search(b), "BT" + std::to_string(i + 32));
    // Only the starting keyword counts when something follows.
    EXPECT_EQ(m.search(a + "x"), i % 2 ? "BT" + std::to_string(i) : "<none>");
  }
}

TEST(KeywordAutomaton, BytesOutsidePrintableRestartAtTheRoot) {
  Machine m({{"ab", 1, "AB", QXLB_MATCH_INSIDE}, {"/q", 1, "Q", QXLB_MATCH_STARTS}});
  EXPECT_EQ(m.search("xab"), "AB");
  EXPECT_EQ(m.search("xa\x01" "b"), "<none>");
  EXPECT_EQ(m.search("x\xff\x80\x7f" "ab"), "AB");
  EXPECT_EQ(m.search("\t/q"), "<none>");
  // Such keywords are refused and the lexicon stays as it was.
  QXLBLexicon lexicon;
  EXPECT_EQ(add_to_lexicon(&lexicon, "a\nb", 1, "x", QXLB_MATCH_INSIDE), -1);
  EXPECT_EQ(add_to_lexicon(&lexicon, "\xc3\xa9", 1, "x", QXLB_MATCH_INSIDE), -1);
  EXPECT_EQ(add_to_lexicon(&lexicon, std::string(256, 'a').c_str(), 1, "x", QXLB_MATCH_INSIDE), -1);
  EXPECT_EQ(add_to_lexicon(&lexicon, nullptr, 1, "x", QXLB_MATCH_INSIDE), -1);
  EXPECT_EQ(lexicon.keyword_count, 0u);
}

TEST(KeywordAutomaton, LongBTNamesAreCutAndRowsGrowForUnsharedKeywords) {
  const std::string longName(200, 'n');
  Machine m({{"/x", 1, longName, QXLB_MATCH_STARTS}, {"qrs", 1, "Q", QXLB_MATCH_INSIDE}});
  EXPECT_EQ(m.search("/x"), longName.substr(0, QXLB_KW_BT_NAME_MAX));
  // 5 characters, no prefix shared: 6 states, more than the 5 rows first made.
  EXPECT_EQ(m.trie.used_states, 6u);
  EXPECT_GE(m.trie.total_states, 6u);
  EXPECT_EQ(m.search("/qrs"), "Q");
  EXPECT_EQ(dealloc_match_machine(&m.trie, &m.lexicon), 0);
  EXPECT_EQ(m.trie.used_states, 0u);
  EXPECT_EQ(dealloc_match_machine(nullptr, nullptr), -1);
}

TEST(KeywordQueue, DefaultCapacityGrowthAndOrder) {
  QXLBQueue* def = init_queue(0);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->capacity, 100u);
  EXPECT_EQ(remove_item_from_queue(def), -1);
  EXPECT_EQ(is_empty(def), 1);
  free_queue(def);

  QXLBQueue* q = init_queue(3);
  ASSERT_NE(q, nullptr);
  for (int v : {1, 2, 3}) ASSERT_EQ(q->push(q, v), 0);
  EXPECT_EQ(q->pop(q), 1);
  EXPECT_EQ(q->pop(q), 2);
  for (int v : {4, 5}) ASSERT_EQ(q->push(q, v), 0);
  EXPECT_EQ(is_full(q), 1);
  EXPECT_NE(q->front, 0);
  ASSERT_EQ(q->push(q, 6), 0);
  EXPECT_EQ(q->capacity, 7u);
  std::vector<int> order;
  while (q->size > 0) order.push_back(q->pop(q));
  EXPECT_EQ(order, (std::vector<int>{3, 4, 5, 6}));
  free_queue(q);

  EXPECT_EQ(is_empty(nullptr), 0);
  EXPECT_EQ(is_full(nullptr), 0);
  EXPECT_EQ(add_item_in_queue(nullptr, 1), -1);
  EXPECT_EQ(remove_item_from_queue(nullptr), -1);
  free_queue(nullptr);
}
