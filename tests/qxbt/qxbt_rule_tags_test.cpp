#include "qxbt/qxbt_rule_tags.h"

#include <gtest/gtest.h>

#include <string>

#include "QXInstance.h"
#include "bt/QXBTTags.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/tracing_fixture.h"

namespace {

// "key=field" of each tag definition of BT `id`.
std::string tagsOf(int id) {
  const QXTagDefinitions* set = qxCurrentInstance()->QXBTMonitor.btTagDefinitions.load();
  std::string out;
  if (!set || id < 0 || id >= set->size) return out;
  for (const BTTagArray* e = set->perBT[id]; e; e = e->next)
    out += (out.empty() ? "" : " ") + std::string(e->key) + "=" + e->tagField;
  return out;
}

const QXTagDefinitions* published() { return qxCurrentInstance()->QXBTMonitor.btTagDefinitions.load(); }

int btIdOf(qxBTHandle h) {
  QXPerThreadData_t* s = qxAcquireState(h);
  const int id = s && s->tlBTObj ? s->tlBTObj->bt_id : -1;
  qxReleaseState(s);
  return id;
}

// A live agent with a rule file read and one open transaction on /shop/cart.
struct Live {
  qxtest::TracingAgent agent;
  qxBTHandle h = nullptr;
  explicit Live(const std::string& rules) {
    qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
    qxbt_read_rule_file(rules.c_str());
    h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ~Live() {
    if (h) qx_bt_end(h, 200, 0, nullptr);
  }
};

}  // namespace

// A method-data rule's tags go to the BT it switches to, once, not to the id its argument flag reads.
TEST(DataRuleTags, MethodDataTagsGoToTheBTSwitchedTo) {
  // Seven fields: the self id field is also the tags field (it reads as 0).
  Live live("8|m.Cart.pay(I)V|7|0|0|100%3AGT%3ABig%3B0%3AEQ%3AZero%3B|region%200%20eu&user%202%20X-User\n"
            "8|m.Cart.free(I)V|9|0|0|0%3AEQ%3AFree%3B|-\n");
  EXPECT_EQ(tagsOf(7), "");
  EXPECT_EQ(tagsOf(1), "");
  BtMethodInvoked(live.h, "m.Cart.pay(I)V", "150", 0);
  const int big = btIdOf(live.h);
  ASSERT_GT(big, 1);
  EXPECT_EQ(tagsOf(big), "region=eu user=X-User");
  EXPECT_EQ(tagsOf(7), "");
  // A BT that has the rule's list is not given it again; another BT of the rule gets it once.
  const QXTagDefinitions* before = published();
  BtMethodInvoked(live.h, "m.Cart.pay(I)V", "200", 0);
  EXPECT_EQ(published(), before);
  BtMethodInvoked(live.h, "m.Cart.pay(I)V", "0", 0);
  const int zero = btIdOf(live.h);
  ASSERT_NE(zero, big);
  EXPECT_EQ(tagsOf(zero), "region=eu user=X-User");
  // "-" gives no list: the BT switched to keeps none, and the flag's id stays untouched.
  BtMethodInvoked(live.h, "m.Cart.free(I)V", "0", 0);
  EXPECT_EQ(tagsOf(btIdOf(live.h)), "");
  EXPECT_EQ(tagsOf(9), "");
}

// A body rule's tags go to the BT it switches to (VALUE names included), never to the id its path reads.
TEST(DataRuleTags, BodyTagsGoToTheBTSwitchedTo) {
  Live live("11|json|12/region|4|%3AVALUE%3ARegion%3B|1|100|tier%200%20gold\n");
  EXPECT_EQ(setHttpBodyBasedBT(live.h, "12/region", "EU", 0), 0);
  const int eu = btIdOf(live.h);
  ASSERT_GT(eu, 1);
  EXPECT_EQ(tagsOf(eu), "tier=gold");
  EXPECT_EQ(tagsOf(12), "");
  EXPECT_EQ(setHttpBodyBasedBT(live.h, "12/region", "US", 0), 0);
  EXPECT_NE(btIdOf(live.h), eu);
  EXPECT_EQ(tagsOf(btIdOf(live.h)), "tier=gold");
}

// A response-header rule gives tags in a seventh field, for the BT id of its third (0 gives 1); six
// fields give none, a negative id none; the next read's "-" takes them away.
TEST(DataRuleTags, ResponseHeaderRulesGiveTheirThirdFieldsBTTags) {
  qxtest::TracingAgent agent;
  qxbt_read_rule_file("9|X-Tier|31|-|1|EQUALS:Gold:gold;|tier%203%20X-Tier\n"
                      "9|X-Zero|0|-|1|EQUALS:Gold:gold;|zero%203%20X-Zero\n"
                      "9|X-Neg|-4|-|1|EQUALS:Gold:gold;|neg%203%20X-Neg\n"
                      "9|X-Six|32|-|1|EQUALS:Gold:gold;\n");
  EXPECT_EQ(tagsOf(31), "tier=X-Tier");
  EXPECT_EQ(tagsOf(1), "zero=X-Zero");
  EXPECT_EQ(tagsOf(32), "");
  EXPECT_FALSE(TagExistInPatternList("neg"));
  qxbt_read_rule_file("9|X-Tier|31|-|1|EQUALS:Gold:gold;|-\n");
  EXPECT_EQ(tagsOf(31), "");
  EXPECT_EQ(tagsOf(1), "zero=X-Zero");
}
