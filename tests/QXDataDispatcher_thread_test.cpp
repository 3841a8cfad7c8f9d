// The data thread and its data connection: the opening records, the drain
// with its heart-beats, broken connections, and threads that end early.
#include "QXDataDispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QXAutoSensorUsingStackTrace.h"
#include "QXMethodManager.h"
#include "Server.h"
#include "qx_agent.h"
#include "support/collector_run.h"
#include "support/tracing_fixture.h"
#include "support/wait_bound.h"
#include "QXSys.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::ConnKind;
using qxtest::kRecord99;
using qxtest::waitFor;

namespace {

using qxtest::kWait;
bool dataThreadRunning() { return QXProxyInstance->QXBCISetting.data_thread_running.load() != 0; }

// The lines of the stream after the request line and its empty line.
std::vector<std::string> recordLines(const std::string& bytes) {
  std::vector<std::string> lines = qxtest::splitLines(bytes);
  return std::vector<std::string>(lines.begin() + std::min<std::size_t>(2, lines.size()), lines.end());
}

}  // namespace

TEST(DataOpeningRecords, NewConnectionTagsAndAttributes) {
  qxtest::TracingAgent tracing;
  QXProxyInstance_t* app = QXProxyInstance;
  struct Case {
    const char* version;
    std::size_t length;
  } versions[] = {{"123456789", 39}, {"", 30}, {"1.0", 33}};
  for (const Case& c : versions) {
    std::snprintf(app->server.fpgVID, sizeof app->server.fpgVID, "%s", c.version);
    dumpNewConnectionRecord();
    std::string pending = qxtest::pendingPoolBytes();
    EXPECT_EQ(pending, "\n99,NewConnection,FPGVersion:" + std::string(c.version) + "\n");
    EXPECT_EQ(pending.size(), c.length);
    movePartialToReadList();
    qxtest::recycleSentChunks();
  }
  struct StaticCase {
    const char* tags;
    const char* attributes;
    std::string expected;
  } statics[] = {
      {"{", "{}", "110,{\n"},  // attributes of two characters give no record
      {"{\"a\":\"b\"}", "{\"x\":\"1\"}", "110,{\"a\":\"b\"}\n111,{\"x\":\"1\"}\n"},
      {"", "{\"x\":\"1\"}", "111,{\"x\":\"1\"}\n"},
  };
  for (const StaticCase& c : statics) {
    qxSetText(&app->QXBCISetting.json_tag, c.tags);
    qxSetText(&app->QXBCISetting.tierAttr, c.attributes);
    tag_record();
    attr_record();
    EXPECT_EQ(qxtest::pendingPoolBytes(), c.expected) << c.tags;
    movePartialToReadList();
    qxtest::recycleSentChunks();
  }
  // A text longer than the record buffer is cut but keeps its newline.
  std::string huge = "{\"k\":\"" + std::string(6000, 'v') + "\"}";
  qxSetText(&app->QXBCISetting.json_tag, huge.c_str());
  tag_record();
  std::string cut = qxtest::pendingPoolBytes();
  EXPECT_EQ(cut.size(), 5119u);
  EXPECT_EQ(cut.back(), '\n');
}

TEST(DataHeartBeat, CountdownPeriodAndNone) {
  qxtest::TracingAgent tracing;
  QXProxyInstance_t* app = QXProxyInstance;
  app->QXSys.qxcBciDataConnectionHeartBeat = 0;
  for (int i = 0; i < 5; ++i) handleHeartBeat();
  EXPECT_EQ(qxtest::pendingPoolBytes(), "");
  // The countdown starts at 0: the first call writes at once, then every third.
  app->heartBeatExpiryCnt = 0;
  app->QXSys.qxcBciDataConnectionHeartBeat = 3;
  std::string seen;
  for (std::size_t i = 0, before = 0; i < 7; ++i) {
    handleHeartBeat();
    std::size_t now = qxtest::pendingPoolBytes().size();
    seen += now > before ? "H" : ".";
    before = now;
  }
  EXPECT_EQ(seen, "H..H..H");
}

TEST(DataThread, HeartBeatsNeverLandInsideARecord) {
  CollectorRun run;
  // Small chunks, so that records are split across two of them.
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;bciDataBufferMaxSize=700;bciDataBufferMaxCount=4000;"));
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  QXProxyInstance->QXSys.qxcBciDataConnectionHeartBeat = 1;  // one every drain cycle
  qxCurrentInstance()->heartBeatExpiryCnt = 0;
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(qxtest::tracedRequest(i % 2 ? "/shop/cart/with/a/rather/long/path/name" : "/shop"));
    std::this_thread::sleep_for(4ms);
  }
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));

  std::regex record("^[0-9]+,.*");
  std::vector<std::string> onWire;
  int heartBeats = 0;
  for (const std::string& line : recordLines(run.dataBytes())) {
    if (line.empty()) {
      ++heartBeats;
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, record)) << line;
    onWire.push_back(line + "\n");
  }
  // Record 99 goes onto the connection ahead of the pool; the rest is what the pool took.
  std::vector<std::string> taken{std::string(kRecord99).substr(1)};
  for (const std::string& r : run.records().records())
    if (r != "\n") taken.push_back(r[0] == '\n' ? r.substr(1) : r);
  // Once the request's pseudo method has its id, the opening names it too, behind record 99: the pool
  // may carry the start's own announcement of it as well.
  const std::string pseudo = std::string("5,") + QX_DEFAULT_METHOD_NAME + ",";
  const auto pseudoRecords = [&](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(pseudo, 0) == 0; });
  };
  if (onWire.size() > 1 && onWire[1].rfind(pseudo, 0) == 0 && pseudoRecords(onWire) == pseudoRecords(taken) + 1)
    taken.insert(taken.begin() + 1, onWire[1]);
  EXPECT_EQ(onWire, taken);
  EXPECT_GE(heartBeats, 3);
  EXPECT_EQ(QXProxyInstance->QXSys.discardCount.load(), 0);
}

TEST(DataThread, ASenderEndingOnAnErrorCanBeStartedAgain) {
  CollectorRun run;
  // No chunk can be made: the pool set-up fails and the thread ends.
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;bciDataBufferMaxSize=0;"));
  EXPECT_TRUE(waitFor([&] { return run.agent().traceText().find("Error in buff_list_init") != std::string::npos; }));
  EXPECT_TRUE(waitFor([] { return !dataThreadRunning(); }));
  ASSERT_TRUE(run.stop());
  // The next start starts a thread again, which delivers.
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;bciDataBufferMaxSize=102400;"));
  // (The first thread's connection ended before its request line: it never counted as a data connection.)
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest());
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  std::vector<std::string> numbers = qxtest::recordNumbers(run.dataBytes(0));
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "4"), 1);
}

TEST(DataThread, CollectorClosingTheDataConnectionLeavesProducersFree) {
  qxDataRetryWaitMs = 3600000;  // no reconnect until the test lets it happen
  CollectorRun run;
  // Two chunks only: while the connection is down the pool fills and records are dropped.
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;bciDataBufferMaxSize=1024;bciDataBufferMaxCount=2;"));
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  ASSERT_TRUE(run.collector().sendHeartBeat(0, 1));
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  // Producers go on without waiting; once the two chunks are full their records are counted as dropped.
  for (int i = 0; i < 5000 && QXProxyInstance->QXSys.discardCount.load() == 0; ++i)
    ASSERT_TRUE(qxtest::tracedRequest());
  EXPECT_GT(QXProxyInstance->QXSys.discardCount.load(), 0);
  EXPECT_EQ(run.collector().connections(ConnKind::Data).size(), 1u);
  // Once the retry wait is over the thread connects again: record 99 first, though the pool is full,
  // then what the pool kept.
  qxDataRetryWaitMs = 0;
  ASSERT_TRUE(run.waitForData(1, kRecord99));
  std::string head = run.dataBytes(1);
  EXPECT_EQ(head.find(kRecord99), head.find('\n') + 2) << "request line, its empty line, then record 99";
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 1, kWait));
  std::vector<std::string> numbers = qxtest::recordNumbers(run.dataBytes(1));
  EXPECT_GE(std::count(numbers.begin(), numbers.end(), "4"), 1);
  EXPECT_EQ(numbers.back(), "10");
}

TEST(DataThread, CollectorKilledInARunThenTheNextRunDelivers) {
  qxDataRetryWaitMs = 100;
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest());
  run.collector().kill();
  // The host goes on: its calls return, traced or not.
  for (int i = 0; i < 200; ++i) qxtest::tracedRequest();
  EXPECT_TRUE(waitFor([] { return !dataThreadRunning(); }));
  EXPECT_EQ(QXProxyInstance->server.testRunRunning.load(), 0);
  EXPECT_FALSE(qxtest::tracedRequest());
  run.collector().restart();
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Control, 2, kWait));
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(1, kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest("/run/two"));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 1, kWait));
  // Record 99 opens the connection, then the new run alone: what the pool held of the killed run
  // carries that run's ids, and was dropped and counted when it ended.
  std::string bytes = run.dataBytes(1);
  EXPECT_EQ(bytes.find(kRecord99), bytes.find('\n') + 2);  // after the request line and its empty line
  std::vector<std::string> numbers = qxtest::recordNumbers(bytes);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), "10"), 1);
  EXPECT_EQ(numbers.back(), "10");
  std::vector<std::string> lines = qxtest::splitLines(bytes);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("2,", 0) == 0; }), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("2,", 0) == 0 && l.find(",/run/two,") != std::string::npos; }),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("4,", 0) == 0; }), 1);
  // No transaction reaches the collector twice: what was kept was not also sent before.
  std::set<std::string> flowpaths;
  for (std::size_t c = 0; c < 2; ++c)
    for (const std::string& l : qxtest::splitLines(run.dataBytes(c)))
      if (l.rfind("4,", 0) == 0) EXPECT_TRUE(flowpaths.insert(l.substr(0, l.find(',', 2))).second) << l;
}

namespace {

// The records that reached the collector whole on the data connections, from the pool.
std::size_t poolLinesReceived(const qxtest::TestCollector& qxc) {
  std::size_t n = 0;
  for (const qxtest::ConnectionRecord& c : qxc.connections(ConnKind::Data)) n += qxtest::poolRecordsReceived(c);
  return n;
}

}  // namespace

// A collector killed while records stream in: whatever does not reach it whole is counted as
// dropped (what the pool still holds of the run among it), and what reaches it is whole records.
TEST(DataThread, AKilledCollectorGetsEveryRecordThatIsNotCountedAsDropped) {
  qxDataRetryWaitMs = 100;
  qxASTickMs = 20;  // the auto-sensor thread, too, sees the collector go within the kill's wait
  CollectorRun run;
  // Small chunks: records are often split across two, so a cut can fall anywhere.
  const char* fields = "status=running;bciInstrSessionPct=100;bciDataBufferMaxSize=3000;bciDataBufferMaxCount=20000;";
  ASSERT_TRUE(run.start(fields));
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  std::atomic<bool> producing{true};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t)
    hosts.emplace_back([&] {
      while (producing.load()) qxtest::tracedRequest("/killed/collector");
    });
  ASSERT_TRUE(run.collector().waitForBytes(ConnKind::Data, [](const std::string& b) { return b.size() > 200000; }, kWait));
  run.collector().killAfterReading(kWait);
  EXPECT_TRUE(waitFor([] { return !dataThreadRunning() && QXProxyInstance->server.testRunRunning.load() == 0; }));
  producing = false;
  for (std::thread& h : hosts) h.join();

  // The next run carries what the pool kept.
  run.collector().restart();
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Control, 2, kWait));
  ASSERT_TRUE(run.start(fields));
  ASSERT_TRUE(run.waitForData(1, kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest("/after/restart"));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, run.collector().connections(ConnKind::Data).size() - 1, kWait));

  ASSERT_TRUE(waitFor([] { return !dataThreadRunning(); }));
  // Every run end tells its drops in the trace log (the count starts again at each).
  const long long dropped = qxtest::loggedDrops(run.agent().traceText());
  const std::size_t produced = qxtest::recordsProduced(run.records());
  EXPECT_EQ(static_cast<long long>(poolLinesReceived(run.collector())), static_cast<long long>(produced) - dropped)
      << "produced " << produced << ", dropped " << dropped;
  // Each connection names the pseudo method before its first record 4 uses it.
  for (const qxtest::ConnectionRecord& c : run.collector().connections(ConnKind::Data)) {
    auto first4 = std::find_if(c.lines.begin(), c.lines.end(), [](const std::string& l) { return l.rfind("4,", 0) == 0; });
    if (first4 != c.lines.end()) EXPECT_NE(std::find_if(c.lines.begin(), first4, qxtest::isPseudoMethodRecord), first4);
  }
  std::regex record("^([0-9]+,.*)?$");
  for (const qxtest::ConnectionRecord& c : run.collector().connections(ConnKind::Data))
    for (std::size_t i = 1; i < c.lines.size(); ++i) EXPECT_TRUE(std::regex_match(c.lines[i], record)) << "line " << i << " of " << c.lines.size() << ": " << c.lines[i] << "\nafter: " << c.lines[i - 1];
}

// Sixteen host threads trace requests while a stop command ends the run under them: every record
// the pool took reaches the collector whole or is counted as dropped (so none comes twice unseen),
// and each connection names the pseudo method before a record 4 uses its id. (Flowpath ids
// themselves may repeat at this rate: transactions of one millisecond can share one.)
TEST(DataThread, AStopRacingSixteenHostThreadsLosesNoRecordUncounted) {
  CollectorRun run;
  const char* fields = "status=running;bciInstrSessionPct=100;bciDataBufferMaxSize=3000;bciDataBufferMaxCount=20000;";
  ASSERT_TRUE(run.start(fields));
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  std::atomic<bool> producing{true};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 16; ++t)
    hosts.emplace_back([&] {
      while (producing.load()) qxtest::tracedRequest("/stop/race");
    });
  ASSERT_TRUE(run.collector().waitForBytes(ConnKind::Data, [](const std::string& b) { return b.size() > 100000; }, kWait));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  EXPECT_TRUE(waitFor([] { return !dataThreadRunning(); }));
  producing = false;
  for (std::thread& h : hosts) h.join();

  const long long dropped = qxtest::loggedDrops(run.agent().traceText());
  const std::size_t produced = qxtest::recordsProduced(run.records());
  EXPECT_GT(produced, 0u);
  EXPECT_EQ(static_cast<long long>(poolLinesReceived(run.collector())), static_cast<long long>(produced) - dropped)
      << "produced " << produced << ", dropped " << dropped;
  std::regex record("^([0-9]+,.*)?$");
  for (const qxtest::ConnectionRecord& c : run.collector().connections(ConnKind::Data)) {
    auto first4 = std::find_if(c.lines.begin(), c.lines.end(), [](const std::string& l) { return l.rfind("4,", 0) == 0; });
    if (first4 != c.lines.end()) EXPECT_NE(std::find_if(c.lines.begin(), first4, qxtest::isPseudoMethodRecord), first4);
    for (std::size_t i = 1; i < c.lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(c.lines[i], record)) << "line " << i << ": " << c.lines[i];
  }
}
