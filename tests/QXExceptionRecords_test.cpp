// Exception capture: the ids of the five texts, records 32 to 36 and 38 byte for byte, the filter
// list, the sequence-blob marker and what the transaction keeps.
#include "QXExceptionRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QXDataDispatcher.h"
#include "QXExceptionCaptureSettings.h"
#include "QXInstance.h"
#include "QXMethodManager.h"
#include "QXTextIdCopies.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/collector_run.h"
#include "support/data_records.h"
#include "support/tracing_fixture.h"
#include "support/wait_bound.h"

using namespace qxtest;

namespace {

struct Report {
  const char* trace = "at B.m(B.java:12)";
  const char* cls = "A";
  const char* throwingClass = "B";
  const char* message = "x";
  const char* method = "m";
  int line = 12;
  const char* cause = "y";
};

struct ExceptionRecordsTest : ::testing::Test {
  TracingAgent tracing;
  DataRecordCapture capture;
  QXProxyInstance_t* app = qxCurrentInstance();
  int methodId = 0;
  int dotMethodId = 0;  // ".m": a throwing method without a class
  qxBTHandle h = nullptr;

  void SetUp() override {
    // As a start command sets them.
    setdefaultValuesForException();
    exceptionMapInit();
    methodId = fileMethod("B.m");
    dotMethodId = fileMethod(".m");
    h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    capture.clear();
  }
  void TearDown() override {
    if (h) qx_bt_end(h, 200, 0, nullptr);
    setdefaultValuesForException();
    app->QXSys.enableExceptionInSeqBlob = 0;
  }

  int fileMethod(const char* name) {
    getMethodHashMapLock();
    methodPropProperties* m = updateMethodHashMap(name, 0, 0, getCurrentMethodTable(), 0);
    int id = m ? m->methodId : -1;
    releaseMethodHashMapLock();
    return id;
  }

  void report(const Report& r) {
    getstacktracearray(h, r.trace, "B.java", r.cls, r.throwingClass, r.message, r.method, r.line, r.cause);
  }

  // The exception records taken since the last clear, in order.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const std::string& rec : capture.records()) {
      int id = std::atoi(rec.c_str());
      if ((id >= 32 && id <= 36) || id == 38) out.push_back(rec);
    }
    capture.clear();
    return out;
  }

  std::string head38(const char* ids, long long seq = 0, int mid = -1) {
    QXStateHold s(qxAcquireState(h));
    return "38," + std::to_string(s.state->flowpathInstance) + ",5000," + std::to_string(mid < 0 ? methodId : mid) + "," +
           std::to_string(seq) + ",-1,-1," + ids;
  }

  long long seqNum() {
    QXStateHold s(qxAcquireState(h));
    return s.state->seqNum;
  }
  int exceptionCount() {
    QXStateHold s(qxAcquireState(h));
    return s.state->exceptionCount;
  }
};

TEST_F(ExceptionRecordsTest, FirstSightAnnouncesEachTextOnceAndANewRunNumbersAgain) {
  report({});
  std::vector<std::string> expected = {"32,1,A\n", "33,1,B\n", "34,1,m\n", "35,1,x\n", "36,1,y\n",
                                       head38("1,1,1,12,1,1,at B.m(B.java:12)\n")};
  EXPECT_EQ(records(), expected);
  report({});
  EXPECT_EQ(records(), std::vector<std::string>{head38("1,1,1,12,1,1,at B.m(B.java:12)\n")});
  Report other;
  other.cls = "C";
  other.message = "z";
  report(other);
  EXPECT_EQ(records(), (std::vector<std::string>{"32,2,C\n", "35,2,z\n", head38("2,1,1,12,2,1,at B.m(B.java:12)\n")}));
  EXPECT_EQ(exceptionCount(), 3);

  exceptionMapInit();
  report(other);
  EXPECT_EQ(records(), (std::vector<std::string>{"32,1,C\n", "33,1,B\n", "34,1,m\n", "35,1,z\n", "36,1,y\n",
                                                 head38("1,1,1,12,1,1,at B.m(B.java:12)\n")}));
  EXPECT_EQ(qxExceptionTextCount(QXExceptionText::Class), 1);
}

TEST_F(ExceptionRecordsTest, MissingAndEdgeTextsOfOneReport) {
  const std::string sixty(60, 'q');
  const std::string fiftyThenA = std::string(50, 'q') + "A";
  struct Case {
    const char* name;
    Report r;
    // "H:" marks the ids and trace of record 38, "D:" the same for the method ".m"
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"long message cut to 50", {.message = sixty.c_str()}, {"32,1,A\n", "33,1,B\n", "34,1,m\n",
        "35,1," + std::string(50, 'q') + "\n", "36,1,y\n", "H:1,1,1,12,1,1,at B.m(B.java:12)\n"}},
      {"same first 50 bytes share the id", {.message = fiftyThenA.c_str()}, {"H:1,1,1,12,1,1,at B.m(B.java:12)\n"}},
      {"no throwing class is -", {.throwingClass = nullptr}, {"33,2,-\n", "35,2,x\n", "D:1,2,1,12,2,1,at B.m(B.java:12)\n"}},
      {"missing cause is NULL", {.cause = nullptr}, {"36,2,NULL\n", "H:1,1,1,12,2,2,at B.m(B.java:12)\n"}},
      {"line 0 and empty message", {.message = "", .line = 0}, {"H:1,1,1,-1,-1,1,at B.m(B.java:12)\n"}},
      {"negative line", {.line = -5}, {"H:1,1,1,-1,2,1,at B.m(B.java:12)\n"}},
      {"empty class gets an id, no record", {.cls = ""}, {"H:2,1,1,12,2,1,at B.m(B.java:12)\n"}},
      {"empty stack trace", {.trace = ""}, {"H:1,1,1,12,2,1,\n"}},
      {"host texts escaped, dots kept", {.trace = "a.b,c\nd\re", .cls = "E,x\ny", .message = "m,1"},
       {"32,3,E%2Cx%Ay\n", "35,3,m%2C1\n", "H:3,1,1,12,3,1,a.b%2Cc%Ad%De\n"}},
  };
  for (const Case& c : cases) {
    report(c.r);
    std::vector<std::string> expected;
    for (const std::string& e : c.expected) {
      const bool h38 = e.rfind("H:", 0) == 0, d38 = e.rfind("D:", 0) == 0;
      expected.push_back(h38 || d38 ? head38(e.c_str() + 2, 0, d38 ? dotMethodId : -1) : e);
    }
    EXPECT_EQ(records(), expected) << c.name;
  }
}

TEST_F(ExceptionRecordsTest, SettingsFilterAndSequenceBlob) {
  app->qxException.exceptionCauseCaptureMode = 0;
  report({});
  EXPECT_EQ(records(), (std::vector<std::string>{"32,1,A\n", "33,1,B\n", "34,1,m\n", "35,1,x\n",
                                                 head38("1,1,1,12,1,-1,at B.m(B.java:12)\n")}));
  app->qxException.exceptionCauseCaptureMode = 1;

  const long long seq = seqNum();
  parseExceptionFilteringList("A", "qxExceptionFilterList", 110);
  report({});
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(seqNum(), seq);
  EXPECT_EQ(exceptionCount(), 1);
  Report lower;
  lower.cls = "a";
  report(lower);
  EXPECT_EQ(records().size(), 3u);  // 32 for "a", 36 for the cause, then 38
  EXPECT_EQ(seqNum(), seq + 1);

  setEnableExceptionInSeqBlob("1", "enableExceptionInSeqBlob", 111);
  report(lower);
  const long long now = seqNum();
  EXPECT_EQ(records(), std::vector<std::string>{head38("2,1,1,12,1,1,at B.m(B.java:12)\n", now)});
  {
    QXStateHold s(qxAcquireState(h));
    std::string blob(s.state->sequenceBlob, static_cast<size_t>(s.state->sequenceBlobLen));
    EXPECT_NE(blob.find("e" + std::to_string(now) + "_"), std::string::npos) << blob;
  }

  app->qxException.exceptionCaptureMode = 0;
  report(lower);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(seqNum(), now);
}

TEST_F(ExceptionRecordsTest, TimeUnknownMethodsAndLongTexts) {
  advanceClock(1700000000123LL - kTraceStartMs);
  report({});
  std::vector<std::string> got = records();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5].rfind("38,", 0), 0u);
  EXPECT_NE(got[5].find(",311465600," + std::to_string(methodId) + ","), std::string::npos) << got[5];

  // An unknown method writes nothing but the transaction keeps the new stack trace.
  Report unknown;
  unknown.method = "nothere";
  unknown.trace = "kept";
  report(unknown);
  EXPECT_TRUE(records().empty());
  {
    QXStateHold s(qxAcquireState(h));
    EXPECT_STREQ(s.state->exceptionStackTrace, "kept");
  }
  // A throwing method without a class is looked up as ".method".
  Report noClass;
  noClass.throwingClass = nullptr;
  report(noClass);
  EXPECT_EQ(records().size(), 2u);  // 33 for "-", then 38

  // Too long for the records: 38 cut at 65,535 bytes, a cause to the room its record keeps for any
  // id, each ending in its newline.
  const std::string trace(70000, ',');
  const std::string cause(2000, 'c');
  Report big;
  big.trace = trace.c_str();
  big.cause = cause.c_str();
  report(big);
  got = records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), std::strlen("36,2,\n") + QX_EXCEPTION_TEXT_ROOM);
  EXPECT_EQ(got[0].back(), '\n');
  EXPECT_EQ(got[0].rfind("36,2,", 0), 0u);
  EXPECT_LE(got[1].size(), 65535u);
  EXPECT_GE(got[1].size(), 65532u);  // an escape code is written whole or not at all
  EXPECT_EQ(got[1].back(), '\n');
  EXPECT_EQ(got[1].find('\n'), got[1].size() - 1);
  {
    QXStateHold s(qxAcquireState(h));
    EXPECT_EQ(std::strlen(s.state->exceptionStackTrace), 65535u);
  }
  getstacktracearray(h, nullptr, "f", "A", "B", "x", "m", 1, "y");
  getstacktracearray(nullptr, "t", "f", "A", "B", "x", "m", 1, "y");
  EXPECT_TRUE(records().empty());
}

// Of a long text the maps keep what its meta record carries, for any id: texts that differ only
// beyond that share an id, and distinct long texts cannot hold more memory than their records show.
TEST_F(ExceptionRecordsTest, LongTextsAreCutToTheirMetaRecordBeforeTheLookup) {
  const size_t room = QX_EXCEPTION_TEXT_ROOM;
  std::string commas;
  for (size_t i = 0; i < room / 3; ++i) commas += "%2C";
  struct Case {
    QXExceptionText kind;
    std::string text, sameId;
    std::string shown;  // the meta record's text
  } cases[] = {
      {QXExceptionText::Class, std::string(room, 'a'), std::string(room, 'a') + "b", std::string(room, 'a')},
      {QXExceptionText::Cause, std::string(100000, 'c') + "1", std::string(100000, 'c') + "2", std::string(room, 'c')},
      {QXExceptionText::ThrowingClass, std::string(1000, ','), std::string(room / 3, ',') + ",x", commas},
      {QXExceptionText::ThrowingMethod, std::string(room - 1, 'm') + ",", std::string(room - 1, 'm') + ",,",
       std::string(room - 1, 'm')},
  };
  for (const Case& c : cases) {
    const int id = qxExceptionTextId(c.kind, c.text.c_str());
    ASSERT_EQ(id, 1) << c.shown.substr(0, 8);
    EXPECT_EQ(qxExceptionTextId(c.kind, c.sameId.c_str()), 1) << c.shown.substr(0, 8);
    EXPECT_EQ(qxExceptionTextId(c.kind, "short"), 2);
    const std::string meta = std::to_string(qxExceptionMetaRecordOf(c.kind)) + ",";
    EXPECT_EQ(records(), (std::vector<std::string>{meta + "1," + c.shown + "\n", meta + "2,short\n"}));
    size_t longest = 0;
    qxForEachExceptionText(c.kind, [&](const char* text, int) {
      longest = std::max(longest, std::strlen(text));
      return true;
    });
    EXPECT_LE(longest, room);
  }
}

// A start while a report takes its ids (here, as its record 33 goes out): the record 38, whose ids
// are partly the ended run's, is not written; the next report is numbered in the new run.
std::vector<std::string> g_straddling;
void startOnRecord33(const char* data, int len) {
  g_straddling.emplace_back(data, static_cast<size_t>(len));
  if (g_straddling.back().rfind("33,", 0) == 0 && g_straddling.size() < 3) exceptionMapInit();
}

TEST_F(ExceptionRecordsTest, ARecordWhoseRunEndedWhileItWasMadeIsDropped) {
  qxDataRecordSink = startOnRecord33;
  report({});
  ASSERT_EQ(g_straddling.size(), 5u);  // 32 to 36, no 38
  EXPECT_EQ(g_straddling[0], "32,1,A\n");
  EXPECT_EQ(g_straddling[4].rfind("36,", 0), 0u);
  report({});
  ASSERT_EQ(g_straddling.size(), 8u) << "the class and throwing class of the new run, then 38";
  EXPECT_EQ(g_straddling[5], "32,1,A\n");
  EXPECT_EQ(g_straddling[6], "33,1,B\n");
  EXPECT_EQ(g_straddling[7].rfind(head38("1,1,1,12,1,1,"), 0), 0u) << g_straddling[7];
  qxDataRecordSink = nullptr;
}

// A start on another thread that has emptied the message map and waits for the class map's lock
// while a report takes its ids (here, as its record 34 goes out): the report's class id is still
// the ended run's, its message id the new run's; its record 38 is not written.
std::vector<std::string> g_mixed;
std::thread g_start;
void startHeldBeforeTheClassMapOnRecord34(const char* data, int len) {
  g_mixed.emplace_back(data, static_cast<size_t>(len));
  if (g_mixed.back().rfind("34,", 0) != 0 || g_start.joinable()) return;
  QXProxyInstance_t* app = qxCurrentInstance();
  g_start = std::thread([app] {
    tlqxApplication = app;
    exceptionMapInit();
  });
  EXPECT_TRUE(waitFor([] { return qxExceptionTextCount(QXExceptionText::Message) == 0; }));
}

TEST_F(ExceptionRecordsTest, ARecordWithIdsOfTwoRunsIsDropped) {
  const int otherMethod = fileMethod("B.other");
  report({});  // every text of the report has an id, and this thread a copy of it
  Report r;
  r.method = "other";
  std::atomic<bool> holding{false}, release{false};
  std::thread classMapHolder([&] {
    getexceptionClassNameLock();
    holding = true;
    waitFor([&] { return release.load(); }, qxtest::kWait);
    releaseexceptionClassNameLock();
  });
  ASSERT_TRUE(waitFor([&] { return holding.load(); }));
  capture.clear();
  void (*const captured)(const char*, int) = qxDataRecordSink;
  qxDataRecordSink = startHeldBeforeTheClassMapOnRecord34;
  report(r);
  qxDataRecordSink = captured;
  release = true;
  classMapHolder.join();
  g_start.join();
  EXPECT_EQ(g_mixed, (std::vector<std::string>{"34,2,other\n", "35,1,x\n", "36,1,y\n"}));
  report(r);
  EXPECT_EQ(records(), (std::vector<std::string>{"32,1,A\n", "33,1,B\n", "34,1,other\n",
                                                 head38("1,1,1,12,1,1,at B.m(B.java:12)\n", 0, otherMethod)}));
}

// Copies of long texts are dropped by bytes before their number reaches the bound: each thread
// keeps at most that much text per kind, and ids stay right across the drops.
TEST_F(ExceptionRecordsTest, ThreadCopiesAreBoundedByBytes) {
  std::vector<std::string> causes;
  for (int i = 0; i < 300; ++i) causes.push_back(std::to_string(i) + std::string(1000, 'c'));
  size_t most = 0;
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < causes.size(); ++i) {
      ASSERT_EQ(qxExceptionTextId(QXExceptionText::Cause, causes[i].c_str()), static_cast<int>(i) + 1);
      most = std::max(most, qxExceptionTextCopyBytes(QXExceptionText::Cause));
    }
  EXPECT_LE(most, QX_TEXT_ID_COPIES_MAX_BYTES);
  EXPECT_GT(most, QX_TEXT_ID_COPIES_MAX_BYTES - 1004);
}

TEST_F(ExceptionRecordsTest, ExactRecord38FormatAndCap) {
  QXExceptionRecordFields f{7, 311465600, 3, 0, 1, 2, 3, -1, 4, -1, "t"};
  char out[256];
  int n = qxFormatExceptionRecord(out, sizeof out, f);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "38,7,311465600,3,0,-1,-1,1,2,3,-1,4,-1,t\n");
  f.stackTrace = nullptr;
  n = qxFormatExceptionRecord(out, sizeof out, f);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "38,7,311465600,3,0,-1,-1,1,2,3,-1,4,-1,\n");
  EXPECT_EQ(qxFormatExceptionMetaRecord(out, sizeof out, 35, 1, ""), 0);
  EXPECT_EQ(qxFormatExceptionMetaRecord(out, sizeof out, 35, 1, nullptr), 0);

  // Past the cap a new message gets no id and no record; known ones keep theirs.
  for (int i = 0; i < QX_EXCEPTION_IDS_PER_RUN; ++i)
    ASSERT_EQ(getIDAndDumpExceptionMessage(("m" + std::to_string(i)).c_str()), i + 1);
  capture.clear();
  EXPECT_EQ(getIDAndDumpExceptionMessage("one more"), -1);
  EXPECT_EQ(getIDAndDumpExceptionMessage("m5"), 6);
  EXPECT_TRUE(records().empty());
  exceptionMapInit();
  EXPECT_EQ(getIDAndDumpExceptionMessage("one more"), 1);
}

}  // namespace
