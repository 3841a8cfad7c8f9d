#include "QXLogDispatcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QXDataDispatcher.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "support/agent_fixture.h"

using qxtest::StartedAgent;

namespace {

using qxtest::A;

bool traceHas(const StartedAgent& agent, const std::string& text) {
  return (agent.traceText(0) + agent.traceText(1)).find(text) != std::string::npos;
}

void transfer(const std::string& value) {
  setenableQXKLDataTransfer(value.c_str(), "enableQXKLDataTransfer", 120);
}

// The text of every chunk of the pool that holds bytes: read list first, then the current chunk.
std::string poolText() {
  std::string out;
  for (nioSettings_t* c = A().readListLog; c; c = c->next) out.append(c->buff, c->use_len.load());
  if (nioSettings_t* k = A().QXBCIAgentBBLog.load()) out.append(k->buff, k->use_len.load());
  return out;
}

}  // namespace

TEST(QXLogDispatcher, TransferKeywordCases) {
  StartedAgent agent;
  const std::string h70(70, 'h'), u1100 = "/" + std::string(1099, 'u');
  struct Case {
    const char* name;
    std::string value;
    int on;
    std::string host;
    int port;
    std::string url;
    const char* line;  // in the trace, or null
  } cases[] = {
      {"complete", "1%20h%3B9200%3B/logs/in", 1, "h", 9200, "/logs/in", "QXKLhost = [h], QXKLport = [9200]"},
      {"switch off keeps the server", "0%20h%3B9200%3B/logs/in", 0, "h", 9200, "/logs/in",
       "keyword value has been disabled. Hence returning."},
      {"empty host", "1%20%3B9200%3B/x", 0, "", 9200, "/x", "Disabling the enableQXKLDataTransfer keyword"},
      {"port 0", "1%20h%3B0%3B/x", 0, "h", 0, "/x", "Disabling the enableQXKLDataTransfer keyword"},
      {"empty url", "1%20h%3B9200%3B", 0, "h", 9200, "", "Disabling the enableQXKLDataTransfer keyword"},
      {"long host and url are cut", "1%20" + h70 + "%3B9%3B" + u1100, 1, h70.substr(0, 63), 9, u1100.substr(0, 1023),
       nullptr},
      {"one field switches off", "1", 0, "h", 9200, "/logs/in", nullptr},
      {"too few server fields change nothing", "1%20other%3B1", 1, "h", 9200, "/logs/in",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    initKeywordForQXFDataTransfer();
    if (std::string(c.name).find("field") != std::string::npos) transfer("1%20h%3B9200%3B/logs/in");
    transfer(c.value);
    const QXKLAppLogStructure_t& s = qxAppLogStruct;
    EXPECT_EQ(s.enableQXKLDataTransfer, c.on);
    EXPECT_EQ(s.QXKLhost, c.host);
    EXPECT_EQ(s.QXKLport, c.port);
    EXPECT_EQ(s.QXKLurl, c.url);
    if (c.line) EXPECT_TRUE(traceHas(agent, c.line)) << c.line;
  }
}

TEST(QXLogDispatcher, ServerChangeEndsTheLogConnection) {
  StartedAgent agent;
  initKeywordForQXFDataTransfer();
  transfer("1%20h%3B9200%3B/a");
  struct Case {
    const char* value;
    bool kept;
  } cases[] = {{"1%20h%3B9200%3B/other", true}, {"1%20g%3B9200%3B/a", false}, {"1%20g%3B9201%3B/a", false},
               {"1%20g%3B0%3B/a", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    A().server.startAppLogCon = 1;
    transfer(c.value);
    EXPECT_EQ(A().server.startAppLogCon.load() != 0, c.kept);
  }
}

TEST(QXLogDispatcher, BufferAndLogPathKeywords) {
  StartedAgent agent;
  initKeywordForQXFDataTransfer();
  QXKLAppLogStructure_t& s = qxAppLogStruct;
  EXPECT_EQ(s.QXKLmaxBuffersforLog, 50);
  EXPECT_EQ(s.QXKLlogBufferSize, 256000);
  EXPECT_EQ(s.QXKLFlushInterval.load(), 300000);
  EXPECT_EQ(s.QXKLTimeoutInterval, 60000000);
  EXPECT_STREQ(s.QXKLurl, "/");
  struct Case {
    const char* value;
    int count, size;
  } cases[] = {{"4%2065536", 4, 65536}, {"7", 4, 65536}, {"0%201000", 4, 65536}, {"2000000%201000", 4, 65536},
               {"3%2099999999999", 4, 65536}, {"1000%2016777216", 4, 65536}, {"3%2020000", 3, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setbciQXKLDataBufferSetting(c.value, "bciQXKLDataBufferSetting", 121);
    EXPECT_EQ(s.QXKLmaxBuffersforLog, c.count);
    EXPECT_EQ(s.QXKLlogBufferSize, c.size);
  }
  EXPECT_TRUE(traceHas(agent, "Set value of QXKLmaxBuffersforLog = 4 and QXKLlogBufferSize = 65536."));

  setQXKLLogPath("/var/log/app.log", "QXKLLogPath", 123);
  EXPECT_STREQ(s.QXKLLogPath, "/var/log/app.log");
  setQXKLLogPath("-", "QXKLLogPath", 123);
  EXPECT_STREQ(s.QXKLLogPath, "/var/log/app.log");
  EXPECT_TRUE(traceHas(agent, "keyword_val value is -. Hence returning"));
  std::string longPath(1100, 'p');
  setQXKLLogPath(longPath.c_str(), "QXKLLogPath", 123);
  EXPECT_EQ(std::string(s.QXKLLogPath), longPath.substr(0, 1023));
  setQXKLLogPath("", "QXKLLogPath", 123);
  EXPECT_STREQ(s.QXKLLogPath, "");

  // An interval of 0 or below would spin the log thread: the keyword refuses it, and one written
  // into the record otherwise counts as the default.
  for (long long ms : {0LL, -5LL}) {
    s.QXKLFlushInterval = ms;
    EXPECT_EQ(qxKLFlushIntervalMs(), 300000);
  }
  s.QXKLFlushInterval = 40;
  EXPECT_EQ(qxKLFlushIntervalMs(), 40);
}

TEST(QXLogDispatcher, JsonEscapeKeepsTheTextAndCutsWholeCharacters) {
  const std::string line = "say \"hi\"\\ tab\tnl\ncr\r bell\x07 caf\xC3\xA9 \xE2\x82\xAC";
  char out[256];
  qxJsonEscape(line, out, sizeof out);
  auto back = nlohmann::json::parse("\"" + std::string(out) + "\"").get<std::string>();
  EXPECT_EQ(back, line);
  // A cut never splits an escape or a UTF-8 sequence.
  for (size_t room = 1; room < 12; ++room) {
    char small[16];
    size_t n = qxJsonEscape("a\"\xC3\xA9\\\x01", small, room);
    EXPECT_LT(n, room);
    EXPECT_NO_THROW(nlohmann::json::parse("\"" + std::string(small, n) + "\"")) << room;
  }
}

TEST(QXLogDispatcher, JsonEscapeCases) {
  const std::string block(16, 'a');
  struct Case {
    std::string in;
    size_t room;  // bytes of the buffer, the terminator's included
    std::string out;
  };
  const Case cases[] = {
      {"plain text", 64, "plain text"},
      {"q\"b\\e", 64, "q\\\"b\\\\e"},
      {"\n\r\t", 64, "\\n\\r\\t"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), 64, "\\u0000\\u0001\\u0008\\u000c\\u001f"},
      {"\x7f \x20", 64, "\x7f  "},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 64, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Stray and cut-off sequences pass as they are; a special byte after them is still escaped.
      {"\xC3\"\xE2\x82\n\xA9\\\xFF", 64, "\xC3\\\"\xE2\x82\\n\xA9\\\\\xFF"},
      // Escapes at the first and last byte of a block of sixteen, and in the bytes after the last block.
      {"\"" + block + "\x01" + block.substr(1) + "\\" + "tail\"", 256,
       "\\\"" + block + "\\u0001" + block.substr(1) + "\\\\" + "tail\\\""},
      // Cut where the next escape or character would not fit.
      {"ab\"c", 4, "ab"},
      {"ab\"c", 5, "ab\\\""},
      {"a\xE2\x82\xAC", 4, "a"},
      {"a\xE2\x82\xAC", 5, "a\xE2\x82\xAC"},
      {"\x01", 6, ""},
      {"\x01", 7, "\\u0001"},
      {block + block, 20, std::string(19, 'a')},
      {"x", 1, ""},
      {"", 8, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.room + 16, '#');
    size_t n = qxJsonEscape(c.in, out.data(), c.room);
    EXPECT_EQ(std::string(out.data(), n), c.out) << testing::PrintToString(c.in) << " room " << c.room;
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out[c.room], '#') << "wrote past its room";
  }
}

// A long line of mixed text, cut at every room: always a prefix of its whole escape, ended at a character.
TEST(QXLogDispatcher, JsonEscapeOfALongLineCutsToAPrefixOfItsWholeEscape) {
  std::string line;
  for (int i = 0; i < 40; ++i) line += "word \xE2\x82\xAC\"\xC3\xA9\\ \x01" + std::string(i % 19, 'x');
  std::vector<char> out(line.size() * 6 + 1);
  const std::string whole(out.data(), qxJsonEscape(line, out.data(), out.size()));
  ASSERT_EQ(nlohmann::json::parse("\"" + whole + "\"").get<std::string>(), line);
  for (size_t room = 1; room <= whole.size() + 1; ++room) {
    size_t n = qxJsonEscape(line, out.data(), room);
    ASSERT_EQ(whole.compare(0, n, out.data(), n), 0) << room;
    ASSERT_TRUE(n == whole.size() || n + 6 >= room) << room;
    ASSERT_NO_THROW(nlohmann::json::parse("\"" + std::string(out.data(), n) + "\"")) << room;
  }
}

TEST(QXLogDispatcher, JsonEscapeOfLongRunsCutsAtEveryRoomToAPrefixOfTheText) {
  // Plain runs longer than a word, with each kind of special byte at every place within a word.
  const std::string specials[] = {"\"", "\\", "\n", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", " "};
  for (const std::string& special : specials) {
    for (size_t at = 0; at < 9; ++at) {
      const std::string line = std::string(at, 'a') + special + std::string(17, 'b') + special + "tail";
      char out[128];
      size_t whole = qxJsonEscape(line, out, sizeof out);
      ASSERT_EQ(nlohmann::json::parse("\"" + std::string(out, whole) + "\"").get<std::string>(), line);
      for (size_t room = 1; room <= whole + 1; ++room) {
        size_t n = qxJsonEscape(line, out, room);
        ASSERT_LT(n, room);
        ASSERT_EQ(out[n], '\0');
        std::string back = nlohmann::json::parse("\"" + std::string(out, n) + "\"").get<std::string>();
        ASSERT_EQ(line.compare(0, back.size(), back), 0) << room;
        // Cut only where the next escape or character (at most 6 bytes) would not fit.
        ASSERT_GE(n + 6, room) << room;
      }
    }
  }
}

TEST(QXLogDispatcher, PoolResultsAndMessageFormat) {
  StartedAgent agent;
  initKeywordForQXFDataTransfer();
  transfer("1%20h%3B9200%3B/a");
  int discarded = A().QXSys.discardCount.load();
  EXPECT_EQ(dumpDataforLog("x", 1), -99);  // no pool before the log thread connects
  EXPECT_EQ(A().QXSys.discardCount.load(), discarded + 1);
  EXPECT_TRUE(traceHas(agent, "Return = -99"));

  qxAppLogStruct.QXKLmaxBuffersforLog = 3;
  qxAppLogStruct.QXKLlogBufferSize = 10;
  ASSERT_EQ(buff_log_init(), 0);
  ASSERT_EQ(buff_log_init(), 0);
  EXPECT_EQ(A().logChunkCount, 3);  // set up once

  EXPECT_EQ(dumpDataforLog("abcde", 5), 0);
  EXPECT_EQ(dumpDataforLog("fghi", 4), 0);  // 9 of 10: one byte stays free
  EXPECT_EQ(dumpDataforLog("j", 1), 0);     // goes whole into the next chunk
  EXPECT_EQ(A().logReadListSizeLog, 1);
  EXPECT_EQ(dumpDataforLog("0123456789", 10), -3);  // longer than a chunk: one newline in the next
  EXPECT_EQ(dumpDataforLog("z", 1), 0);
  EXPECT_EQ(A().logReadListSizeLog, 2);
  EXPECT_EQ(poolText(), "abcdefghij\nz");
  discarded = A().QXSys.discardCount.load();
  EXPECT_EQ(dumpDataforLog("0123456789", 10), -1);  // no chunk follows
  EXPECT_EQ(A().QXSys.discardCount.load(), discarded + 1);
  movePartialToLogReadList();  // every chunk waits to be sent
  EXPECT_EQ(dumpDataforLog("y", 1), -2);
  EXPECT_EQ(A().QXSys.discardCount.load(), discarded + 2);
  moveToLogWriteList();  // the oldest chunk was sent: it takes lines again, from its start
  EXPECT_EQ(dumpDataforLog("y", 1), 0);
  EXPECT_EQ(A().writeListLog->buff[0], 'y');
}

TEST(QXLogDispatcher, LogLineElement) {
  StartedAgent agent;
  initKeywordForQXFDataTransfer();
  qxAppLogStruct.QXKLmaxBuffersforLog = 2;
  qxAppLogStruct.QXKLlogBufferSize = 65536;
  ASSERT_EQ(buff_log_init(), 0);
  QXPerThreadData_t td{};
  td.flowpathInstance = 5;

  dumpLogMessage(&td, "ignored while the transfer is off");
  EXPECT_EQ(poolText(), "");
  dumpLogMessage(&td, "");
  EXPECT_TRUE(traceHas(agent, "Log Message is Null. Hence Returning."));

  transfer("1%20h%3B9200%3B/a");
  const std::string line = "q\"b\\n\nc\x01 \xC3\xA9";
  ASSERT_EQ(dumpLogMessage(&td, line.c_str()), 0);
  A().QXSys.enableUpdateLogMsgForKL = 1;
  A().server.TestRunIDValue = 3;
  ASSERT_EQ(dumpLogMessage(&td, "second"), 0);
  A().QXSys.enableUpdateLogMsgForKL = 0;

  std::string text = poolText();
  ASSERT_EQ(text.back(), ',');
  auto elements = nlohmann::json::parse("[" + text.substr(0, text.size() - 1) + "]");
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0]["message"], line);
  EXPECT_EQ(elements[0]["type"], "INFO");
  std::string stamp = elements[0]["@timestamp"];
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
  EXPECT_EQ(elements[1]["message"].get<std::string>().rfind("second [TOPO:3:", 0), 0u);
  EXPECT_NE(elements[1]["message"].get<std::string>().find("][FP:3:5:"), std::string::npos);
}

TEST(QXLogDispatcher, TimeStampIsUtc) {
  time_t before = time(nullptr);
  std::string stamp = get_cur_date_time_forLDThread();
  time_t after = time(nullptr);
  struct tm tm {};
  ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << stamp;
  time_t t = timegm(&tm);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST(QXLogDispatcher, LongLineIsCutBeforeFormatting) {
  StartedAgent agent;
  initKeywordForQXFDataTransfer();
  qxAppLogStruct.QXKLmaxBuffersforLog = 2;
  qxAppLogStruct.QXKLlogBufferSize = 65536;
  ASSERT_EQ(buff_log_init(), 0);
  transfer("1%20h%3B9200%3B/a");
  std::string line(20000, '"');  // every byte doubles when escaped
  QXPerThreadData_t td{};
  ASSERT_EQ(dumpLogMessage(&td, line.c_str()), 0);
  std::string text = poolText();
  auto element = nlohmann::json::parse(text.substr(0, text.size() - 1));
  EXPECT_EQ(element["message"].get<std::string>(), std::string(11263 / 2, '"'));
}

namespace {
struct AlignedRoomFree {
  void operator()(char* room) const { ::operator delete(room, std::align_val_t(64)); }
};
}  // namespace

// Lines of every length around the blocks the scan and the escaper work in,
// starting at every offset within a block, with each kind of byte to escape
// (and bytes left as they are) at the edges of those blocks, many escapes in
// one line, and a line whose escape just fits: each element is exactly the
// line's escape between the fixed parts.
TEST(QXLogDispatcher, EveryElementHoldsTheLinesWholeEscape) {
  StartedAgent agent;
  initKeywordForQXFDataTransfer();
  qxAppLogStruct.QXKLmaxBuffersforLog = 2;
  qxAppLogStruct.QXKLlogBufferSize = 1 << 21;
  ASSERT_EQ(buff_log_init(), 0);
  transfer("1%20h%3B9200%3B/a");
  std::vector<std::string> lines;
  const std::string specials[] = {"\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "\xC3\xA9"};
  for (size_t length : {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 200})
    for (const std::string& special : specials)
      for (size_t at : {size_t{0}, size_t{1}, length / 2, length - 1, length})
        if (at + special.size() <= length) {
          std::string line(length, 'a' + static_cast<char>(at % 26));
          line.replace(at, special.size(), special);
          lines.push_back(line);
        }
  std::string many;
  for (int i = 0; i < 60; ++i) many += i % 3 ? "\\" : "x\x02";
  lines.push_back(many);
  lines.push_back(std::string(11263 / 2, '"') + "z");  // 11,263 bytes escaped: the most a line keeps
  QXPerThreadData_t td{};
  std::string expected;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Each line starts at its own offset from a 64-byte boundary and ends where its allocation
    // ends, so that a read past its terminator is one the sanitizers see.
    const size_t offset = i % 32;
    std::unique_ptr<char, AlignedRoomFree> room(
        static_cast<char*>(::operator new(offset + line.size() + 1, std::align_val_t(64))));
    char* const at = room.get() + offset;
    std::memcpy(at, line.c_str(), line.size() + 1);
    ASSERT_EQ(dumpLogMessage(&td, at), 0);
    std::vector<char> escaped(line.size() * 6 + 1);
    expected += "{\"message\":\"" +
                std::string(escaped.data(), qxJsonEscape(line, escaped.data(), escaped.size())) +
                "\", \"type\" : \"INFO\", \"@timestamp\": \"STAMP\"},";
  }
  const std::string text = std::regex_replace(poolText(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"), "STAMP");
  EXPECT_EQ(text, expected);
}

// Host threads log while the log thread's side posts chunk after chunk: every
// chunk is a batch of whole elements, each thread's lines come in the order it
// gave them, and every line arrives once or is counted as dropped.
TEST(QXLogDispatcher, ConcurrentLinesStayWholeElementsOfOneChunk) {
  StartedAgent agent;
  initKeywordForQXFDataTransfer();
  qxAppLogStruct.QXKLmaxBuffersforLog = 4;
  qxAppLogStruct.QXKLlogBufferSize = 4096;
  ASSERT_EQ(buff_log_init(), 0);
  transfer("1%20h%3B9200%3B/a");
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  const int discardedBefore = A().QXSys.discardCount.load();

  std::atomic<bool> producing{true};
  std::vector<std::string> batches;
  auto postReadList = [&batches] {
    while (nioSettings_t* chunk = qxLogChunkBeingSent()) {
      batches.emplace_back(chunk->buff, chunk->use_len.load());
      moveToLogWriteList();
    }
  };
  std::thread poster([&] {
    while (producing.load()) {
      movePartialToLogReadList();
      postReadList();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t)
    hosts.emplace_back([t] {
      QXPerThreadData_t td{};
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "t" + std::to_string(t) + " line \"" + std::to_string(i) + "\" " + std::string(i % 97, 'x');
        dumpLogMessage(&td, line.c_str());
      }
    });
  for (auto& h : hosts) h.join();
  producing = false;
  poster.join();
  movePartialToLogReadList();
  postReadList();

  std::vector<int> last(kThreads, -1);
  int received = 0;
  for (const std::string& batch : batches) {
    ASSERT_FALSE(batch.empty());
    ASSERT_EQ(batch.back(), ',');
    auto elements = nlohmann::json::parse("[" + batch.substr(0, batch.size() - 1) + "]");
    for (const auto& e : elements) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(e["message"].get<std::string>().c_str(), "t%d line \"%d\"", &t, &i), 2);
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_GT(i, last[t]) << "thread " << t;
      last[t] = i;
      ++received;
    }
  }
  EXPECT_EQ(received + (A().QXSys.discardCount.load() - discardedBefore), kThreads * kLines);
  EXPECT_GT(received, 0);
}
