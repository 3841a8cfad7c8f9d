#include "QXMethodManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QXInstrumentationFiles.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/data_records.h"
#include "support/tracing_fixture.h"

namespace {

struct LockedTable {
  node_t* node;
  LockedTable() : node(getCurrentMethodTable()) { getMethodHashMapLock(); }
  ~LockedTable() { releaseMethodHashMapLock(); }
};

}  // namespace

TEST(MethodTable, IdsAndRecord5OnlyWhileTheDataThreadRuns) {
  qxtest::TracingAgent agent;
  qxtest::DataRecordCapture capture;
  QXProxyInstance_t* app = qxCurrentInstance();
  LockedTable t;
  int n = app->methodIDGlobal;
  app->QXBCISetting.data_thread_running = 1;
  methodPropProperties* a = updateMethodHashMap("A.a", 0, 0, t.node, 0);
  methodPropProperties* b = updateMethodHashMap("B.b", 0, 0, t.node, 0);
  EXPECT_EQ(a->methodId, n);
  EXPECT_EQ(b->methodId, n + 1);
  EXPECT_EQ(app->methodIDGlobal, n + 2);
  methodPropProperties* custom = updateMethodHashMap("CUSTOM_x", 0, 6, t.node, 0);
  EXPECT_EQ(custom->methodId, n + 3);
  EXPECT_EQ(app->methodIDGlobal, n + 3);
  app->QXBCISetting.data_thread_running = 0;
  updateMethodHashMap("C.c", 0, 0, t.node, 0);
  EXPECT_EQ((std::vector<std::string>{"5,A.a," + std::to_string(n) + "\n", "5,B.b," + std::to_string(n + 1) + "\n",
                                      "5,CUSTOM_x," + std::to_string(n + 3) + "\n"}),
            capture.recordsOf(5));
}

TEST(MethodTable, SignatureForm) {
  qxtest::TracingAgent agent;
  qxtest::DataRecordCapture capture;
  qxCurrentInstance()->QXBCISetting.data_thread_running = 1;
  methodArgList_t args[] = {{const_cast<char*>("amount"), const_cast<char*>("int")}, {nullptr, nullptr}};
  methodPropProperties r{};
  r.methodName = const_cast<char*>("Shop.pay");
  r.methodRetType = const_cast<char*>("void");
  r.methodId = 12;
  r.methodArgList = args;
  r.methodArgsListCount = 2;
  dumpMetadataForSig(&r);
  r.methodArgsListCount = 0;
  r.methodRetType = const_cast<char*>("int");
  dumpMetadataForSig(&r);
  EXPECT_EQ((std::vector<std::string>{"5,Shop.pay(amount;;)void,12\n", "5,Shop.pay()int,12\n"}), capture.recordsOf(5));
}

TEST(MethodTable, CopyKeepsSecondNamesUnderTheirOwnKeyWithOneId) {
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  LockedTable t;
  methodPropProperties* http = searchAndUpdateMethodHashMap("api.example:8080", t.node, 1, 1, 0);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(getMethodPropFromMethodName("HTTP_api.example:8080", t.node), http);
  EXPECT_EQ(getMethodPropFromMethodName(http->methodName, t.node), http);
  EXPECT_STREQ(http->mon_methodName, "HTTP_api.example:8080");
  methodPropProperties* plain = updateMethodHashMap("P.p", 4, 0, t.node, 0);
  qxtest::HeldMethodVersion held;
  makeHashmapCopyAndaddToLL(2);
  node_t* next = app->methodHashMapNode.load();
  ASSERT_NE(next, t.node);
  EXPECT_NE(t.node->timeStamp, 0);
  methodPropProperties* byAlias = getMethodPropFromMethodName("HTTP_api.example:8080", next);
  methodPropProperties* byName = getMethodPropFromMethodName(http->methodName, next);
  ASSERT_NE(byAlias, nullptr);
  EXPECT_EQ(byAlias, byName);
  EXPECT_NE(byAlias, http);
  EXPECT_EQ(byAlias->methodId, http->methodId);
  // Re-marking touched the copy only; the old version reads as it was.
  EXPECT_EQ(getMethodPropFromMethodName("P.p", next)->isEntryPoint, 0);
  EXPECT_EQ(plain->isEntryPoint, 4);
}

TEST(MethodTable, KeysOfTheCalloutKindsAndTheOthersCap) {
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  LockedTable t;
  EXPECT_STREQ(searchAndUpdateMethodHashMap(nullptr, t.node, 0, 2, 10)->methodName, "DB_SQLDB");
  EXPECT_STREQ(searchAndUpdateMethodHashMap("orders", t.node, 0, 2, 10)->methodName, "DB_orders");
  EXPECT_STREQ(searchAndUpdateMethodHashMap("x", t.node, 0, 2, 6)->methodName, "COUCHBASE_x");
  EXPECT_STREQ(searchAndUpdateMethodHashMap("", t.node, 0, 27, 27)->methodName, "MQ_RABBIT");
  EXPECT_STREQ(searchAndUpdateMethodHashMap("q", t.node, 0, 27, 5)->methodName, "q");
  EXPECT_EQ(searchAndUpdateMethodHashMap(nullptr, t.node, 0, 1, 0), nullptr);
  app->QXBackendMonitor.maxIPCount = 2;
  app->QXBackendMonitor.backendIDCounter = 0;
  searchAndUpdateMethodHashMap("b1", t.node, 1, 2, 10);
  searchAndUpdateMethodHashMap("b2", t.node, 1, 2, 10);
  methodPropProperties* others = searchAndUpdateMethodHashMap("b3", t.node, 1, 2, 10);
  EXPECT_STREQ(others->methodName, "Others");
  EXPECT_EQ(searchAndUpdateMethodHashMap("b4", t.node, 1, 2, 10), others);
  EXPECT_EQ(app->QXBackendMonitor.backendIDCounter, 3);
}

TEST(MethodTable, UnnumberedRecordGetsItsIdOnLookup) {
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  LockedTable t;
  methodPropProperties* r = updateMethodHashMap("late", 0, 0, t.node, 0);
  r->methodId = -1;
  int next = app->methodIDGlobal;
  EXPECT_EQ(searchAndUpdateMethodHashMap("late", t.node, 0, 0, 0)->methodId, next);
  EXPECT_EQ(app->methodIDGlobal, next + 1);
}

// Replacements on the control side while traced requests run: every request
// keeps reading the version it holds, and each version ends with no holder.
TEST(MethodTable, ReplacementsBesideTracedRequests) {
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  getCurrentMethodTable();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        qxBTHandle h = qx_bt_begin("/r", nullptr, nullptr, nullptr, nullptr, nullptr);
        std::string m = "W" + std::to_string(w) + ".m" + std::to_string(i % 7);
        qx_method_entry(h, m.c_str());
        qx_method_exit(h, m.c_str(), nullptr);
        qx_bt_end(h, 200, 0, nullptr);
      }
    });
  std::vector<node_t*> versions{app->methodHashMapNode.load()};
  for (int i = 0; i < 50; ++i) {
    getMethodHashMapLock();
    makeHashmapCopyAndaddToLL(1 + i % 3);
    versions.push_back(app->methodHashMapNode.load());
    releaseMethodHashMapLock();
  }
  for (auto& t : workers) t.join();
  for (node_t* v : versions) EXPECT_EQ(v->ref_count.load(), 0);
}

// Eight threads trace requests as a host does, each passing back the descriptors it was handed by
// earlier requests, while the control side applies profiles and publishes new versions. Under the sanitizers this shows
// that no freed map or record is read; afterwards only versions still held are kept.
TEST(MethodTable, PublishesBesideEightTracingThreadsFreeWhatNobodyHolds) {
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  getCurrentMethodTable();
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&, w] {
      void* cached[4] = {};
      for (int i = 0; !stop.load() || i < 50; ++i) {
        qxBTHandle h = qx_bt_begin("/r", nullptr, nullptr, nullptr, nullptr, nullptr);
        QXPerThreadData_t* s = qxAcquireState(h);
        if (s) {
          std::string m = "W" + std::to_string(w) + ".m" + std::to_string(i % 4);
          void* d = qxMethodEntry(cached[i % 4], s, m.c_str(), "/r", nullptr, 0, nullptr, nullptr, 0, nullptr);
          if (d) cached[i % 4] = d;
          qxMethodExit(d, s, m.c_str(), 0, 200, nullptr, 0, 0, 0, nullptr, 1, nullptr, 0, nullptr);
          qxReleaseState(s);
        }
        qx_bt_end(h, 200, 0, nullptr);
      }
    });
  // A modify's profiles, and re-marked copies, each published whole.
  app->isRunTime = 1;
  for (int i = 0; i < 200; ++i) {
    if (i % 2) {
      setMethodHashMapNode(i % 4 == 1 ? "m|W1|m1|0|0\nm|W2|m2|0|1\n" : "m|W3|m3|0|0\nm|New|n|0|0\n");
      continue;
    }
    getMethodHashMapLock();
    qxPublishMethodVersion(qxCopyCurrentMethodVersion(1 + i % 3));
    releaseMethodHashMapLock();
  }
  app->isRunTime = 0;
  stop = true;
  for (auto& t : workers) t.join();
  getMethodHashMapLock();
  qxPublishMethodVersion(qxCopyCurrentMethodVersion(1));
  releaseMethodHashMapLock();
  EXPECT_EQ(qxKeptReplacedMethodVersions(), 0u);
  EXPECT_EQ(app->methodHashMapNode.load()->ref_count.load(), 0);
  methodPropProperties* m = getMethodPropFromMethodName("W3.m1", app->methodHashMapNode.load());
  ASSERT_NE(m, nullptr);
  EXPECT_GT(m->methodId, 0);
}

// A version a transaction holds stays readable across publishes; once let go, the next publish frees it.
TEST(MethodTable, AHeldVersionIsKeptUntilLetGo) {
  qxtest::TracingAgent agent;
  getCurrentMethodTable();
  auto publish = [] {
    getMethodHashMapLock();
    qxPublishMethodVersion(qxCopyCurrentMethodVersion(0));
    releaseMethodHashMapLock();
  };
  {
    LockedTable t;
    updateMethodHashMap("Held.m", 0, 0, t.node, 0);
  }
  publish();
  const size_t before = qxKeptReplacedMethodVersions();
  {
    qxtest::HeldMethodVersion held;
    for (int i = 0; i < 20; ++i) publish();
    EXPECT_EQ(qxKeptReplacedMethodVersions(), before + 1);
    ASSERT_NE(getMethodPropFromMethodName("Held.m", held.node), nullptr);
  }
  publish();
  EXPECT_EQ(qxKeptReplacedMethodVersions(), 0u);
}

// A start empties the table: the run goes on with a fresh version holding only the request's pseudo
// method, ids go on from where they were, and a transaction still open reads the version it holds.
TEST(MethodTable, AStartBeginsFromAFreshVersion) {
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  int oldId = 0;
  {
    LockedTable t;
    oldId = updateMethodHashMap("Old.m", 0, 0, t.node, 0)->methodId;
  }
  qxtest::HeldMethodVersion open;
  free_methodHashMapNode();
  node_t* fresh = app->methodHashMapNode.load();
  ASSERT_NE(fresh, open.node);
  int filed = 0;
  forEachMethodEntry(fresh, [](const char*, methodPropProperties*, void* n) { ++*static_cast<int*>(n); }, &filed);
  EXPECT_EQ(filed, 1);
  ASSERT_NE(getMethodPropFromMethodName(QX_DEFAULT_METHOD_NAME, fresh), nullptr);
  EXPECT_GT(getMethodPropFromMethodName(QX_DEFAULT_METHOD_NAME, fresh)->methodId, oldId);
  EXPECT_EQ(getMethodPropFromMethodName("Old.m", fresh), nullptr);
  EXPECT_NE(getMethodPropFromMethodName("Old.m", open.node), nullptr);
}

// A name looked up in parts is found as by its whole name, however it is split, and only in the
// version asked: the name found last answers neither for a name that starts like it, nor with the
// record it had before another was filed under it, nor in a later version.
TEST(MethodTable, KeyPartsFindWhatTheWholeNameFindsInTheVersionAsked) {
  qxtest::TracingAgent agent;
  methodPropProperties* pay = nullptr;
  methodPropProperties* pa = nullptr;
  {
    LockedTable t;
    pay = updateMethodHashMap("Shop.pay", 0, 0, t.node, 0);
    pa = updateMethodHashMap("Shop.pa", 0, 0, t.node, 0);
  }
  node_t* node = getCurrentMethodTable();
  const std::string_view splits[][3] = {
      {"Shop", ".", "pay"}, {"Shop.pay", "", ""}, {"", "", "Shop.pay"}, {"Sh", "op.p", "ay"}};
  for (const auto& parts : splits) EXPECT_EQ(qxFindMethodByKeyParts(parts, 3, node), pay) << parts[0];
  const std::string_view shorter[] = {"Shop", ".", "pa"};
  EXPECT_EQ(qxFindMethodByKeyParts(shorter, 3, node), pa);
  const std::string_view longer[] = {"Shop", ".", "payx"};
  EXPECT_EQ(qxFindMethodByKeyParts(longer, 3, node), nullptr);
  const std::string_view payParts[] = {"Shop", ".", "pay"};
  EXPECT_EQ(qxFindMethodByKeyParts(payParts, 3, node), pay);
  {
    LockedTable t;
    ASSERT_TRUE(fileMethodUnderKey(t.node, "Shop.pay", pa));
  }
  EXPECT_EQ(qxFindMethodByKeyParts(payParts, 3, node), pa);
  {
    LockedTable t;  // the table frees only the records it holds
    ASSERT_TRUE(fileMethodUnderKey(t.node, "Shop.pay", pay));
  }
  EXPECT_EQ(qxFindMethodByKeyParts(payParts, 3, node), pay);
  free_methodHashMapNode();
  node_t* fresh = getCurrentMethodTable();
  EXPECT_EQ(qxFindMethodByKeyParts(payParts, 3, fresh), nullptr);
  methodPropProperties* again = nullptr;
  {
    LockedTable t;
    again = updateMethodHashMap("Shop.pay", 0, 0, t.node, 0);
  }
  EXPECT_EQ(qxFindMethodByKeyParts(payParts, 3, fresh), again);
}

// The language agent's question whether a method is traced: the name, its class part before the
// first ".", an auto-instrumentation session, the run.
TEST(MethodTable, IsMethodInHashMapAnswersByNameClassPartSessionAndRun) {
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  {
    LockedTable t;
    updateMethodHashMap("com", 0, 0, t.node, 0);
    updateMethodHashMap("Shop.pay", 0, 0, t.node, 0);
  }
  app->server.testRunRunning = 1;
  const struct {
    const char* name;
    int traced;
  } cases[] = {
      {"com.shop.Cart.add", 1},  // the text before the first "." is in the table
      {"Shop.pay", 1},           // the name itself
      {"org.shop.Cart.add", 0},
      {".x", 0},
      {"main", 1},  // no "."
      {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(isMethodInHashMap(c.name), c.traced) << c.name;
  EXPECT_EQ(isMethodInHashMap(nullptr), 0);
  const std::string longClass(600, 'c');
  EXPECT_EQ(isMethodInHashMap((longClass + ".m").c_str()), 0);

  app->qxAutoInstrumentation.isDebugSessionMode = 1;
  EXPECT_EQ(isMethodInHashMap("org.shop.Cart.add"), 1);
  EXPECT_EQ(isMethodInHashMap(".x"), 1);
  app->server.gettingstopInstrumenatation = 1;
  EXPECT_EQ(isMethodInHashMap("Shop.pay"), 0);
  app->server.gettingstopInstrumenatation = 0;
  app->server.testRunRunning = 0;
  EXPECT_EQ(isMethodInHashMap("Shop.pay"), 0);
  app->qxAutoInstrumentation.isDebugSessionMode = 0;
}
