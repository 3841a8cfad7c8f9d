#include "http/QXHttpHeaderDictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "QXInstance.h"
#include "http/QXHttpCapture.h"
#include "http/QXHttpReqRespCaptureSettings.h"
#include "qxcore.h"
#include "support/data_records.h"
#include "support/tracing_fixture.h"

namespace {

struct DictionaryTest : ::testing::Test {
  qxtest::TracingAgent agent;
  qxtest::DataRecordCapture records;

  void SetUp() override {
    QXHttpInit();
    app().QXBCISetting.data_thread_running = 1;
    setHttpReqRespCaptureSettings("3%20ALL", "captureHTTPReqFullFp", 0);
  }
  void TearDown() override { app().QXBCISetting.data_thread_running = 0; }
  static QXProxyInstance_t& app() { return *qxCurrentInstance(); }

  // The id of `text`, adding it; 0 when it gets none.
  static int add(const std::string& text) {
    QXHeaderId got;
    return searchAndUpdatehttpHashMapNode(text, true, &got) ? got.id : 0;
  }
  static QXHeaderId find(const std::string& text) {
    QXHeaderId got;
    got.id = searchAndUpdatehttpHashMapNode(text, false, &got) ? got.id : 0;
    return got;
  }
  std::vector<std::string> announced() const { return records.recordsOf(6); }
};

TEST_F(DictionaryTest, IdsStartAtOneContinueAfterEmptyingAndKeepLetterCase) {
  EXPECT_EQ(add("Content-Type"), 1);
  EXPECT_EQ(add("content-type"), 2);
  EXPECT_EQ(add("Content-Type"), 1);  // seen again: no new id, no new record
  EXPECT_EQ(find("X-Absent").id, 0);  // a lookup without adding uses no id
  EXPECT_EQ(announced(), (std::vector<std::string>{"6,Content-Type,1\n", "6,content-type,2\n"}));
  free_HttpHashMapNode();
  EXPECT_EQ(find("Content-Type").id, 0);
  EXPECT_EQ(add("Content-Type"), 3);
  // Without a running data thread the id is given all the same, unannounced.
  app().QXBCISetting.data_thread_running = 0;
  EXPECT_EQ(add("Accept"), 4);
  EXPECT_EQ(announced().size(), 3u);
}

TEST(HttpHeaderDictionary, ExistsOnlyOnceALevelIsSet) {
  qxtest::TracingAgent agent;
  QXHttpInit();
  QXHeaderId got;
  EXPECT_FALSE(searchAndUpdatehttpHashMapNode("Host", true, &got));
  setHttpReqRespCaptureSettings("0", "captureHTTPRespFullFp", 0);
  EXPECT_FALSE(httpDictionaryExists());
  setHttpReqRespCaptureSettings("1", "captureHTTPRespFullFp", 0);
  EXPECT_TRUE(searchAndUpdatehttpHashMapNode("Host", true, &got));
  EXPECT_EQ(got.id, 1);
}

TEST_F(DictionaryTest, EightThreadsSeeingANewNameAtOnceGiveOneRecord) {
  std::atomic<int> ready{0};
  std::vector<int> ids(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      qxThreadInstanceSlot() = &app();
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      ids[t] = add("X-Request-Id");
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(announced(), std::vector<std::string>{"6,X-Request-Id,1\n"});
  for (int id : ids) EXPECT_EQ(id, 1);
}

// A text whose record 6 would not end with its newline gets no id; a full run drops new texts,
// counts them and stays bounded.
TEST_F(DictionaryTest, LongTextsAndAFullRunGetNoId) {
  EXPECT_EQ(add(std::string(1100, 'h')), 0);
  const std::string fits(1023 - std::string("6,,1\n").size(), 'f');
  EXPECT_EQ(add(fits), 1);
  for (int i = 1; i < QX_HTTP_DICTIONARY_MAX_ENTRIES; ++i) ASSERT_GT(add("H" + std::to_string(i)), 0) << i;
  EXPECT_EQ(add("One-Too-Many"), 0);
  EXPECT_EQ(add("Two-Too-Many"), 0);
  EXPECT_EQ(add("H7"), 8);  // known texts still resolve
  EXPECT_EQ(qxHttpDictionaryDrops(), 2);
  EXPECT_EQ(qxHttpDictionarySize(), QX_HTTP_DICTIONARY_MAX_ENTRIES);
  EXPECT_EQ(announced().size(), static_cast<size_t>(QX_HTTP_DICTIONARY_MAX_ENTRIES));
  for (const std::string& r : announced()) ASSERT_EQ(r.back(), '\n');
  free_HttpHashMapNode();  // a new run starts with room again
  EXPECT_GT(add("One-Too-Many"), 0);
  EXPECT_EQ(qxHttpDictionaryDrops(), 0);
}

// A thread keeps copies of at most QX_HTTP_THREAD_COPIES_MAX short texts, whatever it looks up; texts past the
// bound and long ones resolve all the same.
TEST_F(DictionaryTest, EachThreadKeepsABoundedNumberOfCopies) {
  const std::string longText(QX_HTTP_THREAD_COPY_TEXT_MAX + 1, 'l');
  const int longId = add(longText);
  ASSERT_GT(longId, 0);
  EXPECT_EQ(qxHeaderCopiesOfThisThread(), 0);
  std::vector<int> ids;
  for (int i = 0; i < 3 * QX_HTTP_THREAD_COPIES_MAX; ++i) {
    ids.push_back(add("X-" + std::to_string(i)));
    ASSERT_LE(qxHeaderCopiesOfThisThread(), QX_HTTP_THREAD_COPIES_MAX) << i;
  }
  EXPECT_GT(qxHeaderCopiesOfThisThread(), 0);
  for (int i = 0; i < 3 * QX_HTTP_THREAD_COPIES_MAX; ++i) ASSERT_EQ(add("X-" + std::to_string(i)), ids[i]) << i;
  EXPECT_EQ(add(longText), longId);
  EXPECT_EQ(announced().size(), 1u + 3 * QX_HTTP_THREAD_COPIES_MAX) << "seen again: no new record";
}

TEST_F(DictionaryTest, ValueAsIdListMarksKeepBlanksAndOnlyAdd) {
  EXPECT_EQ(add("X-Tenant"), 1);
  sethdrListForValueAsId(",X-Tenant,, X-Id,", "hdrListForValueAsId", 0);
  EXPECT_TRUE(find("X-Tenant").valueAsId);
  EXPECT_TRUE(find(" X-Id").valueAsId);  // added with its blank, announced
  EXPECT_EQ(find("X-Id").id, 0);
  EXPECT_EQ(announced().back(), "6, X-Id,2\n");
  sethdrListForValueAsId("X-Other", "hdrListForValueAsId", 0);
  EXPECT_TRUE(find("X-Tenant").valueAsId);
  EXPECT_TRUE(find("X-Other").valueAsId);
}

TEST_F(DictionaryTest, ValueAsIdListWaitsForALevelAndTheNextFileLoad) {
  setHttpReqRespCaptureSettings("0", "captureHTTPReqFullFp", 0);
  sethdrListForValueAsId("X-Id,X-Tenant", "hdrListForValueAsId", 0);
  EXPECT_EQ(find("X-Id").id, 0);
  setHttpHashMapNode("Host|Req|\n");
  EXPECT_EQ(find("X-Id").id, 0);  // both levels are 0
  setHttpReqRespCaptureSettings("1", "captureHTTPRespFullFp", 0);
  setHttpHashMapNode("X-Id|Req|\nX-Tenant|Rep|\n");
  EXPECT_TRUE(find("X-Id").valueAsId);
  EXPECT_TRUE(find("X-Tenant").valueAsId);
}

TEST_F(DictionaryTest, HeaderListFileLines) {
  setHttpHashMapNode(("# comment\n\nHost|Req|\nServer|Rep\n\r\n|Rep|\nX-Long|Req|" + std::string(2000, 'x') + "\n").c_str());
  EXPECT_EQ(find("Host").id, 1);
  EXPECT_EQ(find("X-Long").id, 2);  // the rest of a long line is skipped, not read as a line
  EXPECT_EQ(find("Server").id, 0);
  EXPECT_EQ(qxHttpDictionarySize(), 2);
  char dir[8];
  ASSERT_TRUE(httpHeaderDirection("Host", dir, sizeof dir));
  EXPECT_STREQ(dir, "Req");
  // Loaded while the data thread runs: announced.
  EXPECT_EQ(announced(), (std::vector<std::string>{"6,Host,1\n", "6,X-Long,2\n"}));
  EXPECT_NE(agent.agent.traceText().find("is not 'name|direction|': skipped"), std::string::npos);
  // A reload gives every listed header a new id; captures use the new one.
  setHttpHashMapNode("Host|Req|\nX-Long|Req|\n");
  EXPECT_EQ(find("Host").id, 3);
  EXPECT_EQ(find("X-Long").id, 4);
  EXPECT_EQ(add("Host"), 3);
}

TEST_F(DictionaryTest, ValueIdsAheadOfTheCapture) {
  sethdrListForValueAsId("a", "hdrListForValueAsId", 0);  // a: 1, then 2 from the file
  setHttpHashMapNode("a|Req|\nc|Other|\n");
  sethdrListForValueAsId("c", "hdrListForValueAsId", 0);
  qxBTHandle h = qx_bt_begin("/shop", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  records.clear();
  std::string buffer = "a=1&b=2&nodelim&c=3&a=x,y";
  parseBufferAndGenerateHttpHeaderValueid(h, buffer.data());
  EXPECT_EQ(announced(), (std::vector<std::string>{"6,1,4\n", "6,x%2Cy,5\n"}));
  buffer = "a=1";
  parseBufferAndGenerateHttpHeaderValueid(h, buffer.data());
  parseBufferAndGenerateHttpHeaderValueid(nullptr, buffer.data());
  EXPECT_EQ(announced().size(), 2u);
  qx_bt_end(h, 200, 0, nullptr);
}

// The ids given ahead of the capture are the capture's: a credential's value is "****" unless mode 1
// names the header.
TEST_F(DictionaryTest, ValueIdsAheadOfTheCaptureMaskSecretsAsTheCaptureDoes) {
  setHttpReqRespCaptureSettings("2%20ALL", "captureHTTPRespFullFp", 0);
  setHttpHashMapNode("Cookie|Req|\nAuthorization|Req|\nSet-Cookie|Rep|\n");
  sethdrListForValueAsId("Cookie,Authorization,Set-Cookie", "hdrListForValueAsId", 0);
  qxBTHandle h = qx_bt_begin("/shop", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  struct Row {
    const char* request;  // the request block's keyword value
    const char* buffer;
    std::vector<std::string> announced;
  };
  const Row rows[] = {
      {"3%20ALL", "Cookie=sid-1&Set-Cookie=sid-2", {"6,****,4\n"}},
      {"3%20Host", "Authorization=Basic-x", {}},  // "****" has its id already
      {"3%20Authorization", "Authorization=Basic-x&Cookie=sid-3", {"6,Basic-x,5\n"}},
  };
  for (const Row& row : rows) {
    setHttpReqRespCaptureSettings(row.request, "captureHTTPReqFullFp", 0);
    records.clear();
    std::string buffer = row.buffer;
    parseBufferAndGenerateHttpHeaderValueid(h, buffer.data());
    EXPECT_EQ(announced(), row.announced) << row.buffer;
  }
  EXPECT_EQ(find("sid-1").id, 0);
  EXPECT_EQ(find("sid-3").id, 0);
  qx_bt_end(h, 200, 0, nullptr);
}

// Names with a line break or a comma get no id and no record 6; the first refusal is logged.
TEST_F(DictionaryTest, TextsThatWouldBreakRecordSixGetNoId) {
  for (const char* text : {"X\n6,Forged,9", "X\r", "a,b"}) EXPECT_EQ(add(text), 0) << text;
  setHttpHashMapNode("Bad,Name|Req|\nGood|Req|\n");
  EXPECT_EQ(find("Good").id, 1);
  EXPECT_EQ(announced(), std::vector<std::string>{"6,Good,1\n"});
  const std::string trace = agent.agent.traceText();
  const size_t first = trace.find("holds a line break or a comma");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(trace.find("holds a line break or a comma", first + 1), std::string::npos);
}

// What the list file and the value-as-id list gave while no data connection ran is announced, in id
// order, once one runs.
TEST_F(DictionaryTest, EntriesGivenWithoutADataConnectionAreAnnouncedWhenOneRuns) {
  app().QXBCISetting.data_thread_running = 0;
  setHttpHashMapNode("X-Tier|Req|\nHost|Req|\n");
  sethdrListForValueAsId("X-Tenant", "hdrListForValueAsId", 0);
  qxAnnounceHeaderEntries();
  EXPECT_TRUE(announced().empty());
  app().QXBCISetting.data_thread_running = 1;
  qxAnnounceHeaderEntries();
  EXPECT_EQ(announced(), (std::vector<std::string>{"6,X-Tier,1\n", "6,Host,2\n", "6,X-Tenant,3\n"}));
}

// The value-as-id list may come before or after the file: either way the file's names are marked,
// and a file load without a list marks nothing.
TEST_F(DictionaryTest, ValueAsIdMarksWhetherTheListOrTheFileComesFirst) {
  setHttpHashMapNode("X-Plain|Req|\n");
  EXPECT_FALSE(find("X-Plain").valueAsId);
  sethdrListForValueAsId("X-Early", "hdrListForValueAsId", 0);
  setHttpHashMapNode("X-Early|Req|\nX-Late|Req|\n");
  EXPECT_TRUE(find("X-Early").valueAsId);
  EXPECT_FALSE(find("X-Late").valueAsId);
  sethdrListForValueAsId("X-Late", "hdrListForValueAsId", 0);
  EXPECT_TRUE(find("X-Late").valueAsId);
}

}  // namespace
