// The auto-sensor pool: growth, splitting, drops reported as drops, and the
// record boundary at which sending resumes after a failed send.
#include "NIODataDispatcher.h"

#include <gtest/gtest.h>

#include <string>

#include "qx_agent.h"
#include "support/auto_sensor.h"
#include "support/test_collector.h"
#include "support/tracing_fixture.h"
#include "support/wait_bound.h"

using namespace qxtest;
using Ms = std::chrono::milliseconds;

namespace {

struct ASPoolTest : ::testing::Test {
  TracingAgent tracing;
  QXProxyInstance_t* app = qxCurrentInstance();

  void SetUp() override {
    ASNioInit();
    app->server.testRunRunning = 1;
    app->server.retryForAutoSensorConn = 1;
  }
  void TearDown() override { closeAutoSensorConnection(); }

  void smallChunks(int size, int minCount, int maxCount) {
    app->QXSys.bciASDataBufferMaxSize = size;
    app->QXSys.ASDataBuffMinCount = minCount;
    app->QXSys.ASDataBuffMaxCount = maxCount;
  }
  nioSettings_t* firstToSend() { return app->readListAS; }
};

TEST_F(ASPoolTest, FirstRecordGrowsThePoolAndSplitsAcrossChunks) {
  smallChunks(8, 2, 4);
  const int dropsBefore = app->QXSys.discardCount.load();
  EXPECT_EQ(dumpASData("74,abc\n", 7), 0);  // no chunk yet: the pool grows to two and takes it
  EXPECT_EQ(app->curBuffers, 2);
  EXPECT_EQ(dumpASData("74,d\n", 5), 0);  // one byte fits, the rest goes into the next chunk
  ASSERT_NE(firstToSend(), nullptr);
  EXPECT_EQ(std::string(firstToSend()->buff, 8), "74,abc\n7");
  EXPECT_EQ(std::string(app->QXBCIAgentBBAS.load()->buff, app->QXBCIAgentBBAS.load()->use_len), "4,d\n");
  EXPECT_EQ(app->QXSys.discardCount.load(), dropsBefore) << "records the grown pool took are no drops";
}

TEST_F(ASPoolTest, ARecordThatFindsNoRoomIsReportedAsDropped) {
  smallChunks(8, 2, 2);
  ASSERT_EQ(dumpASData("74,1234\n", 8), 0);
  ASSERT_EQ(dumpASData("74,5678\n", 8), 0);  // both chunks wait to be sent, none may be added
  int before = app->QXSys.discardCount.load();
  EXPECT_EQ(dumpASData("74,9\n", 5), 1);
  EXPECT_EQ(app->QXSys.discardCount.load(), before + 1) << "one record dropped is one drop";
  EXPECT_EQ(dumpASData(nullptr, 5), 1);
  EXPECT_EQ(dumpASData("x", 0), 1);
}

// A send that fails part-way through a record.
struct ResumeTest : ASPoolTest {
  TestCollector collector;
  void connect() {
    useCollectorForAutoSensor(collector.port());
    ASSERT_EQ(startASQXCollectorCommunication(), 0);
    ASSERT_NE(app->autoSensor.skt.load(), nullptr);
  }
  // Queues `bytes` in one chunk, marks `sent` of them as gone out on the connection, and breaks the connection.
  void failAfter(const std::string& bytes, int sent) {
    ASSERT_EQ(dumpASData(bytes.data(), static_cast<int>(bytes.size())), 0);
    moveCommonPartialToReadList();
    firstToSend()->send_len = sent;
    apr_socket_shutdown(app->autoSensor.skt.load(), APR_SHUTDOWN_WRITE);
    EXPECT_EQ(sendDataToQXC(), -1);
    EXPECT_EQ(app->retryFlagAS.load(), 1);
    EXPECT_EQ(app->autoSensor.skt.load(), nullptr);
  }
  std::string secondConnectionRecords() {
    EXPECT_TRUE(collector.waitForConnections(ConnKind::AutoSensor, 2, qxtest::kWait));
    EXPECT_EQ(sendDataToQXC(), 0);
    std::string out;
    collector.waitUntil(
        [&] {
          auto conns = collector.connections(ConnKind::AutoSensor);
          if (conns.size() < 2) return false;
          const std::string& b = conns[1].bytes;
          out = b.substr(b.find('\n') + 1);
          return !out.empty() && out.back() == '\n';
        },
        qxtest::kWait);
    return out;
  }
};

TEST_F(ResumeTest, TheCutRecordIsSentWholeOnTheNextConnection) {
  smallChunks(4096, 2, 4);
  connect();
  failAfter("74,first\n74,second\n", 12);  // "74,first\n74," went out, then the send failed
  connect();
  EXPECT_EQ(secondConnectionRecords(), "74,second\n");
}

TEST_F(ResumeTest, TheFirstRecordOfTheStreamCutIsSentWhole) {
  smallChunks(4096, 2, 4);
  connect();
  failAfter("74,only\n", 3);
  connect();
  EXPECT_EQ(secondConnectionRecords(), "74,only\n");
}

TEST_F(ResumeTest, ATailWhoseRecordBeganInASentChunkIsDroppedAndCounted) {
  smallChunks(4096, 2, 4);
  connect();
  app->asPrevChunkEndedRecord = false;  // the chunk before ended inside a record
  int before = app->QXSys.discardCount.load();
  failAfter("nd\n74,next\n", 1);
  EXPECT_EQ(app->QXSys.discardCount.load(), before + 1);
  connect();
  EXPECT_EQ(secondConnectionRecords(), "74,next\n");
}

}  // namespace
