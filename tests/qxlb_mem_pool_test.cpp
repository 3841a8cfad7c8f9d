#include "qxlb_mem_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QXDataDispatcher.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "qx_agent.h"
#include "support/collector_run.h"
#include "support/data_records.h"
#include "support/test_collector.h"
#include "support/tracing_fixture.h"
#include "support/wait_bound.h"

namespace {

using qxtest::TracingAgent;

QXPerThreadData_t* take() {
  QXPerThreadData_t* s = qxPoolTakeState();
  qxReleaseState(s);
  return s;
}

std::vector<QXPerThreadData_t*> freeList() {
  std::vector<QXPerThreadData_t*> out;
  for (QXPerThreadData_t* s = qxCurrentInstance()->gFreeTLSHead; s; s = s->free_next) out.push_back(s);
  return out;
}

int freeCount() { return qxFreeStateCount(); }
int busyCount() { return qxBusyStateCount(); }

// Flowpath ids unique however many transactions begin in one millisecond (twenty bits of sequence).
const std::string kCaptureAllWithWideIds = std::string(qxtest::kCaptureAll) + "qxFlowpathMasks=0%203FFFFFFFFF%2020%20FFFFF;";

// The records 2 (flowpath header) and 4 (flowpath end) the data connections brought, by flowpath id.
struct FlowpathRecordsSeen {
  std::map<std::string, int> headers;
  std::map<std::string, std::vector<std::string>> ends;
};

FlowpathRecordsSeen flowpathRecordsSeen(const qxtest::TestCollector& collector) {
  FlowpathRecordsSeen seen;
  for (const qxtest::ConnectionRecord& c : collector.connections(qxtest::ConnKind::Data))
    for (const std::string& line : c.lines) {
      if (line.rfind("2,", 0) == 0) {
        const std::string ids = qxtest::fieldsOf(line)[1];  // "id" or "id:first:previous"
        ++seen.headers[ids.substr(0, ids.find(':'))];
      } else if (line.rfind("4,", 0) == 0) {
        seen.ends[qxtest::fieldsOf(line)[1]].push_back(line);
      }
    }
  return seen;
}

// Every transaction that reached the collector came with one record 2 and one record 4: the ids
// where that does not hold, each with what came for it.
std::vector<std::string> unpairedFlowpaths(const FlowpathRecordsSeen& seen) {
  std::vector<std::string> unpaired;
  for (const auto& [id, count] : seen.headers) {
    auto end = seen.ends.find(id);
    const std::size_t ends = end == seen.ends.end() ? 0 : end->second.size();
    if (count != 1 || ends != 1)
      unpaired.push_back(id + ": " + std::to_string(count) + " record 2, " + std::to_string(ends) + " record 4" +
                         (ends > 0 ? ", the last " + end->second.back() : ""));
  }
  for (const auto& [id, lines] : seen.ends)
    if (!seen.headers.count(id)) unpaired.push_back(id + ": no record 2, " + lines.front());
  return unpaired;
}

std::string firstFew(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < 5; ++i) out += lines[i] + "\n";
  return out;
}

}  // namespace

// Start-up makes no state: the first block is made when the first transaction takes one.
TEST(TransactionPool, FirstBlockAtTheFirstTakeAndTheSixtyFifthState) {
  TracingAgent agent;
  EXPECT_EQ(qxCurrentInstance()->gFreeTLSHead, nullptr);
  EXPECT_EQ(freeCount(), 0);
  EXPECT_EQ(qxCurrentInstance()->g_tlsidx, 0);
  std::vector<QXPerThreadData_t*> states{take()};
  for (QXPerThreadData_t* s : freeList()) states.push_back(s);
  ASSERT_EQ(states.size(), 64u);
  EXPECT_EQ(freeCount(), 63);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(states[i]->tlsIdx, i);
    EXPECT_EQ(states[i]->tlThreadId, i + 1);
    EXPECT_NE(states[i]->updateBTLock, nullptr);
    EXPECT_NE(states[i]->tlMonitorDataModel, nullptr);
  }
  for (int i = 1; i < 64; ++i) EXPECT_EQ(take(), states[i]);
  EXPECT_EQ(qxCurrentInstance()->gFreeTLSHead, nullptr);
  EXPECT_EQ(qxCurrentInstance()->gFreeTLSTail, nullptr);
  QXPerThreadData_t* s65 = take();
  ASSERT_NE(s65, nullptr);
  EXPECT_EQ(s65->tlsIdx, 64);
  EXPECT_EQ(s65->tlThreadId, 65);
  EXPECT_EQ(freeCount(), 63);
  EXPECT_EQ(busyCount(), 65);
  EXPECT_EQ(qxCurrentInstance()->g_tlsidx, 128);
  for (int i = 0; i < 64; ++i) free_tls_slot(states[i]);
  free_tls_slot(s65);
  EXPECT_EQ(freeCount(), 128);
  EXPECT_EQ(busyCount(), 0);
  EXPECT_EQ(qxCurrentInstance()->gBusyTLSHead, nullptr);
  EXPECT_EQ(qxCurrentInstance()->gBusyTLSTail, nullptr);
}

TEST(TransactionPool, ReturnedStatesQueueFirstInFirstOut) {
  TracingAgent agent;
  std::vector<QXPerThreadData_t*> all;
  for (int i = 0; i < 64; ++i) all.push_back(take());
  free_tls_slot(all[5]);
  EXPECT_EQ(qxCurrentInstance()->gFreeTLSHead, all[5]);
  EXPECT_EQ(qxCurrentInstance()->gFreeTLSTail, all[5]);
  free_tls_slot(all[2]);
  EXPECT_EQ(take(), all[5]);
  EXPECT_EQ(take(), all[2]);
  EXPECT_EQ(qxCurrentInstance()->g_tlsidx, 64);  // no block was made
}

TEST(TransactionPool, AStateGoesBackOnlyOnce) {
  TracingAgent agent;
  QXPerThreadData_t* a = take();
  QXPerThreadData_t* b = take();
  free_tls_slot(a);
  int f = freeCount();
  free_tls_slot(a);
  free_tls_slot(nullptr);
  EXPECT_EQ(freeCount(), f);
  EXPECT_EQ(busyCount(), 1);
  EXPECT_EQ(qxCurrentInstance()->gBusyTLSHead, b);
  std::string trace = agent.agent.traceText();
  EXPECT_NE(trace.find("is already free, not returned again"), std::string::npos);
  EXPECT_NE(trace.find("Null argument is passed, hence returning"), std::string::npos);
  EXPECT_EQ(isTlsSlotInUse(a), 0);
  EXPECT_EQ(isTlsSlotInUse(b), 1);
}

// A handle carries its state's generation: it stays stale after the state serves another transaction.
TEST(TransactionPool, HandleIsStaleAfterReuse) {
  TracingAgent agent;
  std::vector<QXPerThreadData_t*> all;
  for (int i = 0; i < 64; ++i) all.push_back(take());
  QXPerThreadData_t* s = all[0];
  qxBTHandle first = qxHandleOfState(s);
  QXPerThreadData_t* held = qxAcquireState(first);
  EXPECT_EQ(held, s);
  qxReleaseState(held);
  free_tls_slot(s);
  EXPECT_EQ(qxAcquireState(first), nullptr);
  ASSERT_EQ(take(), s);  // the only free state
  qxBTHandle second = qxHandleOfState(s);
  EXPECT_NE(second, first);
  EXPECT_EQ(qxAcquireState(first), nullptr);
  held = qxAcquireState(second);
  EXPECT_EQ(held, s);
  qxReleaseState(held);
  EXPECT_EQ(qxAcquireState(nullptr), nullptr);
}

// An address that is no state of the pool is refused without being read: it may be unmapped, or hold
// bytes that look like a busy state.
TEST(TransactionPool, AHandleThatIsNoStateIsRefusedUnread) {
  TracingAgent agent;
  QXPerThreadData_t* s = take();
  auto* heapBytes = new char[sizeof(QXPerThreadData_t)];
  std::memcpy(heapBytes, static_cast<void*>(s), sizeof(QXPerThreadData_t));  // a copy of a busy state
  int onStack = 0;
  const uintptr_t tag = reinterpret_cast<uintptr_t>(qxHandleOfState(s)) & ~((uintptr_t{1} << 48) - 1);
  struct Case {
    const char* name;
    uintptr_t address;
  } cases[] = {
      {"a stack variable", reinterpret_cast<uintptr_t>(&onStack)},
      {"a copy of a busy state on the heap", reinterpret_cast<uintptr_t>(heapBytes)},
      {"inside a busy state", reinterpret_cast<uintptr_t>(s) + 8},
      {"the end of the state's block", reinterpret_cast<uintptr_t>(s - s->tlsIdx + QX_TLS_BLOCK_SIZE)},
      {"an unmapped page", uintptr_t{4096}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qxAcquireState(reinterpret_cast<qxBTHandle>(c.address | tag)), nullptr) << c.name;
  }
  QXPerThreadData_t* held = qxAcquireState(qxHandleOfState(s));
  EXPECT_EQ(held, s);
  qxReleaseState(held);
  delete[] heapBytes;
  free_tls_slot(s);
}

TEST(TransactionPool, HotspotTableCoversEveryStateAndResetClearsItsEntry) {
  TracingAgent agent;
  EXPECT_EQ(qxCurrentInstance()->tlsdatastruct.load(), nullptr);  // made with the first block
  std::vector<QXPerThreadData_t*> all{take()};
  TLSDataTable* table = qxCurrentInstance()->tlsdatastruct.load();
  ASSERT_NE(table, nullptr);
  for (int i = 1; i < 65; ++i) all.push_back(take());
  ASSERT_NE(hotspotEntry(table, 127), nullptr);
  EXPECT_EQ(hotspotEntry(table, 128), nullptr);
  TLSDataStruct* e = hotspotEntry(table, all[64]->tlsIdx);
  *e = TLSDataStruct{all[64], 99, 12345};
  resetAllThreadLocals(all[64], nullptr);
  EXPECT_EQ(e->threadId, 99);
  resetAllThreadLocals(all[64], table);
  EXPECT_EQ(e->Tlsdata, nullptr);
  EXPECT_EQ(e->threadId, 0);
  EXPECT_EQ(e->timestamp, 0u);
}

TEST(TransactionPool, ProxyClientStatesHaveNoLocksNorCounters) {
  qxtest::StartedAgent agent("cppAgent");
  qxCurrentInstance()->QXSys.proxyMode = 1;
  QXPerThreadData_t* block = create_tls_pool(0);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < QX_TLS_BLOCK_SIZE; ++i) {
    EXPECT_EQ(block[i].updateBTLock, nullptr);
    EXPECT_EQ(block[i].tlMonitorDataModel, nullptr);
  }
}

// Test stop: every busy transaction is written as a complete record (type 7), its state goes back, its handle
// becomes stale, and the records are pushed once.
TEST(TransactionPool, TestStopReclaimsBusyStates) {
  TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  static int services = 0;
  qxCurrentInstance()->dataConnService = [] {
    ++services;
    return 0;
  };
  dumpFpFromBusyList();
  EXPECT_EQ(services, 0);
  std::vector<qxBTHandle> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(qx_bt_begin("/stop", nullptr, nullptr, nullptr, nullptr, nullptr));
  qxtest::advanceClock(40);
  dumpFpFromBusyList();
  EXPECT_EQ(services, 1);
  EXPECT_EQ(busyCount(), 0);
  EXPECT_EQ(freeCount(), 64);
  int completes = 0;
  for (const std::string& r : qxtest::pendingRecords({4})) {
    ++completes;
    EXPECT_NE(r.find(",200,10,0,40,2,7,,0,-1,1:0_0_0__\n"), std::string::npos) << r;
  }
  EXPECT_EQ(completes, 3);
  for (qxBTHandle h : handles) {
    EXPECT_EQ(qxAcquireState(h), nullptr);
    EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), -1);
  }
}

TEST(TransactionPool, TestStopAfterTheRunStoppedSendsNothing) {
  TracingAgent agent;
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxBTHandle h = qx_bt_begin("/stop", nullptr, nullptr, nullptr, nullptr, nullptr);
  qxCurrentInstance()->server.testRunRunning = 0;
  EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);  // nothing ends while the run is stopped
  EXPECT_EQ(busyCount(), 1);
  dumpFpFromBusyList();
  EXPECT_EQ(busyCount(), 0);
  EXPECT_EQ(qxtest::pendingRecords({2, 3, 4}).size(), 0u);
  EXPECT_EQ(qxAcquireState(h), nullptr);
}

// The reclaim waits for an API call still working on the state before it resets it.
TEST(TransactionPool, ReclaimWaitsForACallInProgress) {
  TracingAgent agent;
  qxBTHandle h = qx_bt_begin("/stop", nullptr, nullptr, nullptr, nullptr, nullptr);
  QXPerThreadData_t* held = qxAcquireState(h);
  ASSERT_NE(held, nullptr);
  std::atomic<bool> finished{false};
  std::thread reclaim([&] {
    tlqxApplication = QXProxyInstance;
    dumpFpFromBusyList();
    finished = true;
  });
  // Once the reclaim has marked the state, a new call finds the handle stale; a call that came
  // before the mark gives its hold back, as the host's call would on its way out.
  EXPECT_TRUE(qxtest::waitFor([&] {
    QXPerThreadData_t* again = qxAcquireState(h);
    if (!again) return true;
    qxReleaseState(again);
    return false;
  }, qxtest::kWait));
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(held->inUse.load(), 1);
  qxReleaseState(held);
  reclaim.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(busyCount(), 0);
  EXPECT_EQ(held->inUse.load(), 0);
}

// Nested holds of one thread: the reclaim waits for the last of them.
TEST(TransactionPool, ReclaimWaitsForEveryNestedHold) {
  TracingAgent agent;
  qxBTHandle h = qx_bt_begin("/stop", nullptr, nullptr, nullptr, nullptr, nullptr);
  std::vector<QXPerThreadData_t*> holds;
  for (int i = 0; i < 12; ++i) holds.push_back(qxAcquireState(h));
  ASSERT_NE(holds.back(), nullptr);
  std::atomic<bool> finished{false};
  std::thread reclaim([&] {
    tlqxApplication = QXProxyInstance;
    dumpFpFromBusyList();
    finished = true;
  });
  EXPECT_TRUE(qxtest::waitFor([&] { return qxHandleIsLive(h) == false; }, qxtest::kWait));
  while (!holds.empty()) {
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(holds.back()->inUse.load(), 1);
    qxReleaseState(holds.back());
    holds.pop_back();
  }
  reclaim.join();
  EXPECT_EQ(busyCount(), 0);
}

// Test stops reclaim transactions while host threads call methods on them, round after round: every
// call either works on its transaction before the reclaim takes it or finds the handle stale. Each
// thread also holds the other's handle meanwhile, so each state is held by two threads at once.
TEST(TransactionPool, ReclaimRacingMethodCallsOnTwoThreads) {
  TracingAgent agent(64, 65536);
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  for (int round = 0; round < 20; ++round) {
    qxBTHandle handles[2] = {qx_bt_begin("/race", nullptr, nullptr, nullptr, nullptr, nullptr),
                             qx_bt_begin("/race", nullptr, nullptr, nullptr, nullptr, nullptr)};
    ASSERT_NE(handles[1], nullptr);
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t)
      callers.emplace_back([&, t] {
        while (!stop.load()) {
          QXStateHold other(qxAcquireState(handles[1 - t]));
          qx_method_entry(handles[t], "m");
          qx_method_exit(handles[t], "m", nullptr);
          calls.fetch_add(1);
        }
      });
    EXPECT_TRUE(qxtest::waitFor([&] { return calls.load() > 20; }));
    dumpFpFromBusyList();
    EXPECT_FALSE(qxHandleIsLive(handles[0]));
    EXPECT_FALSE(qxHandleIsLive(handles[1]));
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(busyCount(), 0);
    EXPECT_EQ(qx_bt_end(handles[0], 200, 0, nullptr), -1);
  }
}

// Many threads take and return states at once; every state comes back exactly once.
TEST(TransactionPool, ConcurrentTransactionsReturnEveryStateOnce) {
  TracingAgent agent(64, 65536);
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        qxBTHandle h = qx_bt_begin("/c", nullptr, nullptr, nullptr, nullptr, nullptr);
        qx_method_entry(h, "m");
        qx_method_exit(h, "m", nullptr);
        if (qx_bt_end(h, 200, 0, nullptr) == 0) ++ended;
        EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), -1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), 2400);
  EXPECT_EQ(busyCount(), 0);
  EXPECT_EQ(freeCount(), qxCurrentInstance()->g_tlsidx);
  EXPECT_EQ(static_cast<int>(freeList().size()), freeCount());
}

// Sixteen host threads trace requests (methods, a database and an HTTP callout) and leave some open
// while the collector stops the run, whose reclaim takes the busy states from under them: every state
// comes back once, every open transaction is ended by the reclaim, each record the pool took
// reaches the collector or is counted as dropped, and every transaction has one header and one end.
TEST(TransactionPool, SixteenThreadsRacingATestStopLoseNoStateNorRecord) {
  qxtest::CollectorRun run;
  ASSERT_TRUE(run.start(kCaptureAllWithWideIds));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  std::atomic<bool> producing{true};
  std::atomic<int> traced{0};
  std::mutex openLock;
  std::vector<qxBTHandle> open;
  std::vector<std::thread> hosts;
  for (int t = 0; t < 16; ++t)
    hosts.emplace_back([&, t] {
      for (int i = 0; producing.load(); ++i) {
        if ((i + t) % 8 != 0) {
          if (qxtest::tracedRequest("/race/stop")) traced.fetch_add(1);
          continue;
        }
        qxBTHandle h = qx_bt_begin("/race/open", nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!h) continue;
        qx_method_entry(h, "held");
        qx_ip_db_callout_begin("held.db", h, "select 1", nullptr);
        std::lock_guard hold(openLock);
        open.push_back(h);
      }
    });
  EXPECT_TRUE(qxtest::waitFor([&] { return traced.load() > 1000; }));
  ASSERT_TRUE(run.stop());
  producing = false;
  for (std::thread& h : hosts) h.join();
  ASSERT_TRUE(run.collector().waitForClosed(qxtest::ConnKind::Data, 0, qxtest::kWait));
  ASSERT_TRUE(qxtest::waitFor([] { return QXProxyInstance->QXBCISetting.data_thread_running.load() == 0; }));

  EXPECT_EQ(busyCount(), 0);
  EXPECT_EQ(freeCount(), qxCurrentInstance()->g_tlsidx);
  EXPECT_EQ(static_cast<int>(freeList().size()), freeCount());
  for (qxBTHandle h : open) EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), -1);
  std::size_t received = 0;
  for (const qxtest::ConnectionRecord& c : run.collector().connections(qxtest::ConnKind::Data))
    received += qxtest::poolRecordsReceived(c);
  const long long dropped = qxtest::loggedDrops(run.agent().traceText());
  const std::size_t produced = qxtest::recordsProduced(run.records());
  EXPECT_EQ(static_cast<long long>(received), static_cast<long long>(produced) - dropped)
      << "produced " << produced << ", dropped " << dropped;
  // Nothing was dropped, so every transaction that wrote its header came with exactly one end, its
  // own or the reclaim's.
  EXPECT_EQ(dropped, 0);
  const std::vector<std::string> unpaired = unpairedFlowpaths(flowpathRecordsSeen(run.collector()));
  EXPECT_TRUE(unpaired.empty()) << unpaired.size() << " transactions, the first:\n" << firstFew(unpaired);
}

// Host threads that do nothing but end transactions while the collector stops the run, round after
// round: whether an end or the stop's reclaim ends a transaction, it ends once (one record 4 after
// its record 2), and every state comes back.
TEST(TransactionPool, EndsRacingTestStopsEndEachTransactionOnce) {
  qxtest::CollectorRun run;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(run.start(kCaptureAllWithWideIds));
    ASSERT_TRUE(run.waitForData(static_cast<std::size_t>(round), qxtest::kRecord99));
    std::atomic<bool> producing{true};
    std::atomic<int> ended{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 8; ++t)
      hosts.emplace_back([&] {
        while (producing.load()) {
          qxBTHandle h = qx_bt_begin("/race/end", nullptr, nullptr, nullptr, nullptr, nullptr);
          if (!h) continue;
          qx_method_entry(h, "work");
          qx_method_exit(h, "work", nullptr);
          if (qx_bt_end(h, 200, 0, nullptr) == 0) ended.fetch_add(1);
        }
      });
    EXPECT_TRUE(qxtest::waitFor([&] { return ended.load() > 500; }));
    ASSERT_TRUE(run.stop());
    producing = false;
    for (std::thread& h : hosts) h.join();
    ASSERT_TRUE(run.collector().waitForClosed(qxtest::ConnKind::Data, static_cast<std::size_t>(round), qxtest::kWait));
    ASSERT_TRUE(qxtest::waitFor([] { return QXProxyInstance->QXBCISetting.data_thread_running.load() == 0; }));
    EXPECT_EQ(busyCount(), 0);
    EXPECT_EQ(freeCount(), qxCurrentInstance()->g_tlsidx);
  }
  EXPECT_EQ(qxtest::loggedDrops(run.agent().traceText()), 0);
  const FlowpathRecordsSeen seen = flowpathRecordsSeen(run.collector());
  EXPECT_GT(seen.headers.size(), 2000u);
  const std::vector<std::string> unpaired = unpairedFlowpaths(seen);
  EXPECT_TRUE(unpaired.empty()) << unpaired.size() << " transactions, the first:\n" << firstFew(unpaired);
}

namespace {

// The collector's stop, landing while a host thread ends its transaction: once the end's record that
// begins with g_stopAfterRecord has gone into the pool, the stop is sent and the end goes on once the
// run is marked stopped (the stop's reclaim then waits for the end's hold).
std::atomic<const char*> g_stopAfterRecord{nullptr};
qxtest::CollectorRun* g_runToStop = nullptr;
void (*g_sinkBeforeStop)(const char*, int) = nullptr;

void stopAfterEndRecord(const char* data, int len) {
  if (g_sinkBeforeStop) g_sinkBeforeStop(data, len);
  const char* prefix = g_stopAfterRecord.load();
  if (!prefix || std::string_view(data, static_cast<std::size_t>(len)).rfind(prefix, 0) != 0) return;
  g_stopAfterRecord = nullptr;
  EXPECT_TRUE(g_runToStop->collector().sendControl("qx_control_req:action=stop_instrumentation;status=stopping;\n"));
  EXPECT_TRUE(qxtest::waitFor([] { return QXProxyInstance->server.testRunRunning.load() == 0; }));
}

}  // namespace

// A stop that lands while a transaction ends, after the end wrote its header or its end: the
// transaction reaches the collector with one header and the end's own record 4 (the status the host
// gave, not a test-stop end of type 7), and its state comes back.
TEST(TransactionPool, AStopLandingInAnEndLeavesTheEndsOwnRecord) {
  for (const char* stopAfter : {"2,", "4,"}) {
    SCOPED_TRACE(std::string("the stop lands after the end's record ") + stopAfter);
    qxtest::CollectorRun run;
    ASSERT_TRUE(run.start(kCaptureAllWithWideIds));
    ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
    g_runToStop = &run;
    g_sinkBeforeStop = qxDataRecordSink;
    qxDataRecordSink = stopAfterEndRecord;
    qxBTHandle h = nullptr;
    // A host thread of its own, whose cache of free states goes back to this run's pool when it ends.
    std::thread host([&] {
      h = qx_bt_begin("/stop/in/end", nullptr, nullptr, nullptr, nullptr, nullptr);
      qx_method_entry(h, "work");
      qx_method_exit(h, "work", nullptr);
      g_stopAfterRecord = stopAfter;
      EXPECT_EQ(qx_bt_end(h, 404, 0, nullptr), 0);
    });
    host.join();
    qxDataRecordSink = g_sinkBeforeStop;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(g_stopAfterRecord.load(), nullptr);
    ASSERT_TRUE(run.collector().waitForLines(qxtest::ConnKind::Control, qxtest::startsWith(qxtest::kStopReply), 1,
                                             qxtest::kWait));
    ASSERT_TRUE(run.collector().waitForClosed(qxtest::ConnKind::Data, 0, qxtest::kWait));
    ASSERT_TRUE(qxtest::waitFor([] { return QXProxyInstance->QXBCISetting.data_thread_running.load() == 0; }));
    EXPECT_EQ(busyCount(), 0);
    EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), -1);
    const FlowpathRecordsSeen seen = flowpathRecordsSeen(run.collector());
    ASSERT_EQ(seen.headers.size(), 1u);
    EXPECT_EQ(seen.headers.begin()->second, 1);
    ASSERT_EQ(seen.ends.size(), 1u);
    const std::vector<std::string>& ends = seen.ends.begin()->second;
    ASSERT_EQ(ends.size(), 1u) << firstFew(ends);
    EXPECT_EQ(seen.ends.begin()->first, seen.headers.begin()->first);
    const std::vector<std::string> fields = qxtest::fieldsOf(ends[0]);
    EXPECT_EQ(fields[2], "404") << ends[0];
    EXPECT_EQ(fields[7], "0") << ends[0];
  }
}
