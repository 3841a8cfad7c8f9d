#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "QXEnableResourceUrl.h"
#include "QXMethodManager.h"
#include "QXSQLProcessor.h"
#include "backend/QXBackendNaming.h"
#include "bt/QXBTManager.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXHttpHeaderDictionary.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"
#include "qxlb_mem_pool.h"
#include "support/data_records.h"
#include "support/tracing_fixture.h"

namespace {

using qxtest::fileCallout;

std::string blobOf(qxBTHandle h) {
  QXPerThreadData_t* s = qxAcquireState(h);
  std::string b(s->sequenceBlob, static_cast<size_t>(s->sequenceBlobLen));
  qxReleaseState(s);
  return b;
}

// What the test-stop clean-up and the process end release: the statements and the resource URLs.
void releaseIdTables() {
  free_preparedQueryIDLookup();
  QXProxyInstance_t* app = qxCurrentInstance();
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, app->resourceHashMap); hi; hi = apr_hash_next(hi)) {
    const void* key;
    apr_ssize_t klen;
    void* value;
    apr_hash_this(hi, &key, &klen, &value);
    apr_hash_set(app->resourceHashMap, key, klen, nullptr);
    std::free(const_cast<void*>(key));
    std::free(static_cast<QXEnableResource_t*>(value)->resourceName);
    std::free(value);
  }
}

long long stateOfId(qxBTHandle h) {
  QXPerThreadData_t* s = qxAcquireState(h);
  long long id = s ? s->flowpathInstance : 0;
  qxReleaseState(s);
  return id;
}

}  // namespace

TEST(Callouts, DatabaseAndHttpItemsAndTheirIds) {
  qxtest::TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxCurrentInstance()->QXBackendMonitor.maxIPCount = 32;
  qxtest::DataRecordCapture capture;
  QXProxyInstance_t* app = qxCurrentInstance();
  QXSQLProcessorInit();
  app->QXSys.enableIPResourceURL = 1;
  methodPropProperties* db = fileCallout("Db.query", 2, 10);
  methodPropProperties* http = fileCallout("Http.get", 1, 0);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_ip_db_callout_begin("Db.query", h, "select 1", nullptr);
  qx_ip_db_callout_end("Db.query", "orders-db", h, nullptr);
  QXPerThreadData_t* s = qxAcquireState(h);
  s->tierCallOutSeqNum = 77;
  qxReleaseState(s);
  qx_ip_http_callout_begin("Http.get", h, "http://x/p");
  qx_ip_http_callout_end("Http.get", "tcp|cart.host|8080|/p?id=1", h, nullptr);
  std::string blob = blobOf(h);
  long long fpi = stateOfId(h);
  qx_bt_end(h, 200, 0, nullptr);

  EXPECT_EQ(capture.recordsOf(22),
            (std::vector<std::string>{"22,0,1,Unknown\n", "22,0,2,XA TRANSACTION START\n",
                                      "22,0,3,XA TRANSACTION COMMIT\n", "22,0,4,XA TRANSACTION END\n",
                                      "22,0,5,XA TRANSACTION ROLLBACK\n",
                                      "22," + std::to_string(fpi) + ",6,select 1\n"}));
  EXPECT_EQ(capture.recordsOf(26), (std::vector<std::string>{"26,1,/p?id=1\n"}));
  node_t* node = app->methodHashMapNode.load();
  methodPropProperties* dbBackend = getMethodPropFromMethodName("DB_orders-db", node);
  methodPropProperties* httpBackend = getMethodPropFromMethodName("HTTP_cart&#46;host", node);
  ASSERT_NE(dbBackend, nullptr);
  ASSERT_NE(httpBackend, nullptr);
  std::string dbItem = "T4:" + std::to_string(dbBackend->methodId) + ":0:10:6:0::::200:_";
  std::string httpItem = "T77:" + std::to_string(httpBackend->methodId) + ":0:1:-:0:1_";
  std::string dbEntry = std::to_string(db->methodId) + ":";
  EXPECT_NE(blob.find(dbItem), std::string::npos) << blob;
  EXPECT_NE(blob.find(httpItem), std::string::npos) << blob;
  EXPECT_NE(blob.find(dbEntry), std::string::npos) << blob;
  EXPECT_NE(blob.find(std::to_string(http->methodId) + ":"), std::string::npos) << blob;
  releaseIdTables();
}

TEST(Callouts, ExceptionExitWritesAnErrorItemAndLeavesTheEntryOpen) {
  qxtest::TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxCurrentInstance()->QXBackendMonitor.maxIPCount = 32;
  QXProxyInstance_t* app = qxCurrentInstance();
  methodPropProperties* http = fileCallout("Http.fail", 1, 0);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  qx_ip_http_callout_begin("Http.fail", h, "http://x/p");
  QXPerThreadData_t* s = qxAcquireState(h);
  ASSERT_NE(qxMethodExitException(nullptr, s, "Http.fail", -1, 503, nullptr, 12, 0, 0, 0, nullptr, 3), nullptr);
  EXPECT_EQ(s->tlStatusCode, 503);
  EXPECT_EQ(s->methodEntryExitCounter[http->methodId], 1);
  EXPECT_EQ(s->httpCallOutDepth, 0);
  std::string blob(s->sequenceBlob, static_cast<size_t>(s->sequenceBlobLen));
  qxReleaseState(s);
  std::string mid = std::to_string(http->methodId);
  EXPECT_NE(blob.find(":" + mid + ":12:1:0:"), std::string::npos) << blob;
  EXPECT_NE(blob.find(mid + ":0_3_12____"), std::string::npos) << blob;
  qx_bt_end(h, 200, 0, nullptr);
  (void)app;
}

// The argument value of a method's exit: record 19 carries the id the header dictionary gives the pseudo
// header "Custom_Header", which is entered once and announced by record 6; the method's exit item points
// at the record by its sequence number.
TEST(Callouts, Record19WithTheCustomHeaderId) {
  qxtest::TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxCurrentInstance()->QXBackendMonitor.maxIPCount = 32;
  QXProxyInstance_t* app = qxCurrentInstance();
  qxtest::DataRecordCapture capture;
  app->QXSys.enableProcessNotificationPhase = 1;
  app->QXBCISetting.data_thread_running = 1;  // record 6 goes out
  initHttpHashMapNode();
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::string> records19;
  for (const char* value : {"v1", "v2"}) {
    qx_method_entry(h, "Arg.m");
    QXPerThreadData_t* s = qxAcquireState(h);
    auto* m = static_cast<methodPropProperties*>(
        qxMethodExit(nullptr, s, "Arg.m", 0, 200, nullptr, 0, 0, 0, nullptr, 1, value, 0, nullptr));
    ASSERT_NE(m, nullptr);
    const std::string mid = std::to_string(m->methodId);
    const std::string seq = std::to_string(s->seqNum);
    records19.push_back("19," + std::to_string(s->flowpathInstance) + ",2:" + mid + ":" + seq + ":");
    std::string blob(s->sequenceBlob, static_cast<size_t>(s->sequenceBlobLen));
    EXPECT_NE(blob.find(mid + ":0_1:" + seq + "_"), std::string::npos) << blob;
    qxReleaseState(s);
  }
  qx_bt_end(h, 200, 0, nullptr);
  QXHeaderId header;
  ASSERT_TRUE(searchAndUpdatehttpHashMapNode("Custom_Header", false, &header));
  const std::string hid = std::to_string(header.id);
  EXPECT_EQ(capture.recordsOf(6), (std::vector<std::string>{"6,Custom_Header," + hid + "\n"}));
  EXPECT_EQ(capture.recordsOf(19), (std::vector<std::string>{records19[0] + hid + ":1:<v1>|\n",
                                                            records19[1] + hid + ":1:<v2>|\n"}));
}

// Without a header dictionary no record 19 can name its argument: none is written, and the exit item
// points at none.
TEST(Callouts, NoRecord19AndNoCapturedArgumentWithoutADictionary) {
  qxtest::TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  QXProxyInstance_t* app = qxCurrentInstance();
  qxtest::DataRecordCapture capture;
  app->QXSys.enableProcessNotificationPhase = 1;
  ASSERT_FALSE(httpDictionaryExists());
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  qx_method_entry(h, "Arg.m");
  QXPerThreadData_t* s = qxAcquireState(h);
  auto* m = static_cast<methodPropProperties*>(
      qxMethodExit(nullptr, s, "Arg.m", 0, 200, nullptr, 0, 0, 0, nullptr, 1, "v1", 0, nullptr));
  ASSERT_NE(m, nullptr);
  std::string blob(s->sequenceBlob, static_cast<size_t>(s->sequenceBlobLen));
  qxReleaseState(s);
  qx_bt_end(h, 200, 0, nullptr);
  EXPECT_TRUE(capture.recordsOf(19).empty());
  EXPECT_EQ(blob.find(std::to_string(m->methodId) + ":0_1:"), std::string::npos) << blob;
  EXPECT_NE(blob.find(std::to_string(m->methodId) + ":0_1_"), std::string::npos) << blob;
}

struct UrlCase {
  const char* keyword;
  const char* text;
  const char* expected;
};

TEST(ResourceUrls, Formatting) {
  qxtest::TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxCurrentInstance()->QXBackendMonitor.maxIPCount = 32;
  const UrlCase cases[] = {
      {"0", "/shop/cart?id=1", "/shop/cart?id=1"}, {"1", "/shop/cart?id=1", "/shop/cart"},
      {"1%201%204", "/shop/cart?id=1", "shop"},     {"1%201%204", "/shop/cart", "/shop/cart"},
      {"0%200%205", "/shop/cart?id=1", "/shop"},
  };
  for (const UrlCase& c : cases) {
    parseFormatIPResourceURL(c.keyword, "formatIPResourceURL", 0);
    char out[1024];
    getFormattedUrlIpResource(c.text, out, sizeof out);
    EXPECT_STREQ(out, c.expected) << c.keyword << " " << c.text;
  }
  // Offset and length near the top of int: their sum is held there, not wrapped.
  parseFormatIPResourceURL("1%202116361329%20487439888", "formatIPResourceURL", 0);
  EXPECT_EQ(qxCurrentInstance()->getenableResource.maxURLChar, INT_MAX);
  char out[1024];
  getFormattedUrlIpResource("/shop/cart?id=1", out, sizeof out);
  EXPECT_STREQ(out, "");
}

// Repeated database callouts of one transaction: the same backend text is counted under the same
// backend until the naming rules change, and a statement keeps its id and its one record 22 until a new
// run, which announces it again.
TEST(Callouts, RepeatedBackendsAndStatementsFollowNewRulesAndNewRuns) {
  qxtest::TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxCurrentInstance()->QXBackendMonitor.maxIPCount = 32;
  qxtest::DataRecordCapture capture;
  QXProxyInstance_t* app = qxCurrentInstance();
  QXSQLProcessorInit();
  fileCallout("Db.query", 2, 10);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  auto dbCall = [&] {
    qx_ip_db_callout_begin("Db.query", h, "select 2", nullptr);
    qx_ip_db_callout_end("Db.query", "tcp|orders-host|3306|/q", h, nullptr);
  };
  dbCall();
  dbCall();
  parseBackendRuleFile("DB|Host,Port\n");
  dbCall();
  std::string blob = blobOf(h);
  long long fpi = stateOfId(h);
  qx_bt_end(h, 200, 0, nullptr);
  node_t* node = app->methodHashMapNode.load();
  methodPropProperties* byHost = getMethodPropFromMethodName("DB_orders-host", node);
  methodPropProperties* byHostPort = getMethodPropFromMethodName("DB_orders-host_3306", node);
  ASSERT_NE(byHost, nullptr);
  ASSERT_NE(byHostPort, nullptr);
  auto items = [&](methodPropProperties* backend) {
    std::string item = ":" + std::to_string(backend->methodId) + ":0:10:6:";
    int n = 0;
    for (size_t at = blob.find(item); at != std::string::npos; at = blob.find(item, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(items(byHost), 2) << blob;
  EXPECT_EQ(items(byHostPort), 1) << blob;
  const std::string announced = "22," + std::to_string(fpi) + ",6,select 2\n";
  std::vector<std::string> queries = capture.recordsOf(22);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), announced), 1);

  capture.clear();
  free_preparedQueryIDLookup();
  QXSQLProcessorInit();
  h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_ip_db_callout_begin("Db.query", h, "select 2", nullptr);
  qx_ip_db_callout_end("Db.query", "tcp|orders-host|3306|/q", h, nullptr);
  fpi = stateOfId(h);
  qx_bt_end(h, 200, 0, nullptr);
  queries = capture.recordsOf(22);
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "22," + std::to_string(fpi) + ",6,select 2\n"), 1);
  free_backendNameHashMap();
  releaseIdTables();
}

// A rules table that replaces the one a transaction named its last backend under, made where that
// one was once it has been freed: the transaction's next callout with the same backend text is named
// by the new rules, not taken from its note of the old name.
TEST(Callouts, ARuleTableMadeWhereTheReplacedOneWasRenamesTheBackend) {
  qxtest::TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxCurrentInstance()->QXBackendMonitor.maxIPCount = 32;
  QXProxyInstance_t* app = qxCurrentInstance();
  QXSQLProcessorInit();
  fileCallout("Db.query", 2, 10);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  auto dbCall = [&] {
    qx_ip_db_callout_begin("Db.query", h, "select 3", nullptr);
    qx_ip_db_callout_end("Db.query", "tcp|stock-host|5432|/q", h, nullptr);
  };
  parseBackendRuleFile("DB|Host\n");
  const void* named = app->backendNameHashMap.load();
  dbCall();
  // Each new table retires the one before, which the release frees: the allocator soon hands its
  // block to the next table.
  bool sameBlock = false;
  for (int attempt = 0; attempt < 64 && !sameBlock; ++attempt) {
    parseBackendRuleFile("DB|Host,Port\n");
    qxbt_release_retired();
    sameBlock = app->backendNameHashMap.load() == named;
  }
  if (!sameBlock) {
    qx_bt_end(h, 200, 0, nullptr);
    free_backendNameHashMap();
    releaseIdTables();
    GTEST_SKIP() << "the allocator never made a table where the replaced one was";
  }
  dbCall();
  const std::string blob = blobOf(h);
  qx_bt_end(h, 200, 0, nullptr);
  node_t* node = app->methodHashMapNode.load();
  methodPropProperties* byHost = getMethodPropFromMethodName("DB_stock-host", node);
  methodPropProperties* byHostPort = getMethodPropFromMethodName("DB_stock-host_5432", node);
  ASSERT_NE(byHost, nullptr);
  ASSERT_NE(byHostPort, nullptr) << blob;
  for (methodPropProperties* backend : {byHost, byHostPort}) {
    const std::string item = ":" + std::to_string(backend->methodId) + ":0:10:6:";
    const size_t at = blob.find(item);
    EXPECT_NE(at, std::string::npos) << backend->methodName << " in " << blob;
    EXPECT_EQ(blob.find(item, at + 1), std::string::npos) << backend->methodName << " twice in " << blob;
  }
  free_backendNameHashMap();
  releaseIdTables();
}

TEST(BackendNames, RulesAndEscaping) {
  char out[1024];
  EXPECT_STREQ(settingBackendName("tcp|cart-host|8080|/cart", "Host_Port", out, sizeof out), "cart-host_8080");
  EXPECT_STREQ(settingBackendName("tcp|cart-host|8080|/cart", "URL", out, sizeof out), "/cart");
  EXPECT_STREQ(settingBackendName("orders-db", "Host", out, sizeof out), "orders-db");
  escapeHTMLforBackendName(out, sizeof out, "a.b:c,\"d\"");
  EXPECT_STREQ(out, "a&#46;b&#58;c&#044;&#034;d&#034;");
}

// The bound values of a statement and the sequence number reserved for an outgoing call belong to one
// callout: the next callout without values of its own carries none, whether the first ended well or failed.
TEST(Callouts, BoundValuesAndTheReservedNumberEndWithTheirCall) {
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.bciInstrSessionPct = 100;
  app->QXSys.enableDBQueryParamValues = 1;
  app->QXBackendMonitor.maxIPCount = 32;
  QXSQLProcessorInit();
  fileCallout("Db.query", 2, 10);
  fileCallout("Http.get", 1, 0);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_ip_db_callout_begin("Db.query", h, "select 1", "p,1");
  qx_ip_db_callout_end("Db.query", "orders-db", h, nullptr);
  qx_ip_db_callout_begin("Db.query", h, "select 1", nullptr);
  qx_ip_db_callout_end("Db.query", "orders-db", h, nullptr);
  qx_ip_db_callout_begin("Db.query", h, "select 1", "q,2");
  QXPerThreadData_t* s = qxAcquireState(h);
  ASSERT_NE(qxMethodExitException(nullptr, s, "Db.query", -1, 503, "orders-db", 3, 0, 0, 1, nullptr, 3), nullptr);
  EXPECT_EQ(s->tlSQLObj.DBQueryParam, nullptr);
  qxReleaseState(s);
  qx_ip_db_callout_begin("Db.query", h, "select 1", nullptr);
  qx_ip_db_callout_end("Db.query", "orders-db", h, nullptr);

  s = qxAcquireState(h);
  s->tierCallOutSeqNum = 77;
  qxReleaseState(s);
  qx_ip_http_callout_begin("Http.get", h, "http://x/p");
  qx_ip_http_callout_end("Http.get", "tcp|cart.host|8080|/p", h, nullptr);
  s = qxAcquireState(h);
  EXPECT_EQ(s->tierCallOutSeqNum, 0);
  qxReleaseState(s);
  qx_ip_http_callout_begin("Http.get", h, "http://x/p");
  qx_ip_http_callout_end("Http.get", "tcp|cart.host|8080|/p", h, nullptr);
  std::string blob = blobOf(h);
  qx_bt_end(h, 200, 0, nullptr);

  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = blob.find(what); at != std::string::npos; at = blob.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("::::200:p&#044;1_"), 1u) << blob;
  EXPECT_EQ(count("::::200:_"), 2u) << blob;
  EXPECT_EQ(count("q&#044;2"), 0u) << blob;
  EXPECT_EQ(count("T77:"), 1u) << blob;
  releaseIdTables();
}

// A host or request text written into a record can neither end that record early (and pass the rest
// off as records of its own) nor shift the fields behind it.
struct HostTextCase {
  const char* name;
  void (*use)(qxBTHandle h);
  int record;
  const char* fragment;  // what the record holds of the text
};

void PrintTo(const HostTextCase& c, std::ostream* os) { *os << c.name; }

class HostTextsInRecords : public testing::TestWithParam<HostTextCase> {};

TEST_P(HostTextsInRecords, StayInsideTheirField) {
  const HostTextCase& c = GetParam();
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.bciInstrSessionPct = 100;
  app->QXBackendMonitor.maxIPCount = 32;
  app->QXBCISetting.data_thread_running = 1;  // methods are announced
  qxtest::DataRecordCapture capture;
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  c.use(h);
  qx_bt_end(h, 200, 0, nullptr);
  app->QXBCISetting.data_thread_running = 0;
  releaseIdTables();

  bool found = false;
  for (const std::string& r : capture.records()) {
    EXPECT_EQ(r.find('\n'), r.size() - 1) << r;
    EXPECT_NE(r.find_first_not_of("0123456789"), 0u) << r;
    if (r.rfind(std::to_string(c.record) + ",", 0) == 0 && r.find(c.fragment) != std::string::npos) found = true;
  }
  EXPECT_TRUE(found) << "no record " << c.record << " with " << c.fragment;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostTextsInRecords,
    testing::Values(
        HostTextCase{"MethodName",
                     [](qxBTHandle h) {
                       qx_method_entry(h, "m\n10,");
                       qx_method_exit(h, "m\n10,", nullptr);
                     },
                     5, "5,m%A10%2C,"},
        HostTextCase{"MethodArgument",
                     [](qxBTHandle h) {
                       qxCurrentInstance()->QXSys.enableProcessNotificationPhase = 1;
                       initHttpHashMapNode();
                       qx_method_entry(h, "Arg.m");
                       QXPerThreadData_t* s = qxAcquireState(h);
                       qxMethodExit(nullptr, s, "Arg.m", 0, 200, nullptr, 0, 0, 0, nullptr, 1, "v\r\n4,x", 0, nullptr);
                       qxReleaseState(s);
                     },
                     19, ":1:<v%D%A4%2Cx>|\n"},
        HostTextCase{"ResourceOfAFailedCall",
                     [](qxBTHandle h) {
                       qxCurrentInstance()->QXSys.enableIPResourceURL = 1;
                       fileCallout("Http.fail", 1, 0);
                       qx_ip_http_callout_begin("Http.fail", h, "http://x/p");
                       QXPerThreadData_t* s = qxAcquireState(h);
                       qxMethodExitException(nullptr, s, "Http.fail", -1, 503, "tcp|h|80|/p\n10,x", 12, 0, 0, 0,
                                             nullptr, 3);
                       qxReleaseState(s);
                     },
                     26, ",/p%A10%2Cx\n"},
        HostTextCase{"URLOfAnAsynchronousMethod",
                     [](qxBTHandle h) {
                       node_t* node = getCurrentMethodTable();
                       getMethodHashMapLock();
                       methodPropProperties* m = updateMethodHashMap("Async.m", 0, 0, node, 0);
                       releaseMethodHashMapLock();
                       m->isAsyncCall = 1;
                       QXPerThreadData_t* s = qxAcquireState(h);
                       qxMethodEntry(nullptr, s, "Async.m", "/u\n4,", nullptr, 0, nullptr, nullptr, 0, nullptr);
                       qxReleaseState(s);
                     },
                     4, ":1:/u%A4%2C_0_"},
        // The item's own separators in the URL: it still ends where the item says.
        HostTextCase{"SeparatorsOfTheItemInTheURLOfAnAsynchronousMethod",
                     [](qxBTHandle h) {
                       node_t* node = getCurrentMethodTable();
                       getMethodHashMapLock();
                       methodPropProperties* m = updateMethodHashMap("Async.m", 0, 0, node, 0);
                       releaseMethodHashMapLock();
                       m->isAsyncCall = 1;
                       QXPerThreadData_t* s = qxAcquireState(h);
                       qxMethodEntry(nullptr, s, "Async.m", "/cart_2:7__x", nullptr, 0, nullptr, nullptr, 0, nullptr);
                       qxReleaseState(s);
                     },
                     4, ":0:1:/cart%5F2%3A7%5F%5Fx_0_"},
        HostTextCase{"BTName", [](qxBTHandle) { dumpBtMetaData("a\nb,c", 9); }, 7, "7,9,a%Ab%2Cc\n"}),
    [](const testing::TestParamInfo<HostTextCase>& info) { return std::string(info.param.name); });
