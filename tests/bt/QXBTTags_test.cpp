#include "bt/QXBTTags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "QXInstance.h"
#include "QXMonitorCommon.h"
#include "flowpath/QXPerThreadData.h"
#include "qxbt/QXBTObject.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "qx_agent_tags.h"
#include "proxyServer/QXProxyRegister.h"
#include "proxyServer/QXProxyRegistry.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxlb_hashMapMethod.h"
#include "support/bt_registry.h"
#include "support/tracing_fixture.h"

namespace {

const QXTagDefinitions& defs() { return *qxCurrentInstance()->QXBTMonitor.btTagDefinitions.load(); }

// "key=field" of each definition of a list, in order.
std::string shown(const BTTagArray* e) {
  std::string out;
  for (; e; e = e->next) out += (out.empty() ? "" : " ") + std::string(e->key) + "=" + e->tagField;
  return out;
}

// "key=value" of each resolved entry that holds a value, in order.
std::string values(const BTTagArray* e) {
  std::string out;
  for (; e; e = e->next)
    if (e->resolvedValue) out += (out.empty() ? "" : " ") + std::string(e->key) + "=" + e->resolvedValue;
  return out;
}

void global(std::string list) { parse_global_tags(list.data()); }
void forBT(std::string list, int bt) { parse_tags(list.data(), bt); }

TEST(TransactionTags, ParseCases) {
  qxtest::TracingAgent agent;
  global("two%206&minus%20-1%20X&g%202%20X-Id&g%203%20X-Other&region%200%20eu-west");
  EXPECT_EQ(shown(defs().global), "g=X-Id region=eu-west");
  EXPECT_STREQ(defs().global->next->resolvedValue, "eu-west");
  forBT("g%202%20X-Other&Technology%200%20c&TECHNOLOGY%200%20c&own%201%20user", 5);
  EXPECT_EQ(shown(defs().perBT[5]), "own=user");
  EXPECT_EQ(defs().size, 128);
  forBT(std::string(300, 'k') + "%202%20X-Long", 300);
  EXPECT_EQ(defs().size, 512);
  ASSERT_NE(defs().perBT[300], nullptr);
  EXPECT_EQ(std::string(defs().perBT[300]->key), std::string(254, 'k'));
  // A global tag whose name a BT already uses is not added, also when the names match once cut; a BT id
  // past the maximum grows nothing.
  global("own%202%20X-Own&" + std::string(299, 'k') + "%202%20X-Cut");
  EXPECT_EQ(shown(defs().global), "g=X-Id region=eu-west");
  global(std::string(300, 'q') + "%202%20X-A&" + std::string(260, 'q') + "%202%20X-B");
  EXPECT_EQ(shown(defs().global), "g=X-Id region=eu-west " + std::string(254, 'q') + "=X-A");
  qxReplaceGlobalTags(std::string("g%202%20X-Id&h%202%20X-H").data());
  EXPECT_EQ(shown(defs().global), "g=X-Id h=X-H");
  forBT("far%202%20X", 1 << 20);
  EXPECT_EQ(defs().size, 512);
  EXPECT_TRUE(TagExistInPatternList("own"));
  EXPECT_TRUE(TagExistInGlobalList("g"));
  EXPECT_FALSE(TagExistInGlobalList("G"));
  Free_BTTagArray(5);
  EXPECT_EQ(defs().perBT[5], nullptr);
  qxReplaceGlobalTags(std::string("-").data());
  EXPECT_EQ(defs().global, nullptr);
}

// The proxy process serves many applications, each with the static tags and attributes its agents
// registered with: a rule file's tag is skipped when the current instance's registration has its name
// as a member of the tags or attributes JSON text, and the proxy's own static lists do not count. In
// an agent process the agent's static lists decide.
TEST(TransactionTags, InTheProxyTheRegistrationsTagsAndAttributesAreTheStaticOnes) {
  // No threads: the process kind is switched under the test's hand.
  struct Threadless {
    qxtest::StartedAgent agent;
    Threadless() { qxtest::startTracing(); }
    ~Threadless() {
      qxtest::stopTracingClocks();
      qxtest::releaseBTTagMap();
    }
  } agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.controlTraceLevel = 1;
  app->QXBCISetting.taglist = create_hashmap(app->control_pool);
  app->QXBCISetting.attributelist = create_hashmap(app->control_pool);
  std::string own = "own=inline:x";
  ParseTags(own.data(), app->QXBCISetting.taglist, nullptr);
  ASSERT_TRUE(qxProxyRegistryInit());
  qxProxyRegistryClear();
  struct Restore {
    ~Restore() {
      QXProxy.proxyServerFlag = 0;
      qxProxyRegistryClear();
    }
  } restore;
  kwLocalStruct_t registered{};
  std::snprintf(registered.appName, sizeof registered.appName, "%s", "shop");
  std::snprintf(registered.tags, sizeof registered.tags, "%s", "{\"team\":\"pay\",\"Technology\":\"cpp\"}");
  std::snprintf(registered.tierAttr, sizeof registered.tierAttr, "%s", "{\"zone\": \"eu\",\"rack\":\"r1\"}");
  // A file with a global rule only, whose tags apply, and one with a pattern rule.
  const std::string globalRules =
      "1|1|Default|Segments-Of-URI-With-Dynamic-Part-Of-Request|FromFirst|2|-|-|"
      "team%202%20X-Team&own%202%20X-Own&pay%202%20X-Pay\n";
  const std::string patternRules =
      "7|Cart|20|0|/cart|0|-|-|-|-|-|-|-|-|zone%202%20X-Zone&rack%202%20X-Rack&cpp%202%20X-Cpp\n";
  auto readBoth = [&] {
    qxbt_read_rule_file(globalRules.c_str());
    qxbt_read_rule_file(patternRules.c_str());
  };

  QXProxy.proxyServerFlag = 1;
  const int slot = qxProxyTakeSlot(registered);
  ASSERT_EQ(slot, qxProxyIndexOfRecord(app));  // the registration of the current instance
  EXPECT_EQ(TagExistsinStaticListProxy("team"), 1);
  EXPECT_EQ(TagExistsinStaticListProxy("zone"), 1);
  EXPECT_EQ(TagExistsinStaticListProxy("pay"), 0);  // a value, not a member
  EXPECT_EQ(TagExistsinStaticListProxy("own"), 0);  // the proxy's own list
  EXPECT_EQ(TagExistsinStaticListProxy("tea"), 0);
  readBoth();
  QXProxy.proxyServerFlag = 0;
  EXPECT_EQ(shown(defs().global), "own=X-Own pay=X-Pay");
  EXPECT_EQ(shown(defs().perBT[20]), "cpp=X-Cpp");
  EXPECT_EQ(TagExistsinStaticListProxy("team"), 0);  // an agent process has no registrations
  const std::vector<std::string> lines = qxtest::traceLines(agent.agent.traceText());
  for (const char* name : {"team", "zone", "rack"}) {
    const std::string line = "Tag " + std::string(name) + " exists in the registration's tags or attributes.";
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(line) != std::string::npos; }),
              lines.end())
        << line;
  }

  // The same file in the agent process: the agent's own list holds "own", the registration counts not.
  readBoth();
  EXPECT_EQ(shown(defs().global), "team=X-Team pay=X-Pay");
  EXPECT_EQ(shown(defs().perBT[20]), "zone=X-Zone rack=X-Rack cpp=X-Cpp");
}

struct Resolution : ::testing::Test {
  qxtest::TracingAgent agent;
  qxBTHandle h = nullptr;
  QXPerThreadData_t* s = nullptr;
  int bt = 0;

  void begin() {
    h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    s = qxAcquireState(h);
    ASSERT_NE(s->tlBTObj, nullptr);
    bt = s->tlBTObj->bt_id;
    ASSERT_GT(bt, 0);
  }
  void end() {
    qxReleaseState(s);
    qx_bt_end(h, 200, 0, nullptr);
    h = nullptr;
  }
  void TearDown() override {
    if (h) end();
  }
};

TEST_F(Resolution, QueryParametersFirstMatchAndStopAtAPairWithoutEquals) {
  begin();
  forBT("U%201%20user", bt);
  const std::map<std::string, std::string> cases = {
      {"a=1&user=bob", "U=bob"}, {"a&user=bob", ""}, {"user=ann&user=bob", "U=ann"}, {"&&user=eve", "U=eve"}};
  for (const auto& [query, want] : cases) {
    resetMonitorCounters(s->tlMonitorDataModel);
    resolveTransactionTag(s, query.c_str(), nullptr, bt, namespace_http_url_query_param);
    EXPECT_EQ(values(qxResolvedTags(s, bt)), want) << query;
  }
}

TEST_F(Resolution, HeadersThroughTheCaptureCaseSensitiveCutAndKept) {
  begin();
  global("G%202%20X-Id&R%203%20X-Rep");
  forBT("A%202%20X-Id&B%202%20X-Id&C%202%20x-id&L%202%20X-Long&I%200%20fixed", bt);
  const std::string buffer = "X-Id$7\x7fX-Long$" + std::string(300, 'l') + "\x7f";
  sdk_httpReqRespWrapper(h, buffer.c_str(), "req", 200);
  sdk_httpReqRespWrapper(h, "X-Rep$r1\x7f", "rep", 200);
  resolveInlineTag(s, bt);
  EXPECT_EQ(values(qxResolvedTags(s, bt)), "G=7 A=7 B=7 L=" + std::string(254, 'l') + " R=r1 I=fixed");
  QXMonitorDataModel* model = s->tlMonitorDataModel;
  end();
  // A later transaction of the BT on the same model starts without the values of the one before.
  for (int i = 0; i < 1000; ++i) {
    begin();
    if (s->tlMonitorDataModel == model) break;
    end();
  }
  ASSERT_EQ(s->tlMonitorDataModel, model);
  sdk_httpReqRespWrapper(h, "X-Id$8\x7f", "req", 200);
  EXPECT_EQ(values(qxResolvedTags(s, bt)), "G=8 A=8 B=8");
}

TEST_F(Resolution, ABTIdPastTheThreadArrayGrowsIt) {
  begin();
  forBT("T%202%20X-Id", 300);
  ASSERT_EQ(s->tlMonitorDataModel->currentSizeOfBTPerThreadArray, 128);
  resolveTransactionTag(s, "X-Id", "9", 300, namespace_http_request_headers);
  EXPECT_EQ(s->tlMonitorDataModel->currentSizeOfBTPerThreadArray, 512);
  EXPECT_EQ(values(qxResolvedTags(s, 300)), "T=9");
}

TEST_F(Resolution, SwitchedOffTagsApplyToNothing) {
  begin();
  global("G%202%20X-Id");
  EXPECT_EQ(is_tag_applied_per_bt_or_globally(bt, namespace_http_request_headers), 1);
  EXPECT_EQ(is_tag_applied_per_bt_or_globally(bt, namespace_http_response_headers), 0);
  qxCurrentInstance()->QXSys.enableTagsSupport = 0;
  EXPECT_EQ(is_tag_applied_per_bt_or_globally(bt, namespace_http_request_headers), 0);
  sdk_httpReqRespWrapper(h, "X-Id$7\x7f", "req", 200);
  EXPECT_EQ(qxResolvedTags(s, bt), nullptr);
  qxCurrentInstance()->QXSys.enableTagsSupport = 1;
}

}  // namespace
