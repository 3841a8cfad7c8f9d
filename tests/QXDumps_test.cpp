// Thread dumps on the control connection between their header and trailer,
// byte for byte, and the host-called heap-dump exports with their result lines
// and the file shipped on a bulk connection.
#include "QXDumps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "QXBCISettings.h"
#include "QXInstance.h"
#include "QXSocketManager.h"
#include "lws_handler.h"
#include "qx_sdk.h"
#include "qxcore.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::CollectorTransport;
using qxtest::ConnKind;

namespace {

using qxtest::kWait;

std::string gDumpText;
bool gNoText = false;
char* hostThreadDump() { return gNoText ? nullptr : gDumpText.data(); }

std::string gHeapDumpContent;
int hostHeapDump(const char* fileName) {
  std::ofstream(fileName, std::ios::binary) << gHeapDumpContent;
  return 1;
}
int failingHeapDump(const char*) { return 0; }

struct HostCallbacks {
  ~HostCallbacks() {
    thread_dump_callback_func.store(nullptr);
    heap_dump_callback_func.store(nullptr);
  }
};

// The control bytes from the first line beginning `word` on, once `complete` holds for them.
std::string controlBytesFrom(CollectorRun& run, const std::string& word,
                             const std::function<bool(const std::string&)>& complete) {
  std::string from;
  run.collector().waitForBytes(
      ConnKind::Control,
      [&](const std::string& b) {
        std::size_t at = b.find("\n" + word);
        from = at == std::string::npos ? "" : b.substr(at + 1);
        return !from.empty() && complete(from);
      },
      kWait);
  return from;
}

std::string dumpWithNewlines(std::size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "goroutine " + std::to_string(i) + " [running]:\n\tmain.work()\n";
  s.resize(size);
  return s;
}

std::string tiered(const std::string& head, const std::string& tail) {
  return head + "Tier=" + getTierName() + ";Server=" + getAppServerName() + ";Instance=" + getAppName() + ";" + tail;
}

}  // namespace

TEST(ThreadDump, HeaderBodyAndTrailerAreExactOnTcpAndWebsockets) {
  HostCallbacks restore;
  const std::string header = "qx_meta_data_rep:action=get_thread_dump;Size=";
  struct Case {
    CollectorTransport transport;
    std::size_t size;
  } cases[] = {{CollectorTransport::Tcp, 100 * 1024}, {CollectorTransport::Ws, 200 * 1024},
               {CollectorTransport::Wss, 64 * 1024}, {CollectorTransport::Tcp, 0}, {CollectorTransport::Ws, 0},
               {CollectorTransport::Wss, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(qxtest::transportName(c.transport)) + " " + std::to_string(c.size));
    CollectorRun run(c.transport);
    gDumpText = dumpWithNewlines(c.size);
    gNoText = false;
    thread_dump_callback_func.store(hostThreadDump);
    const std::string n = std::to_string(c.size);
    const std::string expected = header + n + ";CompressMode=0;\n" + gDumpText +
                                 "qx_meta_data_rep:action=get_thread_dump;result=Ok;Size=" + n + ";CompressMode=0;\n";
    ASSERT_TRUE(run.collector().sendControl("qx_meta_data_req:action=get_thread_dump;CompressMode=1;\n"));
    std::string got = controlBytesFrom(run, header, [&](const std::string& b) { return b.size() >= expected.size(); });
    EXPECT_EQ(got.substr(0, expected.size()), expected);
  }
}

TEST(ThreadDump, RequestsWithoutAModeOrWithoutADumpGetTheirErrorLines) {
  HostCallbacks restore;
  CollectorRun run;
  gDumpText = "a dump";
  struct Case {
    const char* request;
    thread_dump_func callback;
    bool noText;
    const char* reply;
  } cases[] = {
      {"qx_meta_data_req:action=get_thread_dump;", hostThreadDump, false,
       "qx_meta_data_rep:action=get_thread_dump;result=Error"},
      {"qx_meta_data_req:action=get_thread_dump;CompressMode=0;", nullptr, false,
       "qx_meta_data_rep:action=get_thread_dump;result=Error:<Unable to take threaddump please check in bci error log.>"},
      {"qx_meta_data_req:action=get_thread_dump;CompressMode=0;", hostThreadDump, true,
       "qx_meta_data_rep:action=get_thread_dump;result=Error:<Unable to take threaddump please check in bci error log.>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    thread_dump_callback_func.store(c.callback);
    gNoText = c.noText;
    const std::size_t before = run.collector().countLines(ConnKind::Control, qxtest::startsWith("qx_meta_data_rep"));
    ASSERT_TRUE(run.collector().sendControl(std::string(c.request) + "\n"));
    ASSERT_TRUE(run.collector().waitForLines(ConnKind::Control, qxtest::startsWith("qx_meta_data_rep"), before + 1,
                                             kWait));
    EXPECT_EQ(run.collector().lines(ConnKind::Control).back(), c.reply);
  }
}

// The exports run on a host thread: over a websocket their lines go to the control connection's own
// servicing thread, which writes them.
class HeapDump : public testing::TestWithParam<CollectorTransport> {};

TEST_P(HeapDump, ResultLinesAndTheShippedFileAnnounceWhatIsSent) {
  HostCallbacks restore;
  CollectorRun run(GetParam());
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Control, 1, kWait));
  const std::string dir = run.agent().agent().home.logsDir();
  const std::string word = "run_async_command_rep:command=kyi_get_java_heap_dump;req_id=1;";
  auto lastReplyTo = [&](const std::function<void()>& call, const std::string& prefix) {
    const std::size_t before = run.collector().countLines(ConnKind::Control, qxtest::startsWith(prefix));
    call();
    if (!run.collector().waitForLines(ConnKind::Control, qxtest::startsWith(prefix), before + 1, kWait))
      return std::string("<no reply>");
    std::string last;
    for (const std::string& l : run.collector().lines(ConnKind::Control))
      if (l.rfind(prefix, 0) == 0) last = l;
    return last;
  };
  gHeapDumpContent.assign(200000, '\0');
  for (std::size_t i = 0; i < gHeapDumpContent.size(); ++i) gHeapDumpContent[i] = static_cast<char>(i * 31 % 253);
  const std::string path = dir + "/heap.bin";

  heap_dump_callback_func.store(hostHeapDump);
  std::string line = "get_heap_dump;FileName=" + path;  // the name runs to the end of the line
  EXPECT_EQ(lastReplyTo([&] { handleHeapDump(line.data()); }, word), tiered(word, "Result=Success;"));
  heap_dump_callback_func.store(failingHeapDump);
  line = "get_heap_dump;FileName=" + dir + "/other.bin;req=2";
  EXPECT_EQ(lastReplyTo([&] { handleHeapDump(line.data()); }, word),
            tiered(word, "Result=Error;Output=Failed to generate output file for download due to some internal "
                         "error."));
  heap_dump_callback_func.store(nullptr);
  line = "get_heap_dump;FileName=" + path;
  EXPECT_EQ(lastReplyTo([&] { handleHeapDump(line.data()); }, word),
            tiered(word, "Result=Error;Output=Failed to generate output file for download due to some internal "
                         "error."));
  line = "get_heap_dump;File=x";
  EXPECT_EQ(lastReplyTo([&] { handleHeapDump(line.data()); }, "qx_meta_data_rep"),
            "qx_meta_data_rep:action=get_heap_dump;result=Error:<Unable to take heapDump Because Of Invalid file path");

  // The file: its first 131,072 bytes, announced as such.
  EXPECT_EQ(lastReplyTo([&] { SendHeapDumpResponse(const_cast<char*>(path.c_str())); }, word),
            tiered(word, "result=ok;content_size=131072"));
  auto& qxc = run.collector();
  ASSERT_TRUE(qxc.waitUntil(
      [&] {
        for (const auto& c : qxc.connections(ConnKind::Unknown))
          if (c.received == 131072 && !c.open) return true;
        return false;
      },
      kWait));
  std::string shipped;
  for (const auto& c : qxc.connections(ConnKind::Unknown))
    if (c.received == 131072) shipped = c.bytes;
  EXPECT_EQ(shipped, gHeapDumpContent.substr(0, 131072));
  // An unreadable file gets the failure line, not a header announcing bytes that never come.
  const std::string missing = dir + "/missing.bin";
  EXPECT_EQ(lastReplyTo([&] { SendHeapDumpResponse(const_cast<char*>(missing.c_str())); }, word),
            tiered(word, "Result=Error;Output=Failed to generate output file for download due to some internal "
                         "error."));
  if (GetParam() != CollectorTransport::Wss) return;
  // The websocket client has one bulk-data connection at a time: a file shipped from a host thread
  // while another is under way is refused, and goes out once that one has ended.
  auto shippedFiles = [&] {
    std::size_t n = 0;
    for (const auto& c : qxc.connections(ConnKind::Unknown)) n += c.received == 131072 && !c.open;
    return n;
  };
  const std::size_t announced = qxc.countLines(ConnKind::Control, qxtest::contains("result=ok;content_size="));
  lws_handler_t other{};
  ASSERT_TRUE(qxLwsClaimBulk(qxCurrentInstance(), &other));
  SendHeapDumpResponse(const_cast<char*>(path.c_str()));
  qxLwsReleaseBulk(qxCurrentInstance(), &other);
  EXPECT_EQ(lastReplyTo([&] { SendHeapDumpResponse(const_cast<char*>(path.c_str())); }, word),
            tiered(word, "result=ok;content_size=131072"));
  // Only the second call announced and shipped the file.
  EXPECT_EQ(qxc.countLines(ConnKind::Control, qxtest::contains("result=ok;content_size=")), announced + 1);
  EXPECT_TRUE(qxc.waitUntil([&] { return shippedFiles() == 2; }, kWait));
  EXPECT_EQ(shippedFiles(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, HeapDump, testing::Values(CollectorTransport::Tcp, CollectorTransport::Wss),
                         [](const testing::TestParamInfo<CollectorTransport>& info) {
                           return std::string(qxtest::transportName(info.param));
                         });

namespace {

std::atomic<int> gDumpCalls{0};
char* countedThreadDump() {
  ++gDumpCalls;
  return gDumpText.data();
}

struct ThresholdSeam {
  ~ThresholdSeam() { qxHeartBeatThresholdMs = 0; }
};

// A collector's heart-beats (signs of life that change no state), every `period` on its newest
// control connection, until stopped: the agent would otherwise give a quiet conversation up for the
// heart-beats of its own that go unanswered, or, with a short threshold, for its silence.
class HeartBeats {
 public:
  HeartBeats(qxtest::TestCollector& qxc, std::chrono::milliseconds period)
      : beater_([this, &qxc, period] {
          std::unique_lock<std::mutex> hold(lock_);
          while (!done_) {
            hold.unlock();
            qxc.sendControl("qx_control_req:action=reconnect;heartBeat;\n");
            hold.lock();
            stopped_.wait_for(hold, period, [this] { return done_; });
          }
        }) {}
  ~HeartBeats() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    stopped_.notify_all();
    if (beater_.joinable()) beater_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable stopped_;
  bool done_ = false;
  std::thread beater_;
};

}  // namespace

// A collector that stops reading in the middle of a 32 MiB dump holds the control thread no longer
// than the send limit (the heart-beat threshold): the conversation is given up, the requests that
// came behind the dump are dropped unanswered, and the agent registers again at once and handles
// the collector's lines there.
class StalledDump : public testing::TestWithParam<CollectorTransport> {};

TEST_P(StalledDump, TheControlThreadGivesUpWithinTheSendLimitAndRegistersAgain) {
  HostCallbacks restore;
  ThresholdSeam seam;
  gDumpText = dumpWithNewlines(32u << 20);
  gNoText = false;
  gDumpCalls = 0;
  thread_dump_callback_func.store(countedThreadDump);
  CollectorRun run(GetParam());
  auto& qxc = run.collector();
  HeartBeats beats(qxc, 300ms);
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, qxtest::kWait));
  constexpr auto kLimit = 2s;
  qxHeartBeatThresholdMs = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit).count();
  qxc.setStalled(ConnKind::Control);
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += "qx_meta_data_req:action=get_thread_dump;CompressMode=0;\n";
  const std::size_t registered = qxc.connectionCount(ConnKind::Control);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(qxc.sendControl(requests));
  // A stalled collector reads first lines still: the agent's registration on a new connection
  // shows that it gave the old one up.
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, registered + 1, qxtest::kWait));
  const auto gaveUp = std::chrono::steady_clock::now() - asked;
  // Back to the threshold of the settings, so that the quiet new connection is not given up.
  qxHeartBeatThresholdMs = 0;
  // The limit counts from the last byte the collector took; the dump's first megabytes fill the
  // network's buffers before that, and the retry wait comes after.
  EXPECT_LT(gaveUp, kLimit + 20s);
  EXPECT_EQ(gDumpCalls.load(), 1) << "requests of the given-up connection were handled";
  EXPECT_NE(run.agent().traceText().find("took no byte within the send limit"), std::string::npos);
  // The collector reads again: the agent handles its lines on the new connection.
  qxc.setStalled(ConnKind::Unknown);
  ASSERT_TRUE(qxc.sendHeartBeat(0, 1));
  EXPECT_TRUE(qxc.waitUntil([] { return QXProxyInstance->QXSys.dataConnState.load() == 0; }, qxtest::kWait));
  gDumpText = "small";
  const std::string reply = run.ask("qx_meta_data_req:action=get_thread_dump;CompressMode=0;",
                                    "qx_meta_data_rep:action=get_thread_dump;Size=", qxtest::kWait);
  EXPECT_EQ(reply, "qx_meta_data_rep:action=get_thread_dump;Size=5;CompressMode=0;");
}

INSTANTIATE_TEST_SUITE_P(Transports, StalledDump, testing::Values(CollectorTransport::Tcp, CollectorTransport::Ws),
                         [](const testing::TestParamInfo<CollectorTransport>& info) {
                           return std::string(qxtest::transportName(info.param));
                         });
