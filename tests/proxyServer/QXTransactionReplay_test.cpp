#include "proxyServer/QXTransactionReplay.h"

#include <apr_time.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "QXAutoInstrState.h"
#include "QXAutoInstrumentation.h"
#include "QXExceptionCaptureSettings.h"
#include "QXExceptionRecords.h"
#include "QXInstance.h"
#include "QXSys.h"
#include "QXBCISettings.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXHttpCapture.h"
#include "qxlb_encode.h"
#include "qxlb_mem_pool.h"
#include "support/tracing_fixture.h"

namespace {

using qxtest::pendingRecords;
using qxtest::TracingAgent;

constexpr long long kFpi = 4611686019707419393LL;
const std::string kFpiText = std::to_string(kFpi);

// Replays a frame of process `processIndex` of the instance.
int replay(const std::string& frame, int processIndex = 0) {
  return readDataMessage(frame.data() + QX_FRAME_HEADER_SIZE,
                         static_cast<long long>(frame.size() - QX_FRAME_HEADER_SIZE), frame.empty() ? 0 : frame[9], 0,
                         processIndex, 0, nullptr);
}
int replay(const QXFrame& f, int processIndex = 0) { return replay(qxFrameBytes(f), processIndex); }

std::string startFrame(long long fpi = kFpi) {
  return qxFrameBytes(qxTransactionStartFrame(-1, fpi, nullptr, "/shop/cart", nullptr, nullptr, nullptr, nullptr,
                                              qxtest::kTraceStartMs));
}

size_t filed() { return qxReplayTransactionCount(QXProxyInstance.get()); }
QXPerThreadData_t* engineState() { return getTLFromFPInstance(kFpiText.c_str()); }

// A frame cut to a body of `body` bytes, its newline kept.
std::string withBody(std::string frame, size_t body) {
  frame.resize(QX_FRAME_HEADER_SIZE + body);
  frame += '\n';
  return frame;
}

TEST(TransactionReplay, ATransactionLivesFromItsStartToItsReset) {
  TracingAgent tracing;
  QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  EXPECT_EQ(replay(qxMethodEntryFrame(0, kFpi, 1, "checkout", nullptr, nullptr, 0, nullptr)), 0);
  EXPECT_EQ(filed(), 0u);  // never started: dropped
  ASSERT_EQ(replay(startFrame()), 0);
  EXPECT_EQ(filed(), 1u);
  QXPerThreadData_t* s = engineState();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->flowpathInstance, kFpi);
  replay(qxMethodEntryFrame(0, kFpi, 1, "checkout", nullptr, nullptr, 0, nullptr));
  replay(qxMethodExitFrame(0, 200, 1, 0, 1, 3, kFpi, 0, "checkout", nullptr, 0, 0, nullptr));
  replay(qxTransactionEndFrame(200, kFpi, 0, 0, 0));
  EXPECT_EQ(filed(), 1u);  // the end leaves it filed: a reset follows
  std::vector<std::string> seq = pendingRecords({4});
  ASSERT_EQ(seq.size(), 1u);
  EXPECT_NE(seq[0].find(kFpiText), std::string::npos);
  replay(qxTransactionResetFrame(kFpi));
  EXPECT_EQ(filed(), 0u);
  EXPECT_EQ(isTlsSlotInUse(s), 0);
}

TEST(TransactionReplay, RejectedRecordsChangeNothing) {
  TracingAgent tracing;
  QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  ASSERT_EQ(replay(startFrame()), 0);
  QXPerThreadData_t* s = engineState();
  ASSERT_NE(s, nullptr);
  const std::string end = qxFrameBytes(qxTransactionEndFrame(200, kFpi, 0, 0, 0));
  std::string zeroInQuery = qxFrameBytes(qxMethodEntryFrame(0, kFpi, 1, "checkout", "ab", nullptr, 0, nullptr));
  zeroInQuery[QX_FRAME_HEADER_SIZE + 44 + 8] = '\0';
  const std::string traceIdPastBody =
      withBody(qxFrameBytes(qxHttpHeaderFrame(kFpi, "traceparent$x", "req", 200, 0, 1, "abcdef", nullptr, nullptr)),
               40 + 13 + 3 + 5);
  struct Case {
    const char* name;
    std::string frame;
    int result;
  };
  const Case cases[] = {
      {"end with a 30-byte body", withBody(end, 30), 0},
      {"end with a 31-byte body: the newline is no field", withBody(end, 31), 0},
      {"a zero byte inside an entry's query", zeroInQuery, 0},
      {"a trace id running past the body", traceIdPastBody, 0},
      {"type 8", [&] { std::string f = end; f[9] = 8; return f; }(), -1},
  };
  const int seqBefore = s->seqNum;
  for (const Case& c : cases) EXPECT_EQ(replay(c.frame), c.result) << c.name;
  EXPECT_EQ(readDataMessage(end.data(), 0, 3, 0, 0, 0, nullptr), -1);
  EXPECT_TRUE(pendingRecords({4}).empty());
  EXPECT_EQ(s->seqNum, seqBefore);
  EXPECT_EQ(s->OTL_traceID, nullptr);
  EXPECT_EQ(filed(), 1u);
  EXPECT_EQ(replay(end), 0);
  EXPECT_EQ(pendingRecords({4}).size(), 1u);
}

TEST(TransactionReplay, ARequestHeaderRecordCarriesTheTraceContext) {
  TracingAgent tracing;
  ASSERT_EQ(replay(startFrame()), 0);
  replay(qxHttpHeaderFrame(kFpi, nullptr, "req", 200, 0, 1, "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331",
                           "k=v"));
  QXPerThreadData_t* s = engineState();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->OTL_traceID, nullptr);
  EXPECT_STREQ(s->OTL_traceID, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_STREQ(s->OTL_parentID, "b7ad6b7169203331");
  EXPECT_STREQ(s->OTL_tracestate, "k=v");
  EXPECT_EQ(s->OTL_traceflag, 1);
}

// A client's trace context is request data: only a valid pair of hexadecimal ids reaches record 2, and a
// tracestate with a control byte never reaches the outgoing headers.
TEST(TransactionReplay, ForwardedTraceContextIsHeldToTheRulesOfIncomingHeaders) {
  TracingAgent tracing;
  QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  QXProxyInstance->QXSys.fpTraceLevel = 1;
  QXProxyInstance->QXSys.enableOTELStandard = 1;
  arrPropagationHeaders[HEADER_OPENTELEMETRY] = 1;
  const std::string trace = "0af7651916cd43dd8448eb211c80319c", parent = "b7ad6b7169203331";
  struct Case {
    const char* name;
    std::string traceId, parentId, tracestate;
    std::string record2End;  // the trace fields ending record 2 (refused ids leave the state's: none, flags 0)
    const char* keptTracestate;  // null: none stored (an empty text travels as absent)
  };
  const Case cases[] = {
      {"valid", trace, parent, "k=v", "," + trace + "," + parent + ",01\n", "k=v"},
      {"a comma and a line break in the trace id", "0af76519,6cd43dd\n2,0,x,y,z\n99,", parent, "k=v", ",,,00\n", "k=v"},
      {"upper-case hex", "0AF7651916CD43DD8448EB211C80319C", parent, "", ",,,00\n", nullptr},
      {"a 15-digit parent id", trace, parent.substr(1), "", ",,,00\n", nullptr},
      {"all-zero ids", std::string(32, '0'), std::string(16, '0'), "", ",,,00\n", nullptr},
      {"a line break in the tracestate", trace, parent, "k=v\r\nX-Evil:1", "," + trace + "," + parent + ",01\n",
       nullptr},
  };
  long long fpi = kFpi;
  for (const Case& c : cases) {
    ++fpi;
    ASSERT_EQ(replay(startFrame(fpi)), 0) << c.name;
    replay(qxHttpHeaderFrame(fpi, nullptr, "req", 200, 0, 1, c.traceId.c_str(), c.parentId.c_str(),
                             c.tracestate.c_str()));
    QXPerThreadData_t* s = getTLFromFPInstance(std::to_string(fpi).c_str());
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->OTL_tracestate ? std::string(s->OTL_tracestate) : "(none)",
              c.keptTracestate ? c.keptTracestate : "(none)")
        << c.name;
    replay(qxTransactionEndFrame(200, fpi, 0, 0, 0));
    std::string record2;
    for (const std::string& r : pendingRecords({2}))
      if (r.find("2," + std::to_string(fpi) + ",") == 0) record2 = r;
    ASSERT_GE(record2.size(), c.record2End.size()) << c.name;
    EXPECT_EQ(record2.substr(record2.size() - c.record2End.size()), c.record2End) << c.name << ": " << record2;
    EXPECT_EQ(std::count(record2.begin(), record2.end(), '\n'), 1) << c.name;
    replay(qxTransactionResetFrame(fpi));
  }
  EXPECT_NE(tracing.agent.traceText().find("Forwarded trace ids not valid, not kept: '0af76519%2C6cd43dd%A2"),
            std::string::npos);
  EXPECT_NE(tracing.agent.traceText().find("Forwarded tracestate not valid"), std::string::npos);
}

// An agent's exception report becomes the records a direct agent writes: each new text announced
// once, then record 38 with their ids; a cause whose length is negative is absent.
TEST(TransactionReplay, AnExceptionFrameWritesTheExceptionRecords) {
  TracingAgent tracing;
  setdefaultValuesForException();  // as a start command sets them
  exceptionMapInit();
  ASSERT_EQ(replay(startFrame()), 0);
  const std::string ex = qxFrameBytes(qxExceptionFrame(kFpi, qxtest::kTraceStartMs, "java.io.IOException",
                                                       "disk full", "Cart", "checkout", "no space", 7, "at Cart"));
  ASSERT_EQ(replay(ex), 0);
  std::vector<std::string> meta = pendingRecords({32, 33, 34, 35, 36});
  ASSERT_EQ(meta.size(), 5u);
  EXPECT_NE(meta[0].find("java.io.IOException"), std::string::npos) << meta[0];
  std::vector<std::string> records = pendingRecords({38});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("38," + kFpiText + ",", 0), 0u) << records[0];
  EXPECT_NE(records[0].find(",7,1,1,at Cart\n"), std::string::npos) << records[0];
  // The same texts again: no new announcement; a negative cause length leaves the cause out.
  std::string noCause = qxFrameBytes(qxExceptionFrame(kFpi, qxtest::kTraceStartMs, "java.io.IOException",
                                                      "disk full", "Cart", "checkout", nullptr, 7, "at Cart"));
  for (int i = 0; i < 4; ++i) noCause[QX_FRAME_HEADER_SIZE + 20 + i] = static_cast<char>(0xff);
  ASSERT_EQ(replay(noCause), 0);
  EXPECT_EQ(pendingRecords({32, 33, 34, 35, 36}).size(), 5u);
  records = pendingRecords({38});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].find(",7,1,-1,at Cart\n"), std::string::npos) << records[1];
}

TEST(TransactionReplay, AStartForAFiledKeyGivesTheEarlierStateBack) {
  TracingAgent tracing;
  ASSERT_EQ(replay(startFrame()), 0);
  QXPerThreadData_t* first = engineState();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(replay(startFrame()), 0);
  EXPECT_EQ(filed(), 1u);
  EXPECT_NE(engineState(), first);
  EXPECT_EQ(isTlsSlotInUse(first), 0);
}

// Two processes of one instance that use the same flowpath ids trace two transactions: the frames
// of one never end or reset the other's.
TEST(TransactionReplay, TwoProcessesWithTheSameIdsKeepTheirTransactionsApart) {
  TracingAgent tracing;
  QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  ASSERT_EQ(replay(startFrame(), 0), 0);
  ASSERT_EQ(replay(startFrame(), 1), 0);
  EXPECT_EQ(filed(), 2u);
  replay(qxTransactionEndFrame(200, kFpi, 0, 0, 0), 1);
  replay(qxTransactionResetFrame(kFpi), 1);
  EXPECT_EQ(filed(), 1u);
  QXStateHold first(qxReplayFindTransaction(QXProxyInstance.get(), "0:" + kFpiText));
  ASSERT_NE(first.state, nullptr);
  EXPECT_EQ(isTlsSlotInUse(first.state), 1);
  replay(qxTransactionEndFrame(500, kFpi, 0, 0, 0), 0);
  replay(qxTransactionResetFrame(kFpi), 0);
  EXPECT_EQ(filed(), 0u);
  EXPECT_EQ(pendingRecords({4}).size(), 2u);
}

// A thin "go" agent's start takes its correlation from the configured header name: with capture on,
// the value behind that name in the BT header text. Other agents, and agents of a TCP instance, send
// their own correlation argument.
TEST(TransactionReplay, AThinGoAgentsStartTakesTheConfiguredCorrelationHeader) {
  TracingAgent tracing;
  QXProxyInstance_t* rec = QXProxyInstance.get();
  qxPublishText(rec->QXSys.correlationIdHeader, "X-Corr=");
  struct Case {
    const char* agentType;
    int udp;
    char capture;
    const char* expected;
  } cases[] = {
      {"go", 1, 1, "abc"}, {"go", 1, 0, "X-Corr="}, {"Go", 1, 1, "1"}, {"php", 1, 1, "1"}, {"go", 0, 1, "1"},
  };
  const std::string start = qxFrameBytes(qxTransactionStartFrame(-1, kFpi, nullptr, "/cart", "X-Corr=abc&other=1&",
                                                                 nullptr, nullptr, "other=", 0));
  for (const Case& c : cases) {
    setAgentType(c.agentType);
    rec->QXSys.captureCorrelationEnabled = c.capture;
    const std::string key = c.udp ? "request-1" : "0:" + kFpiText;
    ASSERT_EQ(readDataMessage(start.data() + QX_FRAME_HEADER_SIZE, static_cast<long long>(start.size() - QX_FRAME_HEADER_SIZE),
                              QX_FRAME_TRANSACTION_START, -1, 0, c.udp, c.udp ? key.c_str() : nullptr),
              0);
    QXStateHold s(qxReplayFindTransaction(rec, key));
    ASSERT_NE(s.state, nullptr) << c.agentType << c.udp;
    EXPECT_STREQ(s.state->tlCorrelationIdHeader, c.expected) << c.agentType << " udp " << c.udp << " capture "
                                                              << int(c.capture);
  }
  rec->QXSys.captureCorrelationEnabled = 0;
}

// The sweep, with the stale age shortened as the proxy's seam shortens it, reclaims a transaction
// older than that age; a younger one stays, and so does one whose start time is unknown.
TEST(TransactionReplay, TheSweepKeepsATransactionWithoutStartTime) {
  TracingAgent tracing;
  QXProxyInstance_t* rec = QXProxyInstance.get();
  const long long now = apr_time_now();
  const struct Case {
    const char* name;
    long long startTime;  // µs since the epoch
    bool kept;
  } cases[] = {
      {"start time unknown", 0, true},
      {"younger than the age", now, true},
      {"older than the age", now - apr_time_from_sec(10), false},
  };
  std::vector<QXPerThreadData_t*> states;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(replay(startFrame(kFpi), i), 0);
    QXStateHold h(qxReplayFindTransaction(rec, std::to_string(i) + ":" + kFpiText));
    ASSERT_NE(h.state, nullptr);
    h.state->fpStartTimeforReset = cases[i].startTime;
    states.push_back(h.state);
  }
  const int defaultAge = qxStaleTransactionSeconds.exchange(2);
  qxReplaySweep({rec});
  qxStaleTransactionSeconds = defaultAge;
  EXPECT_EQ(filed(), 2u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(isTlsSlotInUse(states[i]), cases[i].kept ? 1 : 0) << cases[i].name;
    QXStateHold h(qxReplayFindTransaction(rec, std::to_string(i) + ":" + kFpiText));
    EXPECT_EQ(h.state != nullptr, cases[i].kept) << cases[i].name;
  }
}

// A php agent's method exits (the type in any case) feed a running auto-instrumentation session's
// timing table, also when their transaction is not filed; other agents' exits, and exits while no
// session runs, add nothing.
TEST(TransactionReplay, APhpAgentsMethodExitsFeedTheSessionsTimingTable) {
  TracingAgent tracing;
  QXProxyInstance_t* rec = QXProxyInstance.get();
  QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  setdefaultValues();
  ASSERT_EQ(replay(startFrame()), 0);
  const struct Case {
    const char* agentType;
    char session;
    long long fpi;
    bool timed;
  } cases[] = {
      {"java", 1, kFpi, false}, {"php", 1, kFpi, true}, {"PHP", 1, kFpi + 1, true}, {"php", 0, kFpi, false},
  };
  int n = 0;
  bool phpSeen = false;
  for (const Case& c : cases) {
    setAgentType(c.agentType);
    rec->qxAutoInstrumentation.isDebugSessionMode = c.session;
    const std::string name = "Cart.step" + std::to_string(n++);
    replay(qxMethodExitFrame(0, 200, 1, 0, 1, 3, c.fpi, 0, name.c_str(), nullptr, 0, 0, nullptr));
    QXAutoInstrState_t& st = qxAutoInstrState(rec);
    std::lock_guard<std::mutex> g(st.lock);
    phpSeen = phpSeen || strcasecmp(c.agentType, "php") == 0;
    EXPECT_EQ(st.timingCreated, phpSeen) << c.agentType;  // made for a php agent
    auto it = st.timing.find(std::string_view(name));
    ASSERT_EQ(it != st.timing.end(), c.timed) << c.agentType << " session " << int(c.session);
    if (c.timed) EXPECT_EQ(it->second.duration, 3) << c.agentType;
  }
  rec->qxAutoInstrumentation.isDebugSessionMode = 0;
}

// A test stop reclaims the states: what the agent sends afterwards for those transactions acts on
// none of them, even on a state reused since.
TEST(TransactionReplay, FramesAfterATestStopReclaimDoNotReachReusedStates) {
  TracingAgent tracing;
  ASSERT_EQ(replay(startFrame()), 0);
  QXPerThreadData_t* reclaimed = engineState();
  ASSERT_NE(reclaimed, nullptr);
  dumpFpFromBusyList();
  for (int i = 0; i < 70; ++i) ASSERT_EQ(replay(startFrame(kFpi + 1 + i)), 0);  // reuses every free state
  const size_t before = filed();
  const int seq = reclaimed->seqNum;
  replay(qxMethodEntryFrame(0, kFpi, 1, "checkout", nullptr, nullptr, 0, nullptr));
  replay(qxTransactionResetFrame(kFpi));
  EXPECT_EQ(filed(), before - 1);  // the stale entry is gone, the others stay
  EXPECT_EQ(reclaimed->seqNum, seq);
  EXPECT_EQ(isTlsSlotInUse(reclaimed), 1);
}

}  // namespace

namespace {

// Times from the wire outside what the encoder sends (negative, or far past any clock) are held to
// its range: the engine's sums and differences on them stay defined.
// The agent's frames reach the proxy later than the calls they tell of: the times they carry, not
// the proxy's clock, give the method's offset and the transaction's response time.
TEST(TransactionReplay, TheAgentsTimesGiveOffsetsAndResponseTime) {
  TracingAgent tracing;
  QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  const long long began = qxtest::kTraceStartMs - 10000;  // ten seconds before the proxy's clock
  ASSERT_EQ(replay(qxTransactionStartFrame(-1, kFpi, nullptr, "/shop/cart", nullptr, nullptr, nullptr, nullptr, began)),
            0);
  replay(qxMethodEntryFrame(0, kFpi, 1, "checkout", nullptr, nullptr, began + 5, nullptr));
  replay(qxMethodExitFrame(0, 200, 1, 0, 1, 20, kFpi, 0, "checkout", nullptr, 0, began + 25, nullptr));
  replay(qxTransactionEndFrame(200, kFpi, began + 40, 0, 0));
  replay(qxTransactionResetFrame(kFpi));
  const std::vector<std::string> ends = pendingRecords({4});
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(qxtest::recordField(ends[0], 5), "40") << ends[0];
  EXPECT_NE(ends[0].find("_0_5__"), std::string::npos) << ends[0];  // the entry 5 ms in
}

// The agent measured the CPU of its thread: the proxy's own thread, which only replays the frames,
// gives neither the method's nor the transaction's CPU time.
TEST(TransactionReplay, TheAgentsCpuTimesReachTheExitItemAndRecord4) {
  TracingAgent tracing;
  QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  QXProxyInstance->QXSys.enableCpuTime = 1;
  ASSERT_EQ(replay(startFrame()), 0);
  replay(qxMethodEntryFrame(0, kFpi, 1, "checkout", nullptr, nullptr, qxtest::kTraceStartMs + 5, nullptr));
  replay(qxMethodExitFrame(0, 200, 1, 0, 1, 20, kFpi, 4200, "checkout", nullptr, 0, qxtest::kTraceStartMs + 25,
                           nullptr));
  replay(qxTransactionEndFrame(200, kFpi, qxtest::kTraceStartMs + 40, 9100, 0));
  replay(qxTransactionResetFrame(kFpi));
  const std::vector<std::string> ends = pendingRecords({4});
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(qxtest::recordField(ends[0], 4), "9100") << ends[0];
  EXPECT_NE(ends[0].find("_1_20_4200___"), std::string::npos) << ends[0];  // the method's exit item
  EXPECT_NE(ends[0].find("_1_40_9100___"), std::string::npos) << ends[0];  // the transaction's own exit item
}

TEST(TransactionReplay, TimesOutsideTheEncodersRangeAreHeldToIt) {
  TracingAgent tracing;
  QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  std::string start = startFrame();
  for (int i = 0; i < 8; ++i) {
    start[QX_FRAME_HEADER_SIZE + 32 + i] = static_cast<char>(i == 7 ? 0x7f : 0xff);  // qTimeMS: the largest
    start[QX_FRAME_HEADER_SIZE + 40 + i] = static_cast<char>(i == 7 ? 0x80 : 0);     // start: the smallest
  }
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(replay(start), 0);
    std::string entry = qxFrameBytes(qxMethodEntryFrame(0, kFpi, 1, "checkout", nullptr, nullptr, 1, nullptr));
    for (int i = 0; i < 8; ++i) entry[QX_FRAME_HEADER_SIZE + 20 + i] = static_cast<char>(i == 7 ? 0x80 : 0);
    replay(entry);
    std::string end = qxFrameBytes(qxTransactionEndFrame(200, kFpi, 0, 0, 0));
    for (int i = 0; i < 8; ++i) end[QX_FRAME_HEADER_SIZE + 20 + i] = static_cast<char>(i == 7 ? 0x7f : 0xff);
    replay(end);
    replay(qxTransactionResetFrame(kFpi));
  }
  EXPECT_EQ(pendingRecords({4}).size(), 3u);
  EXPECT_EQ(filed(), 0u);
}

}  // namespace
