#include "qxbt/QXBTObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bt/QXBTManager.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/qxbt_rule_parser.h"
#include "qxlb_utiles.h"
#include "support/bt_registry.h"

namespace {

BTObject* nameRequest(qxtest::BTRegistry& bt, const char* url, const char* header = nullptr,
                      const char* params = "", const char* method = "GET") {
  return get_obj_from_bt_name(url, params, header, bt.updateBTLock, method);
}

std::string btName(const BTObject* obj) { return obj ? obj->bt_name : "<none>"; }

TEST(NamingRequests, DefaultRuleWithHeaderLists) {
  qxtest::BTRegistry bt;
  struct Case {
    const char* header;
    const char* name;
  };
  const Case cases[] = {
      {nullptr, "/shop/cart"},
      {"a=1&CustomeHeader=x1&b=2&", "/shop/cart.x1"},
      {"CustomeHeader=first&b=2", "/shop/cart.first"},
      // The value of the last pair runs to the end of the list.
      {"a=1&CustomeHeader=x1", "/shop/cart.x1"},
      // A name only matches a whole header name.
      {"MyCustomeHeader=x&", "/shop/cart"},
      {"MyCustomeHeader=x&CustomeHeader=y", "/shop/cart.y"},
      {"a=1&CustomeHeader=&b=2", "/shop/cart."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "no headers");
    EXPECT_EQ(btName(nameRequest(bt, "/shop/cart/item/42", c.header)), c.name);
  }
}

TEST(NamingRequests, QueryStringAndMethodReachTheRule) {
  qxtest::BTRegistry bt;
  struct Case {
    const char* rule;
    const char* params;
    const char* method;
    const char* name;
  };
  const Case cases[] = {
      {"1|1|N|D|FromFirst|-|Request-Method|-|-", "id=7", "POST", "/shop/cart/item/42.POST"},
      {"1|2|N|D|FromFirst|1|Request-Parameter-Value|id|-", "a=1&id=7", "POST", "/shop.7"},
      {"1|2|N|D|FromLast|2|Request-URI-Segments-Numbers|1%2C3|-", "", "GET", "/item/42/shop/item"},
  };
  for (const Case& c : cases) {
    bt.useGlobalRule(c.rule);
    EXPECT_EQ(btName(nameRequest(bt, "/shop/cart/item/42", "CustomeHeader=h&", c.params, c.method)), c.name)
        << c.rule;
  }
}

TEST(NamingRequests, HeaderValueIsCutOutOfTheList) {
  qxtest::BTRegistry bt;
  char list[] = "a=1&CustomeHeader=x1&b=2";
  char* value = getBtBaseOnHeader(list);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "x1");
  EXPECT_STREQ(list, "a=1&CustomeHeader");
  char last[] = "a=1&CustomeHeader=x1";
  EXPECT_STREQ(getBtBaseOnHeader(last), "x1");
  char inside[] = "MyCustomeHeader=x&";
  EXPECT_EQ(getBtBaseOnHeader(inside), nullptr);
  EXPECT_STREQ(inside, "MyCustomeHeader=x&");
}

TEST(NamingRequests, EachNewBTIsAnnouncedOnce) {
  qxtest::BTRegistry bt;
  const char* urls[] = {"/a/b/1", "/c/d/2", "/a/b/3", "/e/f", "/c/d/9"};
  std::vector<int> ids;
  for (int round = 0; round < 3; ++round)
    for (const char* url : urls) {
      BTObject* obj = nameRequest(bt, url);
      ASSERT_NE(obj, nullptr);
      ids.push_back(obj->bt_id);
    }
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 5), (std::vector<int>{2, 3, 2, 4, 3}));
  EXPECT_EQ(std::vector<int>(ids.begin() + 10, ids.end()), (std::vector<int>{2, 3, 2, 4, 3}));
  EXPECT_EQ(bt.btRecords(), (std::vector<std::string>{"7,2,/a/b\n", "7,3,/c/d\n", "7,4,/e/f\n"}));
}

TEST(NamingRequests, ANameWithRecordSeparatorsIsAnnouncedAsOneRecord) {
  qxtest::BTRegistry bt;
  BTObject* obj = nameRequest(bt, "/a/b", "CustomeHeader=1\n7,99,Forged");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(bt.btRecords(), (std::vector<std::string>{"7,2,/a/b.1%A7%2C99%2CForged\n"}));
}

TEST(NamingRequests, UnnamedRequestGetsNoBTAndUsesNoId) {
  qxtest::BTRegistry bt;
  bt.useGlobalRule("1|x|N|D|FromFirst|2|-|-|-");
  EXPECT_EQ(nameRequest(bt, "/a/b"), nullptr);
  bt.useGlobalRule(QX_BT_DEFAULT_GLOBAL_RULE);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nameRequest(bt, ""), nullptr);
  BTObject* first = nameRequest(bt, "/a/b");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->bt_id, 2);
  EXPECT_TRUE(bt.btRecords() == std::vector<std::string>{"7,2,/a/b\n"});
}

TEST(NamingRequests, PatternModeComesOnlyWithAPublishedRuleStore) {
  qxtest::BTRegistry bt;
  // Without a rule store read from a file no pattern table exists: the global rule names.
  qxCurrentInstance()->bt_rule = 7;
  EXPECT_EQ(btName(nameRequest(bt, "/a/b")), "/a/b");
}

TEST(NamingRequests, KnownBTRenewsTheAutoInstrumentationWindow) {
  qxtest::BTRegistry bt;
  BTObject* obj = nameRequest(bt, "/a/b");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->AIFlag.load(), 0);
  QXProxyInstance_t* app = qxCurrentInstance();
  app->qxDynamicSettings.enableDDAI = 1;
  app->qxDynamicSettings.ddAIInterval = 60'000;  // ms: the window is 60 s
  qxFixedClockMs = 1'700'000'000'123;
  ASSERT_EQ(nameRequest(bt, "/a/b"), obj);
  EXPECT_EQ(obj->bt_startTime.load(), 1'700'000'000);
  EXPECT_EQ(obj->bt_endTime.load(), 1'700'000'060);
  EXPECT_EQ(obj->dd_IntervalTime.load(), 60);
  EXPECT_EQ(obj->AIFlag.load(), 1);
  qxFixedClockMs = 0;
}

TEST(BTCategory, ThresholdsAndErrorCodes) {
  qxtest::BTRegistry bt;
  QXProxyInstance_t* app = qxCurrentInstance();
  std::memset(app->QXBCISetting.btErrorArray, 'T', sizeof app->QXBCISetting.btErrorArray);
  app->QXBCISetting.btErrorArray[500] = 'F';
  app->QXBCISetting.btErrorArray[0] = 'F';
  const BTThreshold_t t{3000, 5000};
  struct Case {
    long long duration;
    int status;
    int category;
  };
  const Case cases[] = {
      {0, 200, QX_BT_CAT_NORMAL},        {2999, 200, QX_BT_CAT_NORMAL},     {3000, 200, QX_BT_CAT_SLOW},
      {4999, 200, QX_BT_CAT_SLOW},       {5000, 200, QX_BT_CAT_VERY_SLOW},  {1LL << 40, 200, QX_BT_CAT_VERY_SLOW},
      {-5, 200, QX_BT_CAT_NORMAL},       {10, 500, QX_BT_CAT_ERROR},        {99999, 500, QX_BT_CAT_ERROR},
      {10, 0, QX_BT_CAT_ERROR},          {10, 404, QX_BT_CAT_NORMAL},       {10, 600, QX_BT_CAT_NORMAL},
      {4000, -1, QX_BT_CAT_SLOW},        {10, 599, QX_BT_CAT_NORMAL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(findCategoryOfBT(&t, c.duration, c.status, nullptr), c.category) << c.duration << " " << c.status;
}

TEST(BTCategory, NormalFlowpathIsUncapturedWhenOnlyCaptureForAllIsSet) {
  qxtest::BTRegistry bt;
  QXSys_t& sys = qxCurrentInstance()->QXSys;
  const BTThreshold_t t{3000, 5000};
  QXPerThreadData_t state{};
  struct Case {
    int pct;
    short forAll;
    long long duration;
    char captured;
  };
  const Case cases[] = {{0, 1, 10, 0}, {0, 1, 3000, 1}, {5, 1, 10, 1}, {0, 0, 10, 1}};
  for (const Case& c : cases) {
    sys.bciInstrSessionPct = c.pct;
    sys.captureMethodForAllFP = c.forAll;
    state.tlIsFPCaptured = 1;
    findCategoryOfBT(&t, c.duration, 200, &state);
    EXPECT_EQ(state.tlIsFPCaptured, c.captured) << c.pct << " " << c.forAll << " " << c.duration;
  }
}

TEST(BTCategory, FollowsThresholdsSetWhileInUse) {
  qxtest::BTRegistry bt;
  BTObject* obj = nameRequest(bt, "/a/b");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->bt_threshold.slow, 3000);
  EXPECT_EQ(obj->bt_threshold.very_slow, 5000);
  setBTThreshold(obj, 100, 200);
  EXPECT_EQ(findCategoryOfBT(&obj->bt_threshold, 150, 200, nullptr), QX_BT_CAT_SLOW);
}

// Runs fn(thread index) on `threads` threads released together.
template <typename Fn>
void onThreadsAtOnce(int threads, Fn fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      fn(i);
    });
  for (std::thread& t : pool) t.join();
}

TEST(NamingConcurrency, FirstRequestsOnEightThreadsCreateOneBT) {
  qxtest::BTRegistry bt;
  constexpr int kThreads = 8;
  std::vector<apr_thread_mutex_t*> locks(kThreads);
  for (auto& l : locks) apr_thread_mutex_create(&l, APR_THREAD_MUTEX_NESTED, qxCurrentInstance()->control_pool);
  for (int round = 0; round < 20; ++round) {
    const std::string url = "/new/url" + std::to_string(round) + "/x";
    std::vector<BTObject*> got(kThreads);
    onThreadsAtOnce(kThreads, [&](int i) { got[i] = get_obj_from_bt_name(url.c_str(), "", nullptr, locks[i], "GET"); });
    ASSERT_NE(got[0], nullptr);
    for (BTObject* obj : got) EXPECT_EQ(obj, got[0]);
    EXPECT_EQ(got[0]->bt_id, round + 2);
  }
  std::vector<std::string> records = bt.btRecords();
  ASSERT_EQ(records.size(), 20u);
  for (int round = 0; round < 20; ++round)
    EXPECT_EQ(records[round], "7," + std::to_string(round + 2) + ",/new/url" + std::to_string(round) + "\n");
}

TEST(NamingConcurrency, ManyThreadsManyNamesGiveDenseUniqueIds) {
  qxtest::BTRegistry bt;
  constexpr int kThreads = 8;
  constexpr int kNames = 200;  // past the first table size, so the map grows under the readers
  std::vector<std::vector<BTObject*>> got(kThreads, std::vector<BTObject*>(kNames));
  // An APR pool takes one thread at a time: the threads' locks are made before they start.
  std::vector<apr_thread_mutex_t*> locks(kThreads);
  for (auto& l : locks) apr_thread_mutex_create(&l, APR_THREAD_MUTEX_NESTED, qxCurrentInstance()->control_pool);
  onThreadsAtOnce(kThreads, [&](int t) {
    apr_thread_mutex_t* lock = locks[t];
    for (int k = 0; k < kNames; ++k) {
      int n = (k * 7 + t * 31) % kNames;
      got[t][n] = get_obj_from_bt_name(("/n" + std::to_string(n) + "/x").c_str(), "", nullptr, lock, "GET");
    }
  });
  std::set<int> ids;
  for (int n = 0; n < kNames; ++n) {
    ASSERT_NE(got[0][n], nullptr);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][n], got[0][n]);
    ids.insert(got[0][n]->bt_id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kNames));
  EXPECT_EQ(*ids.begin(), 2);
  EXPECT_EQ(*ids.rbegin(), kNames + 1);
  EXPECT_EQ(bt.btRecords().size(), static_cast<size_t>(kNames));
}

TEST(NamingConcurrency, RulesAndRegistryReplacedWhileRequestsAreNamed) {
  qxtest::BTRegistry bt;
  std::atomic<bool> stop{false};
  std::vector<std::thread> namers;
  std::vector<apr_thread_mutex_t*> locks(4);
  for (auto& l : locks) apr_thread_mutex_create(&l, APR_THREAD_MUTEX_NESTED, qxCurrentInstance()->control_pool);
  for (int t = 0; t < 4; ++t)
    namers.emplace_back([&, t] {
      apr_thread_mutex_t* lock = locks[t];
      for (int i = 0; !stop.load(); ++i) {
        const std::string url = "/s" + std::to_string((i + t) % 50) + "/p/q";
        if (BTObject* obj = get_obj_from_bt_name(url.c_str(), "", "CustomeHeader=h&", lock, "GET")) {
          const std::string name = obj->bt_name;
          EXPECT_TRUE(name.rfind("/s", 0) == 0 || name == "Others") << name;
        }
      }
    });
  for (int i = 0; i < 30; ++i) {
    bt.useGlobalRule(i % 2 ? "1|2|N|D|FromFirst|1|-|-|-" : QX_BT_DEFAULT_GLOBAL_RULE);
    if (i % 5 == 0) QXBTConfigModelInit();
  }
  stop = true;
  for (std::thread& t : namers) t.join();
}

}  // namespace
