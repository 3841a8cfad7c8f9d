#include "proxyServer/QXRecordDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxlb_encode.h"

namespace {

struct Replayed {
  int type;
  std::string body;
};
std::vector<Replayed> gReplayed;

// Takes what the replay would take; a type outside 0 to 7 is no record.
int recordingReplay(const char* body, long long len, int type, int, int, int, const char*) {
  if (type < 0 || type >= QX_FRAME_TYPES) return -1;
  gReplayed.push_back({type, std::string(body, static_cast<size_t>(len))});
  return 0;
}

std::vector<int> decodeAll(const std::vector<std::string>& reads) {
  gReplayed.clear();
  QXFrameStream stream;
  for (const std::string& r : reads)
    EXPECT_EQ(decodeMessage(stream, r.data(), static_cast<int>(r.size()), 0, 0, 0, nullptr, recordingReplay), 0);
  std::vector<int> types;
  for (const Replayed& r : gReplayed) types.push_back(r.type);
  return types;
}

std::string withInt32(std::string f, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return f;
}

const std::string kEnd = qxFrameBytes(qxTransactionEndFrame(200, 7, 8, 9, 0));
const std::string kReset = qxFrameBytes(qxTransactionResetFrame(7));
const std::string kEntry = qxFrameBytes(qxMethodEntryFrame(0, 7, 1, "a^b\n", "^", nullptr, 5, nullptr));

TEST(RecordDecoder, StreamTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> types;
  };
  std::string badLast = kEnd;
  badLast.back() = 'x';
  std::string bar = kEnd;
  bar[13] = '#';
  const Case cases[] = {
      {"heart-beats and data-over only", "\n\n10,\n\n10,\n", {}},
      {"a text record line", "2,abc,1\n", {}},
      {"two frames back to back", kEnd + kReset, {3, 4}},
      {"texts with markers and newlines", kEntry + kReset, {0, 4}},
      {"header_len 13, then a frame", withInt32(kEnd, 1, 13) + kReset, {4}},
      {"type 8 is skipped as corrupt", withInt32(kEnd, 9, 8) + kReset, {4}},
      {"last byte not a newline", badLast + kReset, {4}},
      {"total_len 14", withInt32(kReset, 5, 14) + kReset, {4}},
      {"a separator other than '|'", bar, {3}},
      {"a huge total_len is corrupt and the scan goes on", withInt32(kEnd, 5, 0x7fffffff) + kReset, {4}},
      {"garbage between frames", kEnd + "zz^\x01" + kReset, {3, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeAll({c.bytes}), c.types) << c.name;
}

// Behind a line of a control connection: the complete frames go to the decoder, an unfinished one
// waits, and a line behind them is left for the line reader.
TEST(RecordDecoder, FramesBehindALineTable) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t length;
    bool unfinished, corrupt;
  };
  const std::string line = "qx_ctrl_msg_rep:result=Ok\n";
  const Case cases[] = {
      {"no marker", line, 0, false, false},
      {"one frame, then a line", kEnd + line, kEnd.size(), false, false},
      {"frames with markers and newlines inside, then a heart-beat", kEntry + kReset + "\n", kEntry.size() + kReset.size(),
       false, false},
      {"a frame cut in its header", kEnd + kReset.substr(0, 13), kEnd.size(), true, false},
      {"a frame cut in its body", kReset + kEntry.substr(0, kEntry.size() - 1), kReset.size(), true, false},
      {"a huge total_len", withInt32(kEnd, 5, 0x7fffffff) + line, 0, false, true},
      {"header_len 13", withInt32(kEnd, 1, 13), 0, false, true},
      {"a frame not closed by a newline", kReset + kEnd.substr(0, kEnd.size() - 1) + "x" + line, kReset.size(), false,
       true},
  };
  for (const Case& c : cases) {
    const QXFrameRun run = qxFrameRunAt(c.bytes);
    EXPECT_EQ(run.length, c.length) << c.name;
    EXPECT_EQ(run.unfinished, c.unfinished) << c.name;
    EXPECT_EQ(run.corrupt, c.corrupt) << c.name;
  }
}

TEST(RecordDecoder, HandsOverTheBodyWithItsNewline) {
  decodeAll({kEntry});
  ASSERT_EQ(gReplayed.size(), 1u);
  EXPECT_EQ(gReplayed[0].body, kEntry.substr(QX_FRAME_HEADER_SIZE));
}

// Whatever byte a read ends at, every frame is replayed once, whole.
TEST(RecordDecoder, AStreamCutAtEveryOffsetReplaysEachFrameOnce) {
  const std::string stream = "\n" + kEntry + kEnd + "\n" + kReset + "10,\n";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(decodeAll({stream.substr(0, cut), stream.substr(cut)}), (std::vector<int>{0, 3, 4})) << cut;
    EXPECT_EQ(gReplayed[0].body, kEntry.substr(QX_FRAME_HEADER_SIZE)) << cut;
  }
}

TEST(RecordDecoder, AFrameLongerThanTheBytesEndsTheScanOfOneBuffer) {
  QXDecodeCounts counts;
  gReplayed.clear();
  std::string bytes = kReset + withInt32(kEnd, 5, 100) + kReset;
  EXPECT_EQ(qxDecodeFrames(bytes, 0, 0, 0, nullptr, recordingReplay, &counts), kReset.size());
  EXPECT_EQ(counts.records, 1);
  EXPECT_EQ(counts.partial, 1);
  std::string cut = kReset + kEnd.substr(0, 5);
  EXPECT_EQ(qxDecodeFrames(cut, 0, 0, 0, nullptr, recordingReplay, &counts), kReset.size());
}

}  // namespace
