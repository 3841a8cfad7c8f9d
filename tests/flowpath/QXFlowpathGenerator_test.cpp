#include "flowpath/QXFlowpathGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "QXMethodManager.h"
#include "QXSys.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxlb_cpu_clock.h"
#include "qxlb_mem_pool.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxlb_utiles.h"
#include "support/tracing_fixture.h"

namespace {

using qxtest::advanceClock;
using qxtest::pendingRecords;
using qxtest::TracingAgent;

// The id of the first flowpath of a test: 5,000,123 ms after the epoch base, sequence number 1.
const std::string kId = "4611686019707419393";

std::vector<std::string> lines(std::initializer_list<std::string> l) { return l; }

// One traced request: begin, a method 5 ms in that lasts 7 ms, end `endAfter` ms after the exit.
void runRequest(const char* fpinstance, long long endAfter = 8) {
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, fpinstance);
  ASSERT_NE(h, nullptr);
  advanceClock(5);
  qx_method_entry(h, "checkout");
  advanceClock(7);
  qx_method_exit(h, "checkout", nullptr);
  advanceClock(endAfter);
  EXPECT_EQ(qx_bt_end(h, 0, 0, nullptr), 0);
}

QXPerThreadData_t* stateOf(qxBTHandle h) {
  QXPerThreadData_t* s = qxAcquireState(h);
  qxReleaseState(s);
  return s;
}

}  // namespace

// ---- Flowpath instance ids ----

struct IdCase {
  const char* name;
  long long initial, tsMask, seqDigits, seqMask;
  long long t;  // ms after the epoch base
  uint32_t seqBefore;
  unsigned long long expected;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class FlowpathIds : public testing::TestWithParam<IdCase> {};

TEST_P(FlowpathIds, Layout) {
  const IdCase& c = GetParam();
  qxtest::StartedAgent agent("cppAgent");
  QXSys_t& s = qxCurrentInstance()->QXSys;
  s.flowPathInstanceInitialID = c.initial;
  s.timeStampMask = c.tsMask;
  s.seqNoDigits = c.seqDigits;
  s.seqNumMask = c.seqMask;
  s.rSeq = c.seqBefore;
  qxCurrentInstance()->server.trvEpochDiffTime = qxtest::kTraceEpochMs;
  qxFixedClockMs = qxtest::kTraceEpochMs + c.t;
  EXPECT_EQ(static_cast<unsigned long long>(generate_flowpath_instance()), c.expected);
  qxFixedClockMs = 0;
}

constexpr long long kBase = 0x4000000000000000LL;

INSTANTIATE_TEST_SUITE_P(
    Table, FlowpathIds,
    testing::Values(
        IdCase{"FirstIdUsesSequenceOne", kBase, 0x3fffffffffLL, 8, 0xff, 1000, 0, 0x4000000000000000ULL + (1000 << 8) + 1},
        IdCase{"SecondIdUsesSequenceTwo", kBase, 0x3fffffffffLL, 8, 0xff, 1000, 1, 0x4000000000000000ULL + (1000 << 8) + 2},
        IdCase{"Id257EqualsTheFirstOfItsMillisecond", kBase, 0x3fffffffffLL, 8, 0xff, 1000, 256,
               0x4000000000000000ULL + (1000 << 8) + 1},
        IdCase{"OnlyTheLowSixBitsOfTheShiftCount", kBase, 0x3fffffffffLL, 72, 0xff, 1000, 0,
               0x4000000000000000ULL + (1000 << 8) + 1},
        IdCase{"TimeBeforeTheEpochBaseIsMaskedToo", kBase, 0x3fffffffffLL, 8, 0xff, -5, 0, 4611756387171564289ULL},
        IdCase{"ProcessIndexInTheBase", kBase + (3LL << 46), 0x3fffffffffLL, 8, 0xff, 1000, 0,
               0x4000000000000000ULL + (3ULL << 46) + (1000 << 8) + 1},
        IdCase{"SequenceWraps", kBase, 0x3fffffffffLL, 8, 0xff, 1000, 0xFFFFFFFFu, 0x4000000000000000ULL + (1000 << 8)},
        IdCase{"OtherMasks", kBase, 0xFFFF, 12, 0xFFF, 0x12345, 0x1233, 0x4000000000000000ULL + (0x2345ULL << 12) + 0x234}),
    [](const testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

TEST(FlowpathMasks, KeywordValues) {
  qxtest::StartedAgent agent("cppAgent");
  struct Case {
    const char* value;
    long long tsMask, digits, seqMask;
  } cases[] = {
      {"0%203fffffffff%208%20ff", 0x3fffffffffLL, 8, 0xff},
      {"a%20FFFF%2012%20FFF", 0xFFFF, 12, 0xFFF},
      {"x%200x1F%204%200xff", 0x1F, 4, 0xff},
      {"1%20zz%208%20ff", 0, 8, 0xff},
      {"1%202%203", 0, 8, 0xff},  // three fields: the masks stay as they were
  };
  QXSys_t& s = qxCurrentInstance()->QXSys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string value = c.value;
    parse_flowpath_mask(value.data());
    EXPECT_EQ(s.timeStampMask, c.tsMask);
    EXPECT_EQ(s.seqNoDigits, c.digits);
    EXPECT_EQ(s.seqNumMask, c.seqMask);
  }
}

TEST(FlowpathMasks, TokenizerKeepsTheRestInTheLastField) {
  qxtest::StartedAgent agent("cppAgent");
  qxCurrentInstance()->QXSys.fpTraceLevel = 2;
  char text[] = "1%202%203%204%205%206%207%208";
  char* fields[7] = {};
  EXPECT_EQ(tokenize_flowpathmasks(text, fields, "%20", 6), 6);
  EXPECT_STREQ(fields[0], "1");
  EXPECT_STREQ(fields[5], "6");
  EXPECT_STREQ(fields[6], "7%208");
  EXPECT_NE(agent.traceText().find("Total fields are more than max fields (6), remaining fields are ignored"),
            std::string::npos);
  char one[] = "abc";
  EXPECT_EQ(tokenize_flowpathmasks(one, fields, "%20", 6), 0);
  EXPECT_STREQ(fields[0], "abc");
}

TEST(FlowpathIds, RandomByte) {
  qxtest::StartedAgent agent("cppAgent");
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    int v = randomNum();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 255);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 100u);
}

// ---- Records 2, 3 and 4 of one traced request ----

struct RecordCase {
  const char* name;
  const char* fpinstance;
  int samplingPct;
  int maxChars;
  long long endAfter;
  int tags;
  std::vector<std::string> expected;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class FlowpathRecords : public testing::TestWithParam<RecordCase> {};

TEST_P(FlowpathRecords, ExactText) {
  const RecordCase& c = GetParam();
  TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.bciInstrSessionPct = c.samplingPct;
  app->QXSys.enableTagsSupport = c.tags;
  setMaxCharactersInSeqBlob(c.maxChars);
  runRequest(c.fpinstance, c.endAfter);
  EXPECT_EQ(pendingRecords({2, 3, 4}), c.expected);
}

const std::string kHeader = "2," + kId + ",5000,1,1.1,2,/shop/cart,," + kId + ",0,0,,0,0,,,\n";
const std::string kBlob = "1:0_0_0__2:0_0_5__2:0_1_7_0___1:0_1_20_0___";

INSTANTIATE_TEST_SUITE_P(
    Table, FlowpathRecords,
    testing::Values(
        RecordCase{"Plain", nullptr, 100, 13312, 8, 1,
                   lines({kHeader, "4," + kId + ",200,10,0,20,2,0,,0,-1," + kBlob + "\n"})},
        RecordCase{"PlainWithoutTags", nullptr, 100, 13312, 8, 0,
                   lines({kHeader, "4," + kId + ",200,10,0,20,2,0,,0," + kBlob + "\n"})},
        RecordCase{"Chained", "4611686000000000001_4611686000000000002_7.3_NA_123_NA_TierA_SrvA_InstA", 100, 13312, 8,
                   1,
                   lines({"2," + kId + ":4611686000000000001:4611686000000000002,5000,1,7.3.1,2,/shop/cart,," + kId +
                              ",0,0,,0,0,,,\n",
                          "4," + kId + ",200,10,0,20,2,0,,0,-1," + kBlob + "\n"})},
        RecordCase{"ChainedAndForcedWhileNotSampled",
                   "4611686000000000001F_4611686000000000002F_7.3_NA_123_NA_TierA_SrvA_InstA", 0, 13312, 8, 1,
                   lines({"2," + kId + "F:4611686000000000001F:4611686000000000002F,5000,1,7.3.1,2,/shop/cart,," + kId +
                              ",0,0,,0,0,,,\n",
                          "4," + kId + "F,200,10,0,20,2,0,,0,-1," + kBlob + "\n"})},
        RecordCase{"AnFInATierNameDoesNotForce", "4611686000000000001_4611686000000000002_7.3_NA_123_NA_tierf_SrvA_InstA",
                   0, 13312, 8, 1, lines({})},
        RecordCase{"ForcedById", "12345F", 0, 13312, 8, 1,
                   lines({"2,12345F,5000,1,1.1,2,/shop/cart,,12345,0,0,,0,0,,,\n",
                          "4,12345F,200,10,0,20,2,0,,0,-1," + kBlob + "\n"})},
        RecordCase{"UncapturedNormalSendsNothing", nullptr, 0, 13312, 8, 1, lines({})},
        RecordCase{"UncapturedSlowIsSent", nullptr, 0, 13312, 3488, 1,
                   lines({kHeader, "4," + kId + ",200,11,0,3500,2,0,,0,-1,1:0_0_0__1:0_1_3500_0___\n"})},
        RecordCase{"UncapturedAfterAFlushIsMarkedMinus99", nullptr, 0, 5, 8, 1,
                   lines({kHeader, "3," + kId + ",1:0_0_0__\n", "3," + kId + ",1:0_1_20_0___\n",
                          "4," + kId + ",-99,10,0,20,2,0,,0,-1,\n"})},
        RecordCase{"BlobLimitWritesRecord3AndGoesOn", nullptr, 100, 20, 8, 1,
                   lines({kHeader, "3," + kId + ",1:0_0_0__2:0_0_5__2:0_1_7_0___\n",
                          "4," + kId + ",200,10,0,20,2,0,,0,-1,1:0_1_20_0___\n"})}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

TEST(FlowpathRecordsMore, ExcludedAfterAFlushIsSentAsMinus99) {
  TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  setMaxCharactersInSeqBlob(5);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  stateOf(h)->tlIsBTExcluded = 1;
  advanceClock(20);
  qx_bt_end(h, 200, 0, nullptr);
  EXPECT_EQ(pendingRecords({2, 3, 4}), lines({kHeader, "3," + kId + ",1:0_0_0__\n", "4," + kId + ",-99,-99,0,20,2,0,,0,-1,\n"}));
}

TEST(FlowpathRecordsMore, ExcludedWithNothingSentSendsNothing) {
  TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  stateOf(h)->tlIsBTExcluded = 1;
  qx_bt_end(h, 200, 0, nullptr);
  EXPECT_EQ(pendingRecords({2, 3, 4}), lines({}));
}

// Even at the highest trace levels, neither the query string of an excluded request nor the request's
// header text reaches the trace: both may carry credentials.
TEST(FlowpathRecordsMore, QueryStringsAndHeadersStayOutOfTheTrace) {
  TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.fpTraceLevel = 4;
  app->QXSys.controlTraceLevel = 4;
  qxbt_read_rule_file("7|Login|5|0|/login|1|-\n");
  qxBTHandle h = qx_bt_begin("/login?token=QuerySecret|POST", nullptr, nullptr, nullptr,
                             "Authorization=Bearer HeaderSecret&Cookie=CookieSecret", nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(stateOf(h)->tlIsBTExcluded, 1);
  qx_bt_end(h, 200, 0, nullptr);
  const std::string trace = agent.agent.traceText();
  EXPECT_NE(trace.find("will be excluded as per BT rule, httpMethod = POST, url = /login"), std::string::npos);
  EXPECT_NE(trace.find("Method called for url encoding of 53 bytes"), std::string::npos);
  for (const char* secret : {"QuerySecret", "HeaderSecret", "CookieSecret"})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

// The URL, query, method and correlation value are read from the host's texts, which stay as they were.
TEST(FlowpathRecordsMore, HostTextsAreCopiedNeverCut) {
  TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.bciInstrSessionPct = 100;
  app->QXSys.captureCorrelationEnabled = 1;
  qxPublishText(app->QXSys.correlationIdHeader, "X-Corr");
  std::string url = "/a/b?x=1&y=2|GET";
  std::string header = "Host=h&X-Corr=abc123&Accept=*";
  std::string urlCopy = url, headerCopy = header;
  qxBTHandle h = qx_bt_begin(url.c_str(), nullptr, nullptr, nullptr, header.c_str(), nullptr);
  EXPECT_EQ(url, urlCopy);
  EXPECT_EQ(header, headerCopy);
  QXPerThreadData_t* s = stateOf(h);
  EXPECT_STREQ(s->tlURL, "/a/b");
  EXPECT_STREQ(s->tlURLParameters, "x=1&y=2");
  EXPECT_STREQ(s->tlCorrelationIdHeader, "abc123");
  qx_bt_end(h, 200, 0, nullptr);
  std::vector<std::string> r = pendingRecords({2});
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0], "2," + kId + ",5000,1,1.1,2,/a/b?x=1&y=2,abc123," + kId + ",0,0,,0,0,,,\n");
}

// The data stream is read line by line: a line break in the host's URL or in the calling tier's
// position must not end record 2 early and hand the collector the rest as a record of its own, and
// a comma in them must not shift the fields behind them. A position that is not digits and dots is refused
// whole: the path starts at the own thread.
struct LineBreakCase {
  const char* name;
  const char* url;
  const char* fpinstance;
  std::string record2;
};

void PrintTo(const LineBreakCase& c, std::ostream* os) { *os << c.name; }

class LineBreaksInHostTexts : public testing::TestWithParam<LineBreakCase> {};

TEST_P(LineBreaksInHostTexts, StayInsideRecord2) {
  const LineBreakCase& c = GetParam();
  TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxBTHandle h = qx_bt_begin(c.url, nullptr, nullptr, nullptr, nullptr, c.fpinstance);
  qx_bt_end(h, 200, 0, nullptr);
  std::vector<std::string> r = pendingRecords({2, 4});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], c.record2);
  EXPECT_EQ(r[1].rfind("4," + kId + ",200,", 0), 0u) << r[1];
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineBreaksInHostTexts,
    testing::Values(LineBreakCase{"InTheURL", "/a\r\nb?x=1,2\n4,1,200|GET", nullptr,
                                  "2," + kId + ",5000,1,1.1,2,/a%D%Ab?x=1%2C2%A4%2C1%2C200,," + kId + ",0,0,,0,0,,,\n"},
                    LineBreakCase{"InTheCallingTiersPosition", "/shop/cart",
                                  "4611686000000000001_4611686000000000002_7.3\n4,1_NA_123_NA_TierA_SrvA_InstA",
                                  "2," + kId + ":4611686000000000001:4611686000000000002,5000,1,1.1,2,/shop/cart,," +
                                      kId + ",0,0,,0,0,,,\n"}),
    [](const testing::TestParamInfo<LineBreakCase>& info) { return std::string(info.param.name); });

// ---- Sessions ----

// The session cookie continues its session: record 2 carries the session's id and the transaction keeps the
// session's capture decision, until the session holds too many transactions or sat idle too long. The
// transactions start 5,000,123 ms after the epoch base.
struct SessionCase {
  const char* name;
  const char* cookie;
  int pct;  // percentage of new sessions captured
  long long idleLimitSecs;
  int countLimit;
  bool continues;
  bool captured;
  int count;  // transactions of the session, this one included
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionCookies : public testing::TestWithParam<SessionCase> {};

TEST_P(SessionCookies, ContinueOrStartASession) {
  const SessionCase& c = GetParam();
  TracingAgent agent;
  QXSys_t& sys = qxCurrentInstance()->QXSys;
  sys.bciInstrSessionPct = c.pct;
  sys.qxSessionIdleTimeOutSecs = c.idleLimitSecs;
  sys.maxFPCountInSession = c.countLimit;
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, c.cookie, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  QXPerThreadData_t* s = stateOf(h);
  EXPECT_EQ(s->tlIsFPCaptured, c.captured ? 1 : 0);
  EXPECT_EQ(s->totalFpcount, c.count);
  const std::string session = c.continues ? "5" : kId;
  EXPECT_EQ(std::to_string(s->qxSessionId), session);
  EXPECT_EQ(s->instrumented, c.captured ? 1 : 0);
  advanceClock(3500);  // slow: sent also when not captured
  qx_bt_end(h, 200, 0, nullptr);
  std::vector<std::string> r = pendingRecords({2});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "2," + kId + ",5000,1,1.1,2,/shop/cart,," + session + ",0,0,,0,0,,,\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionCookies,
    testing::Values(SessionCase{"CapturedSessionGoesOn", "5-7-5000000-1-12-3-4-1-2-3", 0, 0, 0, true, true, 5},
                    SessionCase{"UncapturedSessionStaysUncaptured", "5-7-5000000-0-12-3-4-1-2-3", 100, 0, 0, true,
                                false, 5},
                    SessionCase{"IdleJustBelowTheLimit", "5-7-4940124-1-9-0-1-1-2-3", 0, 60, 0, true, true, 2},
                    SessionCase{"IdleAtTheLimitStartsANewOne", "5-7-4940123-1-9-0-1-1-2-3", 0, 60, 0, false, false,
                                1},
                    SessionCase{"CountAtTheLimitGoesOn", "5-7-5000000-1-9-0-3-1-2-3", 0, 0, 4, true, true, 4},
                    SessionCase{"CountBeyondTheLimitStartsANewOne", "5-7-5000000-1-9-0-4-1-2-3", 100, 0, 4, false,
                                true, 1},
                    SessionCase{"ACookieOfDashesIsNone", "---", 0, 0, 0, false, false, 1}),
    [](const testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

TEST(FlowpathRecordsMore, CorrelationPairAtTheEndYieldsNoValue) {
  TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.captureCorrelationEnabled = 1;
  qxPublishText(app->QXSys.correlationIdHeader, "X-Corr");
  qxBTHandle h = qx_bt_begin("/a", nullptr, nullptr, nullptr, "Host=h&X-Corr=abc", nullptr);
  EXPECT_STREQ(stateOf(h)->tlCorrelationIdHeader, "");
  qx_bt_end(h, 200, 0, nullptr);
}

// A record longer than its buffer is cut there and still ends with its newline; the next record starts a line.
TEST(FlowpathRecordsMore, CutRecordKeepsItsNewline) {
  TracingAgent agent(4, 65536);
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  setMaxCharactersInSeqBlob(20000);  // never flushed: the blob fills up
  qxBTHandle h = qx_bt_begin("/big", nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < 800; ++i) {
    qx_method_entry(h, "m");
    qx_method_exit(h, "m", nullptr);
  }
  EXPECT_EQ(stateOf(h)->sequenceBlobLen, QX_SEQ_BLOB_SIZE);
  qx_bt_end(h, 200, 0, nullptr);
  qx_bt_end(qx_bt_begin("/next", nullptr, nullptr, nullptr, nullptr, nullptr), 200, 0, nullptr);
  std::vector<std::string> r = pendingRecords({2, 3, 4});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].size(), 16383u);
  EXPECT_EQ(r[1].back(), '\n');
  EXPECT_EQ(r[1].rfind("4,", 0), 0u);
  EXPECT_EQ(r[2].rfind("2,", 0), 0u);
  EXPECT_EQ(r[3].rfind("4,", 0), 0u);
}

// Each item written where the blob has `room` bytes left, for every room from none to more than the item
// and for plenty:
// the blob keeps what snprintf would have written there (the item cut before the terminator at the blob's
// end), and its length stops at the blob's size.
struct BlobItemCase {
  const char* name;
  std::function<void(QXPerThreadData_t*)> write;
  std::string text;  // the whole item
};

methodPropProperties* fileCalloutMethod(const char* name, int type) {
  node_t* node = getCurrentMethodTable();
  getMethodHashMapLock();
  methodPropProperties* m = updateMethodHashMap(name, 2, type, node, 1);
  releaseMethodHashMapLock();
  return m;
}

template <class... Args>
std::string printed(const char* format, Args... args) {
  char text[256];
  int n = std::snprintf(text, sizeof text, format, args...);
  return std::string(text, static_cast<size_t>(n));
}

TEST(FlowpathRecordsMore, ItemsCutAtTheEndOfTheBlobAsSnprintfCutsThem) {
  TracingAgent agent;
  setMaxCharactersInSeqBlob(QX_SEQ_BLOB_SIZE + 1);  // never sent: the blob fills up
  qxBTHandle h = qx_bt_begin("/cut", nullptr, nullptr, nullptr, nullptr, nullptr);
  QXPerThreadData_t* s = stateOf(h);
  methodPropProperties* db = fileCalloutMethod("Cut.db", 2);
  methodPropProperties* http = fileCalloutMethod("Cut.http", 1);
  s->seqNum = 98765;
  s->tlSQLObj.sqlId = 42;
  const int dbId = db->methodId, httpId = http->methodId;
  const std::vector<BlobItemCase> cases = {
      {"entry", [](QXPerThreadData_t* t) {
         updateFPSeqBlob(t, 7, 123456789, 0, -1, -1, 0, 140234567890123LL, nullptr, 0);
       }, printed("%d:%lld_%d_%lld__", 7, 140234567890123LL, 0, 123456789LL)},
      {"exit with CPU time", [](QXPerThreadData_t* t) {
         updateFPSeqBlob(t, 7, 5000, 1, -1, 987654321, 0, -1, nullptr, 0);
       }, printed("%d:%lld_%d_%lld_%lld___", 7, -1LL, 1, 5000LL, 987654321LL)},
      {"exit without CPU time", [](QXPerThreadData_t* t) {
         updateFPSeqBlob(t, 2147483647, 0, 3, -1, -1, 0, 9, nullptr, 0);
       }, printed("%d:%lld_%d_%lld____", 2147483647, 9LL, 3, 0LL)},
      {"database callout", [db](QXPerThreadData_t* t) {
         t->tlStatusCode = 200;
         updateFPSeqBlobWithTierCallOutRecord(t, 31, 17, db, 0);
       }, printed("%c%lld:%d:%lld:%d:%lld:%lld::::%d:%s_", 'T', 98765LL, dbId, 17LL, 1, 42LL, 31LL, 200, "")},
      {"failed HTTP callout", [http](QXPerThreadData_t* t) {
         t->tlStatusCode = 503;
         updateFPSeqBlobWithTierCallOutRecord(t, 31, 17, http, 0);
       }, printed("%c%lld:%d:%lld:%d:-:%lld:%d_", 'E', 98765LL, httpId, 17LL, 1, 31LL, 503)},
  };
  for (const BlobItemCase& c : cases) {
    const int whole = static_cast<int>(c.text.size());
    for (int room = 0; room <= whole + 3; ++room) {
      if (room == whole + 3) room = 200;  // room for the longest item of its kind
      SCOPED_TRACE(std::string(c.name) + ", room " + std::to_string(room));
      const int used = QX_SEQ_BLOB_SIZE - room;
      std::memset(s->sequenceBlob, 'x', QX_SEQ_BLOB_SIZE);
      s->sequenceBlobLen = used;
      c.write(s);
      const int kept = std::max(0, std::min(whole, room - 1));
      EXPECT_EQ(s->sequenceBlobLen, std::min(used + whole, QX_SEQ_BLOB_SIZE));
      EXPECT_EQ(std::string(s->sequenceBlob + used, static_cast<size_t>(kept)), c.text.substr(0, static_cast<size_t>(kept)));
      if (room > 0) EXPECT_EQ(s->sequenceBlob[used + kept], '\0');
      if (room > whole + 1) EXPECT_EQ(s->sequenceBlob[used + kept + 1], 'x');
      EXPECT_EQ(s->sequenceBlob[used - 1], 'x');
    }
  }
  s->sequenceBlobLen = 0;
  qx_bt_end(h, 200, 0, nullptr);
}

// ---- What an ended transaction leaves behind ----

struct EndPathCase {
  const char* name;
  int path;  // 0 qx_bt_end, 1 qx_bt_end without a BT, 2 test-stop reclaim
};

void PrintTo(const EndPathCase& c, std::ostream* os) { *os << c.name; }

class FlowpathEndPaths : public testing::TestWithParam<EndPathCase> {};

TEST_P(FlowpathEndPaths, NothingOfTheTransactionStays) {
  TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxBTHandle h = qx_bt_begin("/leak", nullptr, nullptr, nullptr, nullptr,
                             "4611686000000000001_4611686000000000002_7.3_NA_123_NA_T_S_I");
  qx_method_entry(h, "open");
  qx_method_entry(h, "open");
  QXPerThreadData_t* s = stateOf(h);
  ASSERT_EQ(s->sdkAgentHash.count, 3);  // the request itself and the two open entries
  std::snprintf(s->debugModeBuf, sizeof s->debugModeBuf, "%s", "2:1_0_1_0x1");
  s->debugModeLen = 11;
  s->trvSID = 42;
  s->QXPageID = 7;
  s->tierCallOutSeqNum = 9;
  s->excepMessage = strdup("boom");
  std::string fpi = s->flowpathInstanceStr;
  ASSERT_EQ(getTLFromFPInstance(fpi.c_str()), s);
  switch (GetParam().path) {
    case 0:
      EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);
      break;
    case 1:
      s->tlBTObj = nullptr;
      EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);
      break;
    default:
      dumpFpFromBusyList();
      break;
  }
  EXPECT_EQ(s->inUse.load(), 0);
  EXPECT_EQ(getTLFromFPInstance(fpi.c_str()), nullptr);
  EXPECT_EQ(s->sdkAgentHash.count, 0);
  EXPECT_EQ(s->openEntryCount, 0);
  for (int id = 0; id < 8; ++id) EXPECT_EQ(s->methodEntryExitCounter[id], 0);
  EXPECT_EQ(s->debugModeLen, 0);
  EXPECT_STREQ(s->debugModeBuf, "");
  EXPECT_EQ(s->qxSessionId, 0);
  EXPECT_EQ(s->trvSID, 0);
  EXPECT_EQ(s->QXPageID, 0);
  EXPECT_EQ(s->tierCallOutSeqNum, 0);
  EXPECT_EQ(s->prevTierSeq, nullptr);
  EXPECT_EQ(s->excepMessage, nullptr);
  EXPECT_EQ(s->tlStatusCode, 200);
  EXPECT_EQ(s->qTimeInMS, -1);
  EXPECT_EQ(s->hasMapNodePtr, nullptr);
  EXPECT_EQ(qxCurrentInstance()->methodHashMapNode.load()->ref_count.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FlowpathEndPaths,
                         testing::Values(EndPathCase{"End", 0}, EndPathCase{"EndWithoutBT", 1},
                                         EndPathCase{"TestStop", 2}),
                         [](const testing::TestParamInfo<EndPathCase>& info) { return std::string(info.param.name); });

TEST(FlowpathMethods, ExitWithoutEntryAndNestedCallsPairLastInFirstOut) {
  TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxBTHandle h = qx_bt_begin("/nest", nullptr, nullptr, nullptr, nullptr, nullptr);
  qx_method_exit(h, "never", nullptr);  // unknown to the table: nothing
  qx_method_entry(h, "r");
  advanceClock(1);
  qx_method_entry(h, "r");
  advanceClock(2);
  qx_method_exit(h, "r", nullptr);  // the inner call: 2 ms
  advanceClock(3);
  qx_method_exit(h, "r", nullptr);  // the outer call: 6 ms
  qx_method_exit(h, "r", nullptr);  // no open entry left: nothing
  QXPerThreadData_t* s = stateOf(h);
  EXPECT_STREQ(s->sequenceBlob, "1:0_0_0__2:0_0_0__2:0_0_1__2:0_1_2_0___2:0_1_6_0___");
  EXPECT_EQ(s->seqNum, 5);
  qx_bt_end(h, 200, 0, nullptr);
}

TEST(FlowpathMethods, NewMethodsGetIdsAndAreAnnouncedWhileTheDataThreadRuns) {
  TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXBCISetting.data_thread_running = 1;
  qxBTHandle h = qx_bt_begin("/ids", nullptr, nullptr, nullptr, nullptr, nullptr);
  qx_method_entry(h, "a");
  qx_method_entry(h, "b");
  qx_method_entry(h, "a");
  qx_bt_end(h, 200, 0, nullptr);
  // The request's pseudo method, numbered with the table its first request made, is announced first.
  EXPECT_EQ(pendingRecords({5}), lines({"5,Profiler.Torvelan.BeginRequest,1\n", "5,a,2\n", "5,b,3\n"}));
  EXPECT_EQ(app->methodIDGlobal, 4);
}

// The thread CPU clock itself (no fixed value): a method that burns 3 ms of CPU carries them in its exit
// item, the request's own exit item and record 4 carry at least as much, and the records are the
// same text, but for those values, whether the clock reads its event or clock_gettime.
class FlowpathCpuTime : public testing::TestWithParam<bool> {};

TEST_P(FlowpathCpuTime, MethodItemsAndRecord4CarryTheThreadCpuTime) {
  const bool refused = GetParam();
  TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxCurrentInstance()->QXSys.enableCpuTime = 1;  // record 4 carries the request's CPU time
  qxlb_thread_cpu_clock_refuse_events(refused);
  qxFixedThreadCpuNs = 0;
  constexpr long long kBurnNs = 3'000'000;
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  advanceClock(5);
  qx_method_entry(h, "checkout");
  if (refused) EXPECT_FALSE(qxlb_thread_cpu_clock_is_fast());
  for (long long end = qxlb_thread_cpu_ns_system() + kBurnNs; qxlb_thread_cpu_ns_system() < end;) {
  }
  advanceClock(7);
  qx_method_exit(h, "checkout", nullptr);
  advanceClock(8);
  qx_bt_end(h, 0, 0, nullptr);
  qxlb_thread_cpu_clock_refuse_events(false);

  std::vector<std::string> records = pendingRecords({2, 3, 4});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], kHeader);
  std::smatch m;
  const std::regex record4("4," + kId + ",200,10,(\\d+),20,2,0,,0,-1,1:0_0_0__2:0_0_5__2:0_1_7_(\\d+)___1:0_1_20_(\\d+)___\n");
  ASSERT_TRUE(std::regex_match(records[1], m, record4)) << records[1];
  long long request = std::stoll(m[1]), method = std::stoll(m[2]), requestItem = std::stoll(m[3]);
  EXPECT_GE(method, kBurnNs);
  EXPECT_LT(method, kBurnNs + 50'000'000);
  EXPECT_GE(requestItem, method);
  EXPECT_GE(request, method);
  EXPECT_LT(request, requestItem + 50'000'000);  // the request's own read comes before its naming
}

INSTANTIATE_TEST_SUITE_P(Clocks, FlowpathCpuTime, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "EventRefused" : "FastClock");
                         });

TEST(FlowpathMethods, NonServiceLimitStopsItems) {
  TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.bciInstrSessionPct = 100;
  app->QXSys.bciMaxNonServiceMethodsPerFP = 2;
  qxBTHandle h = qx_bt_begin("/limit", nullptr, nullptr, nullptr, nullptr, nullptr);
  // The request's own entry counts as the first.
  qx_method_entry(h, "a");
  qx_method_entry(h, "b");
  qx_method_exit(h, "b", nullptr);
  qx_method_exit(h, "a", nullptr);
  EXPECT_STREQ(stateOf(h)->sequenceBlob, "1:0_0_0__2:0_0_0__2:0_1_0_0___");
  qx_bt_end(h, 200, 0, nullptr);
}
