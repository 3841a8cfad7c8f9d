#include "qxlb_encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

int64_t le(const std::string& f, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(f.at(at + i))) << (8 * i);
  return bytes == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
}

struct Field {
  size_t offset;
  int bytes;
  int64_t value;
};

struct FrameCase {
  const char* name;
  QXFrame frame;
  int type;
  size_t length;
  std::vector<Field> fields;
  std::string strings;  // the bytes between the fixed part and the newline
};

// Each type's layout, lengths, clamps and string order, byte by byte.
TEST(FrameBuilder, EveryTypeIsLaidOutByteExact) {
  const FrameCase cases[] = {
      {"entry without texts", qxMethodEntryFrame(-5, 77, -1, nullptr, "", nullptr, 1234, nullptr), 0, 59,
       {{14, 4, 0}, {18, 8, 77}, {26, 8, 0}, {34, 8, 1234}, {42, 4, 0}, {46, 4, 0}, {50, 4, 0}, {54, 4, 0}}, ""},
      {"entry with texts", qxMethodEntryFrame(12, 5, 9, "m", "q\nx", "pp", 1, "db"), 0, 59 + 8,
       {{14, 4, 12}, {42, 4, 1}, {46, 4, 3}, {50, 4, 2}, {54, 4, 2}}, "mq\nxppdb"},
      {"exit", qxMethodExitFrame(3, 200, 1, 1, 11, 22, 33, -44, "name", "be", 55, 66, "ph"), 1, 91 + 8,
       {{14, 4, 200}, {18, 4, 3}, {22, 4, 1}, {26, 4, 1}, {30, 8, 11}, {38, 8, 22}, {46, 8, 33}, {54, 8, 0},
        {62, 4, 4}, {66, 4, 2}, {70, 4, 2}, {74, 8, 55}, {82, 8, 66}},
       "namebeph"},
      {"start", qxTransactionStartFrame(-1, 4611686018427387904LL, "h_1", "/u", nullptr, "c", "", "corr", 99), 2,
       63 + 3 + 2 + 1 + 4,
       {{14, 4, 3}, {18, 4, 2}, {22, 4, 0}, {26, 4, 1}, {30, 4, 0}, {34, 4, 4}, {38, 8, 4611686018427387904LL},
        {46, 8, 0}, {54, 8, 99}},
       "h_1/uccorr"},
      {"end", qxTransactionEndFrame(-200, 8, 9, 10, 1), 3, 47,
       {{14, 4, 0}, {18, 8, 8}, {26, 8, 9}, {34, 8, 10}, {42, 4, 1}}, ""},
      {"reset", qxTransactionResetFrame(-3), 4, 23, {{14, 8, 0}}, ""},
      {"exception", qxExceptionFrame(7, 8, "C", "mm", nullptr, "", nullptr, -2, nullptr), 5, 62,
       {{14, 4, 0}, {18, 4, 1}, {22, 4, 0}, {26, 4, 0}, {30, 4, 2}, {34, 4, 0}, {38, 4, 0}, {42, 8, 7}, {50, 8, 8}},
       "Cmm"},
      {"headers", qxHttpHeaderFrame(6, "a$b", "req", -1, -1, 1, "tid", nullptr, "st"), 6, 55 + 3 + 3 + 3 + 2,
       {{14, 4, -1}, {18, 4, 3}, {22, 4, 3}, {26, 4, 0}, {30, 4, 1}, {34, 4, 3}, {38, 4, 0}, {42, 4, 2}, {46, 8, 6}},
       "a$breqtidst"},
      {"exit by exception", qxExceptionMethodExitFrame(5, "mn", "bk", -9, 2), 7, 43 + 4,
       {{14, 4, 2}, {18, 4, 2}, {22, 4, 2}, {26, 8, 5}, {34, 8, 0}}, "mnbk"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = qxFrameBytes(c.frame);
    ASSERT_EQ(f.size(), c.length);
    EXPECT_EQ(f[0], '^');
    EXPECT_EQ(le(f, 1, 4), 12);
    EXPECT_EQ(le(f, 5, 4), static_cast<int64_t>(c.length));
    EXPECT_EQ(le(f, 9, 4), c.type);
    EXPECT_EQ(f[13], '|');
    for (const Field& fl : c.fields) EXPECT_EQ(le(f, fl.offset, fl.bytes), fl.value) << "offset " << fl.offset;
    size_t stringsAt = QX_FRAME_HEADER_SIZE + qxFrameFixedSize(c.type);
    EXPECT_EQ(f.substr(stringsAt, f.size() - stringsAt - 1), c.strings);
    EXPECT_EQ(f.back(), '\n');
  }
}

TEST(FrameBuilder, NoFrameIsBuiltPastTheCap) {
  std::string name(QX_FRAME_MAX_SIZE - 59, 'x');
  EXPECT_EQ(qxMethodEntryFrame(1, 1, 1, name.c_str(), nullptr, nullptr, 1, nullptr).totalLen, QX_FRAME_MAX_SIZE);
  name += 'x';
  QXFrame f = qxMethodEntryFrame(1, 1, 1, name.c_str(), nullptr, nullptr, 1, nullptr);
  EXPECT_EQ(f.totalLen, 0u);
  EXPECT_TRUE(qxFrameBytes(f).empty());
}

}  // namespace
