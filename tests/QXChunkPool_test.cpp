// Where a sender resumes its record stream on a new connection.
#include "QXChunkPool.h"

#include <gtest/gtest.h>

#include <string>

#include "QXDataDispatcher.h"

namespace {

struct Chunk {
  std::string bytes;
  nioSettings_t n{};
  explicit Chunk(std::string b, int sent) : bytes(std::move(b)) {
    n.buff = bytes.data();
    n.use_len = static_cast<int32_t>(bytes.size());
    n.send_len = sent;
    n.buff_size = n.capacity = static_cast<int32_t>(bytes.size());
  }
  std::string unsent() const { return bytes.substr(static_cast<size_t>(n.send_len)); }
};

struct PoolCase {
  const char* name;
  bool prevEndedRecord;
  const char* head;      // the chunk at the head when the connection ends (null: none)
  int sent;              // bytes of it handed to the old connection
  const char* next;      // the chunk the new connection sends first
  int lost;              // records counted as lost
  const char* resent;    // what the new connection sends of `next` (or of `head`)
};

class ResumeAtRecordBoundary : public testing::TestWithParam<PoolCase> {};

TEST_P(ResumeAtRecordBoundary, TheNewConnectionStartsWithAWholeRecord) {
  const PoolCase& c = GetParam();
  bool prevEnded = c.prevEndedRecord, skipTail = false;
  QXRecordBoundary b{prevEnded, skipTail};
  Chunk head(c.head ? c.head : "", c.sent);
  EXPECT_EQ(qxResumeAtRecordBoundary(b, c.head ? &head.n : nullptr), c.lost);
  EXPECT_EQ(qxResumeAtRecordBoundary(b, c.head ? &head.n : nullptr), 0) << "a loss is counted once";
  Chunk next(c.head ? c.head : c.next, c.head ? head.n.send_len : 0);
  qxSkipLostRecordTail(b, &next.n);
  EXPECT_EQ(next.unsent(), c.resent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResumeAtRecordBoundary,
    testing::Values(
        PoolCase{"CutInsideTheChunk", true, "1,a\n2,bb\n3,c\n", 6, nullptr, 0, "2,bb\n3,c\n"},
        PoolCase{"NothingOfTheChunkSentAfterAWholeRecord", true, "1,a\n2,b\n", 0, nullptr, 0, "1,a\n2,b\n"},
        PoolCase{"TheChunkFinishesARecordOfTheLastOne", false, "ail\n2,b\n", 2, nullptr, 1, "2,b\n"},
        // The last chunk sent ended inside a record whose rest is still with the producers.
        PoolCase{"NoChunkAfterARecordCut", false, nullptr, 0, "ail\n2,b\n", 1, "2,b\n"},
        PoolCase{"NoChunkAfterAWholeRecord", true, nullptr, 0, "1,a\n", 0, "1,a\n"}),
    [](const testing::TestParamInfo<PoolCase>& i) { return std::string(i.param.name); });

}  // namespace
