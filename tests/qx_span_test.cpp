#include "qx_span.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "QXMethodManager.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXHttpCapture.h"
#include "QXInstance.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "support/scoped_env.h"
#include "support/tracing_fixture.h"

namespace {

using nlohmann::json;

using qxtest::fileCallout;

void spansOn(bool transaction, bool db, bool http) {
  qxCurrentInstance()->QXSys.enableOTELStandard = 1;
  arSpanType[SPAN_TYPE_TRANSACTION] = transaction;
  arSpanType[SPAN_TYPE_DB_CALLOUT] = db;
  arSpanType[SPAN_TYPE_HTTP_CALLOUT] = http;
}

// Parses a span text the host got, and frees it.
json takeSpan(char* span) {
  EXPECT_NE(span, nullptr);
  if (!span) return json();
  json j = json::parse(span);
  sdk_free_memory(span);
  return j;
}

std::string hex16(long long id) {
  char b[32];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(id));
  return b;
}

// The process's mode is read by the control thread from its start: a proxy client is one from the
// agent's start on.
const std::initializer_list<std::pair<const char*, const char*>> kProxyClientEnv{
    {"TRV_APP_AGENT_QXCHOST", "10.255.255.1"}, {"TRV_APP_AGENT_PROXYMODE", "1"},
    {"TRV_APP_AGENT_PROXYIP", "127.0.0.1"}, {"TRV_APP_AGENT_PROXYPORT", "1"}};

template <bool kProxyClient>
struct SpanFixture : ::testing::Test {
  qxtest::ScopedEnv env = kProxyClient ? qxtest::ScopedEnv(kProxyClientEnv) : qxtest::ScopedEnv();
  qxtest::TracingAgent agent;
  void SetUp() override {
    qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
    qxCurrentInstance()->QXBackendMonitor.maxIPCount = 64;
    fileCallout("Db.query", 2, 10);
    fileCallout("Http.get", 1, 0);
  }
  void TearDown() override {
    spansOn(false, false, false);
    qxCurrentInstance()->QXSys.enableOTELStandard = 0;
  }
  // A DB callout through "Db.query" with the statement and backend text; its span (and the callout's span id).
  json dbCallout(qxBTHandle h, const char* statement, const char* backend, std::string* spanId = nullptr) {
    qx_ip_db_callout_begin("Db.query", h, statement, nullptr);
    if (spanId) {
      QXPerThreadData_t* s = qxAcquireState(h);
      *spanId = s->callout_span_id;
      qxReleaseState(s);
    }
    char* span = nullptr;
    qx_ip_db_callout_end("Db.query", backend, h, &span);
    return takeSpan(span);
  }
};
using SpanTest = SpanFixture<false>;
using ProxyClientSpanTest = SpanFixture<true>;

// µs since the epoch of a span time "YYYY-MM-DDThh:mm:ss.uuuuuu" (UTC).
long long spanMicros(const std::string& t) {
  struct tm tm {};
  EXPECT_NE(strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << t;
  EXPECT_EQ(t.size(), 26u) << t;
  return static_cast<long long>(timegm(&tm)) * 1000000 + std::stoll(t.substr(20));
}

// Field `i` of a "|" backend text.
std::string fieldOf(const std::string& text, int i) {
  size_t start = 0;
  for (int n = 0; n < i; ++n) start = text.find('|', start) + 1;
  return text.substr(start, text.find('|', start) - start);
}

// The span's duration is its end less its start, in µs.
void expectDurationOfItsTimes(const json& j) {
  long long start = spanMicros(j.at("start_time"));
  long long end = spanMicros(j.at("end_time"));
  EXPECT_LE(start, end);
  EXPECT_EQ(std::stoll(j.at("duration").get<std::string>()), end - start);
}

// The transaction span of the handle's transaction as if it had no BT (named by its URL).
char* spanWithoutBT(qxBTHandle h) {
  QXPerThreadData_t* s = qxAcquireState(h);
  BTObject* bt = s->tlBTObj;
  s->tlBTObj = nullptr;
  char* text = GenerateTransactionSpan(s);
  s->tlBTObj = bt;
  qxReleaseState(s);
  return text;
}

void expectCommonAttributes(const json& a) {
  EXPECT_TRUE(a.contains("net.peer.name"));
  EXPECT_TRUE(a.contains("net.host.name"));
  EXPECT_TRUE(a.contains("service.name"));
  EXPECT_EQ(a.at("thread.id"), std::to_string(qxlb_gettid()));
  EXPECT_TRUE(a.at("thread.name").is_string());
}

TEST_F(SpanTest, TransactionSpanMemberByMember) {
  spansOn(true, false, false);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  QXPerThreadData_t* s = qxAcquireState(h);
  long long fpi = s->flowpathInstance;
  s->fpStartTimeforReset = apr_time_now() - 40LL * 60 * APR_USEC_PER_SEC;  // a 40-minute transaction
  qxReleaseState(s);
  char* span = nullptr;
  qx_bt_end(h, 503, 0, &span);
  json j = takeSpan(span);
  EXPECT_EQ(j.at("name"), "/shop/cart");
  EXPECT_EQ(j.at("trace_id"), "0000000000000000" + hex16(fpi));
  EXPECT_EQ(j.at("span_id"), hex16(fpi));
  EXPECT_EQ(j.at("parent_span_id"), hex16(fpi));
  EXPECT_GE(std::stoll(j.at("duration").get<std::string>()), 2400LL * 1000 * 1000);
  EXPECT_EQ(j.at("span.kind"), "SERVER");
  EXPECT_EQ(j.at("status"), "503");
  EXPECT_EQ(j.at("start_time").get<std::string>().size(), 26u);
  expectDurationOfItsTimes(j);
  const json& a = j.at("attributes");
  expectCommonAttributes(a);
  EXPECT_EQ(a.at("http.status_code"), "503");
  EXPECT_EQ(a.at("http.url"), "/shop/cart");
}

TEST_F(SpanTest, OnlyTheKindsSwitchedOnAreMade) {
  spansOn(true, false, false);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  qx_ip_db_callout_begin("Db.query", h, "select 1", nullptr);
  char* span = reinterpret_cast<char*>(1);
  qx_ip_db_callout_end("Db.query", "orders", h, &span);
  EXPECT_EQ(span, nullptr);
  qx_bt_end(h, 200, 0, nullptr);
}

// Quotes, backslashes and raw control bytes of the URL reach the span escaped, and parse back unchanged.
TEST_F(SpanTest, TransactionWithoutBTIsNamedByItsURL) {
  spansOn(true, false, false);
  for (const char* url : {"/a\"b\\c", "/a\nb", "/a\r\nb", "/a\tb\x01"}) {
    SCOPED_TRACE(testing::PrintToString(url));
    qxBTHandle h = qx_bt_begin(url, nullptr, nullptr, nullptr, nullptr, nullptr);
    char* text = spanWithoutBT(h);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).find_first_of("\n\r\t\x01"), std::string::npos) << text;
    json j = takeSpan(text);
    EXPECT_EQ(j.at("name"), url);
    EXPECT_EQ(j.at("attributes").at("http.url"), url);
    qx_bt_end(h, 200, 0, nullptr);
  }
}

TEST_F(SpanTest, HttpCalloutSpanMemberByMember) {
  spansOn(false, false, true);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  const struct {
    const char* backend;
    const char* name;
    const char* host;
    const char* port;
  } kRows[] = {// The fields come from the backend text as escaped for backend names.
               {"http|cart|8080|/p?q=\"1\"\n", "/p?q=&#034;1&#034;&#010;", "cart", "8080"},
               {"cart-host", "cart-host", "cart-host", ""}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.backend);
    qx_ip_http_callout_begin("Http.get", h, "http://x/p");
    QXPerThreadData_t* s = qxAcquireState(h);
    std::string calloutId = s->callout_span_id;
    std::string trans = s->trans_span_id[0] ? s->trans_span_id : "";
    qxReleaseState(s);
    char* span = nullptr;
    qx_ip_http_callout_end("Http.get", row.backend, h, &span);
    json j = takeSpan(span);
    s = qxAcquireState(h);
    EXPECT_EQ(j.at("trace_id"), std::string(s->OTL_traceID));
    EXPECT_EQ(j.at("parent_span_id"), std::string(s->trans_span_id));
    qxReleaseState(s);
    EXPECT_EQ(j.at("name"), row.name);
    EXPECT_EQ(j.at("span_id"), calloutId);
    EXPECT_EQ(j.at("span.kind"), "CLIENT");
    EXPECT_EQ(j.at("status"), "200");
    const json& a = j.at("attributes");
    expectCommonAttributes(a);
    EXPECT_EQ(a.at("net.sock.peer.name"), row.host);
    EXPECT_EQ(a.at("net.sock.peer.port"), row.port);
    EXPECT_EQ(a.at("http.url"), row.host == row.name ? "" : row.name);
    expectDurationOfItsTimes(j);
  }
  qx_bt_end(h, 200, 0, nullptr);
}

TEST_F(SpanTest, DbCalloutNamesAndStatementKey) {
  spansOn(false, true, false);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  const struct {
    const char* statement;
    const char* backend;
    const char* name;
    const char* key;
    const char* shown;  // the statement as the span shows it
    const char* dbName;
    const char* port;
  } kRows[] = {
      {"INSERT INTO t SELECT * FROM u", "jdbc|h|5432|u|postgres|shop", "SELECT", "db.statement",
       "INSERT INTO t SELECT * FROM u", "shop", "5432"},
      {"select 1", "jdbc|h|5432|u|postgres|shop", "shop", "db.statement", "select 1", "shop", "5432"},
      {"UPDATE t SET a=1", "jdbc|h|5432|u|postgres|shop", "UPDATE", "db.statement", "UPDATE t SET a=1", "shop",
       "5432"},
      {"find({\"a\":\"b\\\\c\"})\nlimit", "m|h|27017|u|mongodb|orders", "orders", "db.operation",
       "find({\"a\":\"b\\\\c\"}) limit", "orders", "27017"},
      {"DELETE x", "m|h|27017|u|MongoDB|orders", "DELETE", "db.statement", "DELETE x", "orders", "27017"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.statement);
    std::string spanId;
    json j = dbCallout(h, row.statement, row.backend, &spanId);
    EXPECT_EQ(j.at("name"), row.name);
    QXPerThreadData_t* s = qxAcquireState(h);
    EXPECT_EQ(j.at("trace_id"), std::string(s->OTL_traceID));
    EXPECT_EQ(j.at("parent_span_id"), std::string(s->trans_span_id));
    qxReleaseState(s);
    EXPECT_EQ(spanId.size(), 16u);
    EXPECT_EQ(j.at("span_id"), spanId);
    EXPECT_EQ(j.at("span.kind"), "CLIENT");
    EXPECT_EQ(j.at("status"), "200");
    expectDurationOfItsTimes(j);
    EXPECT_EQ(j.size(), 10u) << j.dump();
    const json& a = j.at("attributes");
    expectCommonAttributes(a);
    EXPECT_EQ(a.at("db.name"), row.dbName);
    EXPECT_EQ(a.at("net.peer.port"), row.port);
    EXPECT_EQ(a.at(row.key), row.shown);
    EXPECT_EQ(a.at("db.system"), fieldOf(row.backend, 4));
    EXPECT_EQ(a.size(), 9u);
  }
  qx_bt_end(h, 200, 0, nullptr);
}

// Host texts are bytes: what is not UTF-8 becomes U+FFFD, byte by byte, so that a span always parses.
TEST_F(SpanTest, BytesThatAreNoUtf8AreReplaced) {
  spansOn(true, false, false);
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const std::pair<std::string, std::string> kRows[] = {
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // kept
      {"\xff\xae\xae", r + r + r},            // no lead byte at all
      {"\xf5\x80\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xc0\xaf", r + r},                    // overlong
      {"\xe0\x80\x80", r + r + r},           // overlong
      {"\xed\xa0\x80", r + r + r},           // a surrogate
      {"\xe2\x82", r + r},                    // cut short
  };
  for (const auto& [bytes, shown] : kRows) {
    const std::string url = "/a" + bytes + "b";
    qxBTHandle h = qx_bt_begin(url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    char* text = spanWithoutBT(h);
    ASSERT_NE(text, nullptr);
    json j = json::parse(text, nullptr, false);
    sdk_free_memory(text);
    ASSERT_FALSE(j.is_discarded()) << testing::PrintToString(bytes);
    EXPECT_EQ(j.at("attributes").at("http.url"), "/a" + shown + "b") << testing::PrintToString(bytes);
    qx_bt_end(h, 200, 0, nullptr);
  }
}

TEST_F(SpanTest, LongStatementsGrowTheTextAndStillParse) {
  spansOn(false, true, false);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string statement = "SELECT \"" + std::string(2000, '\\') + "\"";
  json j = dbCallout(h, statement.c_str(), "jdbc|h|5432|u|postgres|shop");
  EXPECT_EQ(j.at("attributes").at("db.statement"), statement);
  qx_bt_end(h, 200, 0, nullptr);
}

TEST_F(SpanTest, TwoThreadsCallingOutThroughOneMethodKeepTheirValues) {
  spansOn(false, true, false);
  std::barrier sync(2);
  auto run = [&](const std::string& table, json* out) {
    qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
    std::string statement = "SELECT * FROM " + table;
    qx_ip_db_callout_begin("Db.query", h, statement.c_str(), nullptr);
    sync.arrive_and_wait();  // both callouts are open at once
    char* span = nullptr;
    std::string backend = "jdbc|h|5432|u|postgres|" + table;
    qx_ip_db_callout_end("Db.query", backend.c_str(), h, &span);
    *out = takeSpan(span);
    qx_bt_end(h, 200, 0, nullptr);
  };
  json a, b;
  std::thread one(run, "alpha", &a), two(run, "beta", &b);
  one.join();
  two.join();
  EXPECT_EQ(a.at("attributes").at("db.statement"), "SELECT * FROM alpha");
  EXPECT_EQ(a.at("attributes").at("db.name"), "alpha");
  EXPECT_EQ(b.at("attributes").at("db.statement"), "SELECT * FROM beta");
  EXPECT_EQ(b.at("attributes").at("db.name"), "beta");
  EXPECT_NE(a.at("span_id"), b.at("span_id"));
}

// A proxy client sends its hooks to the local proxy, which traces the calls; the host still gets the
// callout spans back, their fields from the backend text as the host gave it.
TEST_F(ProxyClientSpanTest, CalloutsGiveTheHostTheirSpans) {
  ASSERT_EQ(qxCurrentInstance()->QXSys.proxyMode, 1);
  spansOn(false, true, true);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  auto calloutId = [&] {
    QXPerThreadData_t* s = qxAcquireState(h);
    std::string id = s->callout_span_id;
    qxReleaseState(s);
    return id;
  };

  qx_ip_http_callout_begin("Http.get", h, "http://x/p");
  const std::string httpId = calloutId();
  EXPECT_FALSE(httpId.empty());
  char* span = nullptr;
  qx_ip_http_callout_end("Http.get", "http|cart|8080|/p?q=\"1\"", h, &span);
  json j = takeSpan(span);
  EXPECT_EQ(j.at("name"), "/p?q=\"1\"");
  EXPECT_EQ(j.at("span_id"), httpId);
  EXPECT_EQ(j.at("span.kind"), "CLIENT");
  expectCommonAttributes(j.at("attributes"));
  EXPECT_EQ(j.at("attributes").at("net.sock.peer.name"), "cart");
  EXPECT_EQ(j.at("attributes").at("net.sock.peer.port"), "8080");

  qx_ip_db_callout_begin("Db.query", h, "SELECT a\nFROM t", nullptr);
  const std::string dbId = calloutId();
  EXPECT_NE(dbId, httpId);
  span = nullptr;
  qx_ip_db_callout_end("Db.query", "jdbc|h|5432|u|postgres|shop", h, &span);
  j = takeSpan(span);
  EXPECT_EQ(j.at("name"), "SELECT");
  EXPECT_EQ(j.at("span_id"), dbId);
  EXPECT_EQ(j.at("attributes").at("db.statement"), "SELECT a FROM t");
  EXPECT_EQ(j.at("attributes").at("db.name"), "shop");
  EXPECT_EQ(j.at("attributes").at("db.system"), "postgres");

  // A method the table does not know is no callout here: no span.
  qx_ip_http_callout_begin("Unknown.get", h, "http://x/q");
  span = nullptr;
  qx_ip_http_callout_end("Unknown.get", "http|cart|8080|/q", h, &span);
  EXPECT_EQ(span, nullptr);
  // With callout spans off, nothing either.
  spansOn(false, false, false);
  qx_ip_http_callout_begin("Http.get", h, "http://x/p");
  qx_ip_http_callout_end("Http.get", "http|cart|8080|/p", h, &span);
  EXPECT_EQ(span, nullptr);
  qx_bt_end(h, 200, 0, nullptr);
}

TEST(SpanTime, MicrosecondsAreSixDigits) {
  char text[50];
  apr_time_t noon = apr_time_from_sec(1700049600) + 12345;  // 2023-11-15 12:00:00 UTC
  spanDateTimeFormat(text, noon);
  EXPECT_STREQ(text, "2023-11-15T12:00:00.012345");
}

}  // namespace
