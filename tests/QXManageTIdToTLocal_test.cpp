// Thread callouts end to end: the hand-over marks in the sequence blob reach
// the collector in record 4, and the states prepared for the child threads are
// linked to their parent until the host cleans them.
#include "QXManageTIdToTLocal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/collector_run.h"
#include "support/tracing_fixture.h"

using qxtest::CollectorRun;

namespace {

long long idOf(qxBTHandle h) {
  QXStateHold hold(qxAcquireState(h));
  return hold.state ? hold.state->flowpathInstance : 0;
}

long long seqOf(qxBTHandle h) {
  QXStateHold hold(qxAcquireState(h));
  return hold.state ? hold.state->seqNum : 0;
}

TEST(ThreadCallOut, TwoChildThreadsMarkTheBlobAndGetLinkedStates) {
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));  // records are taken once the data connection is up
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  long long fpi = idOf(h);
  long long n = seqOf(h) + 1;
  EXPECT_EQ(setObjForThreadCallOut(h, 11), h);
  setObjForThreadCallOut(h, 12);
  for (long long child : {11, 12}) {
    SCOPED_TRACE(child);
    void* handle = getThreadIdToThreadLocal(child);
    QXPerThreadData_t* state = threadStateOfHandle(handle);
    ASSERT_NE(state, nullptr);
    // The parent has no first id of its own: both ids are the parent's.
    EXPECT_EQ(state->firstFlowpathInstance, fpi);
    EXPECT_EQ(state->prevFlowpathInstance, fpi);
    EXPECT_EQ(state->tlStatusCode, -3);
  }
  qx_bt_end(h, 200, 0, nullptr);
  std::string marks = "t" + std::to_string(n) + "_t" + std::to_string(n + 1) + "_";
  EXPECT_TRUE(run.waitForData(0, marks)) << run.dataBytes(0);
  std::string bytes = run.dataBytes(0);
  size_t record4 = bytes.find("\n4," + std::to_string(fpi) + ",");
  ASSERT_NE(record4, std::string::npos);
  EXPECT_NE(bytes.find(marks, record4), std::string::npos);
  cleanThreadIdToThreadLocal(11);
  cleanThreadIdToThreadLocal(12);
}

TEST(ThreadCallOut, KeysCleaningAndStaleHandles) {
  qxtest::TracingAgent agent;
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  QXPerThreadData_t* parent = qxAcquireState(h);
  parent->firstFlowpathInstance = 77;
  qxReleaseState(parent);
  // Ids of eight digits that share their first seven are different keys.
  setObjForThreadCallOut(h, 12345678);
  setObjForThreadCallOut(h, 12345679);
  setObjForThreadCallOut(h, -12345678);
  void* a = getThreadIdToThreadLocal(12345678);
  void* b = getThreadIdToThreadLocal(12345679);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(threadStateOfHandle(a), threadStateOfHandle(b));
  EXPECT_EQ(threadStateOfHandle(a)->firstFlowpathInstance, 77);
  EXPECT_EQ(threadStateOfHandle(a)->prevFlowpathInstance, idOf(h));
  EXPECT_NE(getThreadIdToThreadLocal(-12345678), nullptr);

  // A later callout to the same child relinks the state it has.
  QXPerThreadData_t* before = threadStateOfHandle(a);
  setObjForThreadCallOut(h, 12345678);
  EXPECT_EQ(getThreadStateOf(12345678), before);

  cleanThreadIdToThreadLocal(424242);  // never filed: nothing happens
  cleanThreadIdToThreadLocal(12345678);
  EXPECT_EQ(getThreadIdToThreadLocal(12345678), nullptr);
  EXPECT_EQ(threadStateOfHandle(a), nullptr) << "the host's handle is stale once cleaned";
  cleanThreadIdToThreadLocal(12345678);  // twice: nothing more
  EXPECT_NE(threadStateOfHandle(b), nullptr);

  // A second map drops (and frees) the states of the first.
  initQXManageTIdToTLocal();
  EXPECT_EQ(threadStateOfHandle(b), nullptr);
  EXPECT_EQ(getThreadIdToThreadLocal(12345679), nullptr);
  qx_bt_end(h, 200, 0, nullptr);
}

TEST(ThreadCallOut, AFullBlobCutsTheMark) {
  qxtest::TracingAgent agent;
  setMaxCharactersInSeqBlob(QX_SEQ_BLOB_SIZE + 1);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  QXPerThreadData_t* s = qxAcquireState(h);
  s->sequenceBlobLen = QX_SEQ_BLOB_SIZE - 3;
  std::memset(s->sequenceBlob, 'x', QX_SEQ_BLOB_SIZE - 3);
  qxReleaseState(s);
  setObjForThreadCallOut(h, 5);
  setObjForThreadCallOut(h, 6);
  s = qxAcquireState(h);
  EXPECT_EQ(s->sequenceBlobLen, QX_SEQ_BLOB_SIZE);
  EXPECT_EQ(s->sequenceBlob[QX_SEQ_BLOB_SIZE - 3], 't');
  EXPECT_EQ(s->sequenceBlob[QX_SEQ_BLOB_SIZE - 1], 0);
  s->sequenceBlobLen = 0;
  qxReleaseState(s);
  qx_bt_end(h, 200, 0, nullptr);
  cleanThreadIdToThreadLocal(5);
  cleanThreadIdToThreadLocal(6);
}

// A host that never cleans cannot grow the map without bound: past the cap a new thread id gets no state
// (counted, logged once), while a filed id is still relinked and a cleaned slot takes a new id.
TEST(ThreadCallOut, TheMapHoldsAtMostItsCap) {
  qxtest::TracingAgent agent;
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  for (long long id = 1; id <= QX_MAX_THREAD_STATES; ++id) ASSERT_NE(setThreadIdToThreadLocal(id), nullptr) << id;
  setObjForThreadCallOut(h, QX_MAX_THREAD_STATES + 1);
  EXPECT_EQ(getThreadIdToThreadLocal(QX_MAX_THREAD_STATES + 1), nullptr);
  EXPECT_EQ(setThreadIdToThreadLocal(QX_MAX_THREAD_STATES + 2), nullptr);
  EXPECT_EQ(qxCurrentInstance()->threadStatesRefused, 2);
  setObjForThreadCallOut(h, 7);
  EXPECT_EQ(getThreadStateOf(7)->prevFlowpathInstance, idOf(h));
  cleanThreadIdToThreadLocal(1);
  setObjForThreadCallOut(h, QX_MAX_THREAD_STATES + 1);
  EXPECT_NE(getThreadIdToThreadLocal(QX_MAX_THREAD_STATES + 1), nullptr);
  const std::string trace = agent.agent.traceText();
  const size_t first = trace.find("child states: thread id");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(trace.find("child states: thread id", first + 1), std::string::npos);
  qx_bt_end(h, 200, 0, nullptr);
  initQXManageTIdToTLocal();
  EXPECT_EQ(qxCurrentInstance()->threadStatesRefused, 0);
}

}  // namespace
