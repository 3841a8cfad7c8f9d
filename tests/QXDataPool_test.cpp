#include "QXDataPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "QXMain.h"
#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "support/tracing_fixture.h"

namespace {

using qxtest::pendingPoolBytes;
using qxtest::TracingAgent;

std::string recordOf(char letter, int len) {
  std::string r(static_cast<size_t>(len), letter);
  if (len > 0) r.back() = '\n';
  return r;
}

int append(const std::string& r) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXMutexGuard write(app->bufferWriteLock);
  return addDataInSendBuffer(r.data(), static_cast<int>(r.size()));
}

int discards() { return qxCurrentInstance()->QXSys.discardCount.load(); }

}  // namespace

// The append cases of the pool, on chunks of 16 bytes. Each case runs in a process of its own.
struct AppendCase {
  const char* name;
  int chunks;  // 0: the pool is never set up
  std::vector<int> before;
  int len;
  int result;
  int readList;  // chunks waiting in the read list afterwards
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class DataPoolAppend : public testing::TestWithParam<AppendCase> {};

TEST_P(DataPoolAppend, Case) {
  const AppendCase& c = GetParam();
  TracingAgent agent(c.chunks, 16);
  std::string expected;
  char letter = 'a';
  for (int len : c.before) {
    std::string r = recordOf(letter++, len);
    ASSERT_EQ(append(r), QX_APPEND_OK);
    expected += r;
  }
  std::string r = recordOf('z', c.len);
  EXPECT_EQ(append(r), c.result);
  if (c.result == QX_APPEND_OK) expected += r;
  // A cut record keeps the part that fitted and ends with a newline.
  if (c.result == QX_APPEND_RECORD_TOO_LONG) expected += r.substr(0, 10) + "\n";
  EXPECT_EQ(pendingPoolBytes(), expected);
  EXPECT_EQ(discards(), c.result == QX_APPEND_OK ? 0 : 1);
  EXPECT_EQ(qxCurrentInstance()->readListSize, c.readList);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DataPoolAppend,
    testing::Values(AppendCase{"FitsExactlyAndTheFullChunkMovesOn", 2, {6}, 10, QX_APPEND_OK, 1},
                    AppendCase{"OneByteLongerSplitsIntoTheNextChunk", 2, {6}, 11, QX_APPEND_OK, 1},
                    AppendCase{"NoEmptyChunkBehindDropsItWhole", 1, {6}, 11, QX_APPEND_NO_NEXT_CHUNK, 0},
                    AppendCase{"LongerThanRoomPlusChunkIsCut", 2, {6}, 27, QX_APPEND_RECORD_TOO_LONG, 1},
                    AppendCase{"EveryChunkWaitingToBeSent", 2, {16, 16}, 5, QX_APPEND_NO_CURRENT_CHUNK, 2},
                    AppendCase{"PoolNeverSetUp", 0, {}, 5, QX_APPEND_NO_POOL, 0}),
    [](const testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

TEST(DataPool, SentChunkBecomesCurrentAgain) {
  TracingAgent agent(2, 16);
  ASSERT_EQ(append(recordOf('a', 16)), QX_APPEND_OK);
  ASSERT_EQ(append(recordOf('b', 16)), QX_APPEND_OK);
  EXPECT_EQ(append(recordOf('c', 4)), QX_APPEND_NO_CURRENT_CHUNK);
  EXPECT_EQ(qxtest::takeSentChunks(), recordOf('a', 16) + recordOf('b', 16));
  EXPECT_EQ(append(recordOf('c', 4)), QX_APPEND_OK);
  EXPECT_EQ(pendingPoolBytes(), recordOf('c', 4));
  EXPECT_EQ(qxCurrentInstance()->writeListSize, 2);
  EXPECT_EQ(qxCurrentInstance()->readListSize, 0);
}

TEST(DataPool, NothingIsTakenOrCountedWhileNoTestRunRuns) {
  TracingAgent agent(2, 16);
  qxCurrentInstance()->server.testRunRunning = 0;
  dumpData("1,x\n", 4);
  EXPECT_EQ(pendingPoolBytes(), "");
  EXPECT_EQ(discards(), 0);
  qxCurrentInstance()->server.testRunRunning = 1;
  dumpData("1,x\n", 4);
  dumpData(nullptr, 4);
  dumpData("1,x\n", 0);
  EXPECT_EQ(pendingPoolBytes(), "1,x\n");
}

TEST(DataPool, PiecesAreOneRecord) {
  TracingAgent agent(3, 16);
  dumpData("abcdefghij\n", 11);
  dumpDataParts({"4,", "0123456789", "\n"});  // 13 bytes: split across the first two chunks
  EXPECT_EQ(pendingPoolBytes(), "abcdefghij\n4,0123456789\n");
  EXPECT_EQ(qxCurrentInstance()->readListSize, 1);
}

TEST(DataPool, DropWarningEveryThousandth) {
  TracingAgent agent(1, 16);
  dumpData("0123456789abcdef", 16);  // fills the only chunk
  auto warnings = [&] {
    std::string text = agent.agent.traceText();
    size_t n = 0;
    for (size_t at = text.find("No space left in buffer"); at != std::string::npos;
         at = text.find("No space left in buffer", at + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 998; ++i) dumpData("x\n", 2);
  EXPECT_EQ(warnings(), 0u);
  dumpData("x\n", 2);
  EXPECT_EQ(warnings(), 1u);
  for (int i = 0; i < 999; ++i) dumpData("x\n", 2);
  EXPECT_EQ(warnings(), 1u);
  dumpData("x\n", 2);
  EXPECT_EQ(warnings(), 2u);
  EXPECT_EQ(discards(), 1999);
  EXPECT_NE(agent.agent.traceText().find("Return = -2, writeListSize = 0 readListSize = 1"), std::string::npos);
}

// Chunks are allocated as they are first needed; the configured count stays the limit.
struct ChunkCountCase {
  const char* name;
  const char* agentType;
  int proxyServer;
  int configured;
  int limit;
};

void PrintTo(const ChunkCountCase& c, std::ostream* os) { *os << c.name; }

class DataPoolChunks : public testing::TestWithParam<ChunkCountCase> {};

TEST_P(DataPoolChunks, CountAndLazyAllocation) {
  const ChunkCountCase& c = GetParam();
  // No control thread: the process-wide proxy flag switched here is read by every thread's trace lines.
  qxtest::StartedAgent agent(c.agentType, 0);
  QXProxy.proxyServerFlag = c.proxyServer;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.dataBuffMaxCount = c.configured;
  app->QXSys.bciDataBufferMaxSize = 64;
  EXPECT_EQ(buff_list_init(), 0);
  EXPECT_EQ(maxBuffers.load(), c.limit);
  EXPECT_EQ(dataBufferSize, 64);
  EXPECT_EQ(app->dataChunkCount, 1);
  EXPECT_EQ(app->dataChunkLimit, c.limit);
  app->server.testRunRunning = 1;
  std::string r(64, 'r');
  for (int i = 0; i < c.limit + 3; ++i) dumpData(r.data(), 64);
  EXPECT_EQ(app->dataChunkCount, c.limit);
  EXPECT_EQ(app->readListSize, c.limit);
  EXPECT_EQ(app->QXSys.discardCount.load(), 3);
  // A second set-up while every chunk waits adds a further set; otherwise it does nothing.
  EXPECT_EQ(buff_list_init(), 0);
  EXPECT_EQ(app->dataChunkLimit, 2 * c.limit);
  EXPECT_EQ(buff_list_init(), 0);
  EXPECT_EQ(app->dataChunkLimit, 2 * c.limit);
  QXProxy.proxyServerFlag = 0;
  agent_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Table, DataPoolChunks,
                         testing::Values(ChunkCountCase{"Plain", "cppAgent", 0, 1000, 1000},
                                         ChunkCountCase{"PhpGetsAThirtySecond", "PHP", 0, 1000, 31},
                                         ChunkCountCase{"PhpInTheProxyServer", "php", 1, 1000, 1000},
                                         ChunkCountCase{"Small", "go", 0, 5, 5}),
                         [](const testing::TestParamInfo<ChunkCountCase>& info) { return std::string(info.param.name); });

// Whatever the collector configured, the pool as a whole stays within its caps (1 GiB, 65,536 chunks),
// also across the set-ups that each add a further set while every chunk waits to be sent.
struct PoolCapCase {
  const char* name;
  int size;
  int count;
  std::vector<int> limits;  // after each set-up
};

class PoolCaps : public testing::TestWithParam<PoolCapCase> {};

// One agent a process: each case is a test of its own.
TEST_P(PoolCaps, SetUpsStayWithinThePoolCaps) {
  const PoolCapCase& c = GetParam();
  qxtest::StartedAgent agent("cppAgent", 1);
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.dataBuffMaxCount = c.count;
  app->QXSys.bciDataBufferMaxSize = c.size;
  app->server.testRunRunning = 1;
  const std::string r(static_cast<size_t>(c.size), 'r');
  for (int limit : c.limits) {
    ASSERT_EQ(buff_list_init(), 0);
    EXPECT_EQ(app->dataChunkLimit, limit);
    if (c.size > 64) break;  // large chunks are not filled
    // Every chunk fills and waits: the write list is empty for the next set-up.
    while (app->dataChunkCount < app->dataChunkLimit || app->writeListSize > 0) dumpData(r.data(), c.size);
    EXPECT_LE(app->dataChunkBytes, 1LL << 30);
  }
  EXPECT_TRUE(c.limits.size() < 2 ||
              agent.traceText().find("Data pool held to 65536 chunks of 64 bytes") != std::string::npos);
  agent_shutdown();
}

INSTANTIATE_TEST_SUITE_P(DataPool, PoolCaps,
                         testing::Values(
                             // 32 chunks of 32 MiB make 1 GiB
                             PoolCapCase{"ThirtyTwoChunksOf32MiB", 32 << 20, 100, {32}},
                             // the count cap, reached on the second set-up
                             PoolCapCase{"CountCapOnTheSecondSetUp", 64, 40000, {40000, 65536, 65536}},
                             // no count overflows the limit
                             PoolCapCase{"NoCountOverflows", 64, 2147483647, {65536, 65536}}),
                         [](const testing::TestParamInfo<PoolCapCase>& info) { return std::string(info.param.name); });

TEST(DataPool, ChunkSizeZeroFailsSetUp) {
  qxtest::StartedAgent agent("cppAgent", 1);
  qxCurrentInstance()->QXSys.bciDataBufferMaxSize = 0;
  EXPECT_EQ(buff_list_init(), 1);
  agent_shutdown();
}

// Producers on many threads and a sender taking chunks at the same time: every
// record arrives whole and in its thread's order, or is counted as dropped.
TEST(DataPool, ConcurrentProducersNeverInterleave) {
  TracingAgent agent(4, 512);
  constexpr int kThreads = 8;
  constexpr int kRecords = 5000;
  std::atomic<bool> done{false};
  std::string sent;
  std::thread sender([&] {
    while (!done.load()) sent += qxtest::takeSentChunks();
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        char line[96];
        int len = std::snprintf(line, sizeof line, "1,%d,%d,%.*s\n", t, i, i % 40, "........................................");
        dumpData(line, len);
      }
    });
  for (auto& p : producers) p.join();
  done = true;
  sender.join();
  sent += qxtest::takeSentChunks();
  sent += pendingPoolBytes();

  std::map<int, int> next;
  int lines = 0;
  size_t start = 0;
  while (start < sent.size()) {
    size_t nl = sent.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    int t = -1, i = -1, dots = 0;
    ASSERT_EQ(std::sscanf(sent.c_str() + start, "1,%d,%d,%n", &t, &i, &dots), 2) << sent.substr(start, nl - start);
    ASSERT_GE(i, next[t]);  // in order, with gaps only where records were dropped
    EXPECT_EQ(nl - start - static_cast<size_t>(dots), static_cast<size_t>(i % 40));
    next[t] = i + 1;
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines + discards(), kThreads * kRecords);
}

TEST(RecordLine, CutLineKeepsItsNewline) {
  char buf[8];
  EXPECT_EQ(qxFormatRecordLine(buf, sizeof buf, "%s\n", "abc"), 4);
  EXPECT_STREQ(buf, "abc\n");
  EXPECT_EQ(qxFormatRecordLine(buf, sizeof buf, "%s\n", "abcdefghij"), 7);
  EXPECT_STREQ(buf, "abcdef\n");
}

TEST(RecordIds, ValuesAreFixed) {
  EXPECT_EQ(QX_EV_SEQ_BLOB_HEADER, 2);
  EXPECT_EQ(QX_EV_SEQ_BLOB_COMPLETE, 4);
  EXPECT_EQ(QX_EV_NEW_CONNECTION, 99);
  EXPECT_EQ(CATPURE_TAG_PER_BT, 112);
  EXPECT_EQ(__NUM_QX_EVENTS__, 113);
  EXPECT_EQ(QX_EV_CDIGEST_PERCENTILE, 121);
}

namespace {

// Records of numbered streams: "1,<stream>,<seq>,<payload>\n", the payload's
// length and letters given by stream and seq, so a torn or merged record shows.
std::string streamRecord(int stream, int seq) {
  std::string payload(static_cast<size_t>((stream * 31 + seq) % 50), static_cast<char>('a' + (stream + seq) % 26));
  return "1," + std::to_string(stream) + "," + std::to_string(seq) + "," + payload + "\n";
}

void dumpStreamRecord(int stream, int seq) {
  std::string r = streamRecord(stream, seq);
  dumpData(r.data(), static_cast<int>(r.size()));
}

// Checks that `bytes` are whole stream records only, each stream's in
// increasing order; returns the number of records.
int checkStreams(const std::string& bytes) {
  std::map<int, int> last;
  int records = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "the stream ends inside a record";
    if (nl == std::string::npos) break;
    std::string line = bytes.substr(start, nl + 1 - start);
    int stream = -1, seq = -1;
    if (std::sscanf(line.c_str(), "1,%d,%d,", &stream, &seq) != 2 || line != streamRecord(stream, seq)) {
      ADD_FAILURE() << "not a whole record: " << line;
      return records;
    }
    auto it = last.find(stream);
    if (it != last.end()) EXPECT_GT(seq, it->second) << "stream " << stream << " out of order";
    last[stream] = seq;
    ++records;
    start = nl + 1;
  }
  return records;
}

// What the data thread does while producers append: chunks that filled up
// are taken, and the partly filled current chunk is moved on again and again.
struct Drainer {
  std::atomic<bool> done{false};
  std::string sent;
  std::thread thread{[this] {
    while (!done.load()) {
      movePartialToReadList();
      sent += qxtest::takeSentChunks();
    }
  }};
  std::string finish() {
    done = true;
    thread.join();
    movePartialToReadList();
    sent += qxtest::takeSentChunks();
    return sent + pendingPoolBytes();
  }
};

}  // namespace

// Producers append lock-free while the current chunk is moved on under them:
// no chunk leaves before the copies into it have finished.
TEST(DataPool, ConcurrentRecordsStayWholeWhileChunksAreMovedOn) {
  TracingAgent agent(8, 1024);
  constexpr int kThreads = 8;
  constexpr int kRecords = 3000;
  Drainer drainer;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) dumpStreamRecord(t, i);
    });
  for (auto& p : producers) p.join();
  int records = checkStreams(drainer.finish());
  EXPECT_EQ(records + discards(), kThreads * kRecords);
}

// A record appended before another, on whatever thread, comes first in the
// stream: threads pass a token, each appends the next number of one stream
// before passing it on, among other producers that fill and split chunks.
TEST(DataPool, RecordAppendedFirstIsSentFirstAcrossThreads) {
  TracingAgent agent(8, 512);
  constexpr int kChain = 100;
  constexpr int kChainThreads = 4;
  constexpr int kChainRecords = 2000;
  constexpr int kOthers = 4;
  constexpr int kOtherRecords = 3000;
  std::atomic<int> token{0};
  Drainer drainer;
  std::vector<std::thread> threads;
  for (int c = 0; c < kChainThreads; ++c)
    threads.emplace_back([c, &token] {
      for (int g = c; g < kChainRecords; g += kChainThreads) {
        while (token.load(std::memory_order_acquire) != g) std::this_thread::yield();
        dumpStreamRecord(kChain, g);
        token.store(g + 1, std::memory_order_release);
      }
    });
  for (int t = 0; t < kOthers; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kOtherRecords; ++i) dumpStreamRecord(t, i);
    });
  for (auto& t : threads) t.join();
  int records = checkStreams(drainer.finish());
  EXPECT_EQ(records + discards(), kChainRecords + kOthers * kOtherRecords);
}
