#include "QXLogThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "QXLogDispatcher.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/collector_run.h"
#include "support/log_server.h"
#include "support/scoped_env.h"
#include "support/test_certs.h"
#include "support/wait_bound.h"

using namespace qxtest;

namespace {

using qxtest::A;

// The start fields that switch the transfer on to `server`, with a short flush interval.
std::string logStart(const LogServer& server, int flushMs = 40) {
  return std::string(kCaptureAll) + "enableQXKLDataTransfer=" + server.keywordValue() +
         ";QXKLFlushInterval=" + std::to_string(flushMs) + ";";
}

void logLine(const std::string& line) {
  qxBTHandle bt = qx_bt_begin("/log/line", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(bt, nullptr);
  sdk_dumpLogMessage(bt, line.c_str());
  qx_bt_end(bt, 200, 0, nullptr);
}

// A line given with the handle of a transaction that has ended is not logged.
void logLineOfEndedTransaction(const std::string& line) {
  qxBTHandle bt = qx_bt_begin("/log/ended", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(bt, nullptr);
  qx_bt_end(bt, 200, 0, nullptr);
  sdk_dumpLogMessage(bt, line.c_str());
}

std::vector<std::string> allMessages(const std::vector<LogRequest>& reqs) {
  std::vector<std::string> out;
  for (const LogRequest& r : reqs)
    for (std::string& m : r.messages()) out.push_back(std::move(m));
  return out;
}

auto hasMessages(size_t n) {
  return [n](const std::vector<LogRequest>& r) { return allMessages(r).size() >= n; };
}

bool logThreadRunning() { return A().QXBCISetting.log_thread_running.load() != 0; }
// Lines before the log thread's first connection find no pool and are dropped.
bool logThreadConnected() {
  return logThreadRunning() && std::atomic_ref<int>(A().logChunkCount).load() > 0;
}

// A run over TCP with the transfer on to a log server of its own (HTTPS, trusting the suite's CA).
struct LogRun {
  ScopedEnv env{{"SSL_CERT_FILE", testCertificates().caCert.c_str()}};
  LogServer server;
  CollectorRun run{CollectorTransport::Tcp};
  // Starts the run and waits for the log thread's connection.
  bool started(int flushMs = 40, const std::string& moreFields = "") {
    return run.start(logStart(server, flushMs) + moreFields) && waitFor(logThreadConnected, qxtest::kWait);
  }
};

}  // namespace

class LogUpload : public testing::TestWithParam<CollectorTransport> {
 protected:
  ScopedEnv env{{"SSL_CERT_FILE", testCertificates().caCert.c_str()}, {"KL_SERVER_HTTP_ENABLE", nullptr}};
};

TEST_P(LogUpload, LinesOfSeveralThreadsArriveInOrderAsTheyWere) {
  // Names with the characters a JSON string must escape.
  const std::string tier = "tier\"T\"\\1", server_ = "srv\\\"x", instance = "inst\"1\"", path = "/var/\"log\" \\app";
  ScopedEnv names{{"TRV_APP_AGENT_TIER", tier.c_str()},
                  {"TRV_APP_AGENT_SERVER", server_.c_str()},
                  {"TRV_APP_AGENT_INSTANCE", instance.c_str()}};
  LogServer server;
  CollectorRun run(GetParam());
  ASSERT_TRUE(run.start(logStart(server) + "QXKLLogPath=" + path + ";"));
  ASSERT_TRUE(waitFor(logThreadConnected, qxtest::kWait));
  const std::string odd = "quote\" back\\slash tab\t nl\n ctl\x01 caf\xC3\xA9 \xE2\x82\xAC";
  constexpr int kThreads = 4, kLines = 25;
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t)
    hosts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) logLine("t" + std::to_string(t) + " line " + std::to_string(i));
    });
  for (std::thread& h : hosts) h.join();
  logLine(odd);
  ASSERT_TRUE(server.waitFor(hasMessages(kThreads * kLines + 1)));

  std::vector<LogRequest> reqs = server.requests();
  const LogRequest& first = reqs.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/logs/in");
  EXPECT_EQ(first.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.headers.at("content-length"), std::to_string(first.body.size()));
  ASSERT_FALSE(first.json.is_null()) << first.body;
  const nlohmann::json header = {{"path", path}, {"server", server_}, {"tier", tier}, {"ver", "1"}, {"host", instance}};
  for (const LogRequest& r : server.requests()) EXPECT_EQ(r.json["header"], header) << r.body.substr(0, 200);

  std::vector<std::string> msgs = allMessages(reqs);
  for (int t = 0; t < kThreads; ++t) {
    int next = 0;
    std::string prefix = "t" + std::to_string(t) + " line ";
    for (const std::string& m : msgs)
      if (m.rfind(prefix, 0) == 0) EXPECT_EQ(m, prefix + std::to_string(next++));
    EXPECT_EQ(next, kLines);
  }
  EXPECT_EQ(msgs.back(), odd);  // the same text, escapes and UTF-8 included
  for (const LogRequest& r : reqs) {
    for (const auto& m : r.json["msg"]) {
      std::string stamp = m["@timestamp"];
      EXPECT_EQ(stamp.back(), 'Z');
      EXPECT_EQ(m["type"], "INFO");
    }
  }
  EXPECT_EQ(server.connections(), 1);  // one kept connection
}

TEST_P(LogUpload, StopPostsWhatIsPendingAndEndsTheThreadANewStartStartsOne) {
  LogServer server;
  CollectorRun run(GetParam());
  ASSERT_TRUE(run.start(logStart(server, 60000)));
  ASSERT_TRUE(waitFor(logThreadConnected, qxtest::kWait));
  EXPECT_EQ(check_captureAppLog_thread(), 1);  // one log thread per instance
  EXPECT_NE(run.agent().traceText().find("Log thread already exist."), std::string::npos);
  logLine("pending at the stop");
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(server.waitFor(hasMessages(1)));
  EXPECT_EQ(allMessages(server.requests()).front(), "pending at the stop");
  ASSERT_TRUE(waitFor([] { return !logThreadRunning(); }));
  ASSERT_TRUE(run.start(logStart(server)));
  ASSERT_TRUE(waitFor(logThreadConnected, qxtest::kWait));
  logLine("second run");
  ASSERT_TRUE(server.waitFor(hasMessages(2)));
}

TEST_P(LogUpload, TheSuffixIsInTheLinesOnlyWhileItIsOn) {
  LogServer server;
  CollectorRun run(GetParam());
  ASSERT_TRUE(run.start(logStart(server) + "enableUpdateLogMsgForKL=0;"));
  ASSERT_TRUE(waitFor(logThreadConnected, qxtest::kWait));
  logLine("off");
  logLineOfEndedTransaction("ended, off");
  ASSERT_TRUE(server.waitFor(hasMessages(1)));
  ASSERT_TRUE(run.modify("enableUpdateLogMsgForKL=1;"));
  logLineOfEndedTransaction("ended, on");
  logLine("on");
  ASSERT_TRUE(server.waitFor(hasMessages(2)));
  ASSERT_TRUE(run.modify("enableUpdateLogMsgForKL=0;"));
  logLine("off again");
  ASSERT_TRUE(server.waitFor(hasMessages(3)));
  std::vector<std::string> msgs = allMessages(server.requests());
  EXPECT_EQ(msgs[0], "off");
  const std::string tier = A().QXBCISetting.tierName ? A().QXBCISetting.tierName : "";
  EXPECT_EQ(msgs[1].rfind("on [TOPO:", 0), 0u) << msgs[1];
  EXPECT_NE(msgs[1].find(":" + tier + ":"), std::string::npos) << msgs[1];
  EXPECT_NE(msgs[1].find("][FP:"), std::string::npos) << msgs[1];
  EXPECT_EQ(msgs[2], "off again");
}

INSTANTIATE_TEST_SUITE_P(Transports, LogUpload,
                         testing::Values(CollectorTransport::Tcp, CollectorTransport::Ws, CollectorTransport::Wss),
                         [](const auto& info) { return std::string(transportName(info.param)); });

TEST(LogUploadFailures, ClosedConnectionResendsTheBatchNon2xxDropsIt) {
  LogRun r;
  LogServer& server = r.server;
  server.queueReply({LogReply::Close});
  ASSERT_TRUE(r.started());
  logLine("survives the close");
  // The first copy meets the close; the same batch comes again on a new connection.
  ASSERT_TRUE(server.waitFor(hasMessages(2), qxtest::kWait));
  std::vector<std::string> msgs = allMessages(server.requests());
  EXPECT_EQ(msgs[0], "survives the close");
  EXPECT_EQ(msgs[1], "survives the close");
  EXPECT_GE(server.connections(), 2);
  // The new connection comes after the 2 s wait (a little less may pass between the two reads).
  std::vector<LogRequest> reqs = server.requests();
  EXPECT_GE(reqs[1].received - reqs[0].received, std::chrono::milliseconds(1900));

  server.queueReply({LogReply::Status, 500});
  logLine("refused");
  ASSERT_TRUE(server.waitFor(hasMessages(3)));
  ASSERT_TRUE(waitFor([] { return qxLogBatchesDropped() == 1; }));
  server.queueReply({LogReply::Split, 201});
  logLine("split reply");
  logLine("after it");
  ASSERT_TRUE(server.waitFor(hasMessages(5)));
  EXPECT_EQ(qxLogBatchesDropped(), 1);
}

TEST(LogUploadFailures, ASlowReplyIsAwaitedARestartedServerGetsTheNextBatch) {
  LogRun r;
  LogServer& server = r.server;
  ASSERT_TRUE(r.started());
  server.queueReply({LogReply::Status, 200, 800});
  logLine("slow reply");
  ASSERT_TRUE(server.waitFor(hasMessages(1)));
  logLine("behind the slow reply");
  ASSERT_TRUE(server.waitFor(hasMessages(2)));
  std::vector<LogRequest> reqs = server.requests();
  // The next batch goes out on the same connection once the slow reply has been read.
  EXPECT_GE(reqs.back().received - reqs.front().received, std::chrono::milliseconds(800));
  EXPECT_EQ(server.connections(), 1);

  // The server has the batch once the agent has its reply (a restart before that gets the batch again).
  ASSERT_TRUE(waitFor([] { return qxLogChunkBeingSent() == nullptr; }));
  server.restart();
  logLine("after the restart");
  ASSERT_TRUE(server.waitFor(hasMessages(3)));
  std::vector<std::string> msgs = allMessages(server.requests());
  EXPECT_EQ(msgs, (std::vector<std::string>{"slow reply", "behind the slow reply", "after the restart"}));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(qxLogBatchesDropped(), 0);
}

TEST(LogUploadFailures, AStalledServerBlocksNeitherHostCallsNorShutdown) {
  LogRun r;
  LogServer& server = r.server;
  ASSERT_TRUE(r.started());
  server.queueReply({LogReply::Stall});
  logLine("never answered");
  ASSERT_TRUE(server.waitFor(hasMessages(1)));  // the log thread waits for the reply from here on
  // Host lines while it waits: each call returns, taken or dropped, however full the pool gets.
  std::atomic<bool> hostDone{false};
  std::thread host([&] {
    qxBTHandle bt = qx_bt_begin("/log/stalled", nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < 20000; ++i) sdk_dumpLogMessage(bt, "a line while the server stalls");
    qx_bt_end(bt, 200, 0, nullptr);
    hostDone = true;
  });
  EXPECT_TRUE(waitFor([&] { return hostDone.load(); }, qxtest::kWait));
  host.join();
  // Shutdown ends the wait for the reply instead of sitting out the 60 s network time-out.
  const auto begun = std::chrono::steady_clock::now();
  r.run.agent().stop();
  EXPECT_FALSE(logThreadRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
}

TEST(LogUploadFailures, UntrustedCertificatesAreRefusedPlainHttpOnlyWhenAsked) {
  const TestCertificates& certs = testCertificates();
  ScopedEnv env{{"SSL_CERT_FILE", certs.caCert.c_str()}};
  struct Case {
    const char* name;
    std::string cert, key;
  } cases[] = {{"self-signed", certs.selfSignedCert, certs.selfSignedKey},
               {"wrong host", certs.wrongHostCert, certs.wrongHostKey}};
  CollectorRun run(CollectorTransport::Tcp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogServer server(LogServer::Options{true, c.cert, c.key});
    ASSERT_TRUE(run.start(logStart(server)));
    ASSERT_TRUE(waitFor([] { return logThreadRunning(); }));
    logLine("never sent");
    ASSERT_TRUE(waitFor([&] { return server.connections() >= 1; }, qxtest::kWait));
    ASSERT_TRUE(run.stop());
    ASSERT_TRUE(waitFor([] { return !logThreadRunning(); }, qxtest::kWait));
    EXPECT_TRUE(server.requests().empty());
  }
  env.set("KL_SERVER_HTTP_ENABLE", "1");
  LogServer plain(LogServer::Options{false, "", ""});
  ASSERT_TRUE(run.start(logStart(plain)));
  ASSERT_TRUE(waitFor(logThreadConnected, qxtest::kWait));
  logLine("plain");
  ASSERT_TRUE(plain.waitFor(hasMessages(1)));
}

namespace {

// Shortens the log thread's wait before a new connection and, when `networkMs` is not 0, the
// time-out of its network waits, for as long as it lives.
struct LogThreadWaits {
  LogThreadWaits(int retryMs, int networkMs)
      : retryBefore(qxLogRetryWaitMs.exchange(retryMs)), networkBefore(qxLogNetworkWaitMs.exchange(networkMs)) {}
  ~LogThreadWaits() {
    qxLogRetryWaitMs = retryBefore;
    qxLogNetworkWaitMs = networkBefore;
  }
  int retryBefore, networkBefore;
};

size_t copiesOf(const std::vector<LogRequest>& reqs, const std::string& line) {
  std::vector<std::string> msgs = allMessages(reqs);
  return static_cast<size_t>(std::count(msgs.begin(), msgs.end(), line));
}

}  // namespace

// Every framing of a reply is read to its end, so the next batch goes out on the same connection.
TEST(LogReplies, EveryFramingIsReadWholeOnTheKeptConnection) {
  LogRun r;
  LogServer& server = r.server;
  ASSERT_TRUE(r.started());
  struct Case {
    const char* name;
    LogReply reply;
  } cases[] = {
      {"chunked, with an extension and a trailer", {LogReply::Chunked, 200}},
      {"204 without a body", {LogReply::Raw, 204, 0, "HTTP/1.1 204 No Content\r\n\r\n"}},
      {"an interim reply first",
       {LogReply::Raw, 200, 0, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
      {"split in two writes", {LogReply::Split, 201}},
      {"a body of more than one read", {LogReply::Raw, 200, 0,
                                        "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'b')}},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.queueReply(c.reply);
    logLine(c.name);
    ASSERT_TRUE(server.waitFor(hasMessages(++sent)));
  }
  logLine("after them all");
  ASSERT_TRUE(server.waitFor(hasMessages(++sent)));
  std::vector<LogRequest> reqs = server.requests();
  EXPECT_EQ(allMessages(reqs).size(), sent);
  for (const Case& c : cases) EXPECT_EQ(copiesOf(reqs, c.name), 1u) << c.name;
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(qxLogBatchesDropped(), 0);
}

// A reply that cannot be had whole (one that never ends within the time-out, however steadily its
// bytes come, or one larger than an answer to a batch may be) is given up: the connection goes
// and the batch is sent again on a new one. Except for the trickle, the time-out stays at its 60 s,
// so only the size bounds can end these within the wait.
TEST(LogReplies, RepliesThatCannotBeHadWholeAreGivenUpAndTheBatchSentAgain) {
  LogThreadWaits waits(50, 0);
  LogRun r;
  LogServer& server = r.server;
  ASSERT_TRUE(r.started());
  auto held = [](std::string text) { return LogReply{LogReply::Raw, 200, 0, std::move(text), true}; };
  struct Case {
    const char* name;
    LogReply reply;
    int networkMs;
  } cases[] = {
      {"a trickling body", {LogReply::Trickle}, 1000},
      {"a Content-Length of a terabyte", held("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nx"), 0},
      {"a chunk size that overflows",
       held("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nx"), 0},
      {"a chunk size past the bound", held("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\nx"), 0},
      {"a body to the close past the bound", held("HTTP/1.1 200 OK\r\n\r\n" + std::string(1200000, 'b')), 0},
      {"a head that does not end", held("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(60000, 'p')), 0},
  };
  int connections = server.connections();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxLogNetworkWaitMs = c.networkMs;
    server.queueReply(c.reply);
    logLine(c.name);
    ASSERT_TRUE(server.waitFor([&](const auto& reqs) { return copiesOf(reqs, c.name) == 2; }));
    EXPECT_EQ(server.connections(), ++connections);
  }
  EXPECT_EQ(qxLogBatchesDropped(), 0);
}

// A batch whose connection breaks three times is dropped and counted; the next one goes out.
TEST(LogUploadFailures, ABatchLostThreeTimesIsDroppedAndCounted) {
  LogThreadWaits waits(50, 0);
  LogRun r;
  LogServer& server = r.server;
  for (int i = 0; i < 3; ++i) server.queueReply({LogReply::Close});
  ASSERT_TRUE(r.started());
  logLine("lost three times");
  ASSERT_TRUE(server.waitFor(hasMessages(3)));
  ASSERT_TRUE(waitFor([] { return qxLogBatchesDropped() == 1; }));
  EXPECT_NE(r.run.agent().traceText().find("AppLog batch dropped after 3 failed sends"), std::string::npos);
  logLine("the next one");
  ASSERT_TRUE(server.waitFor(hasMessages(4)));
  EXPECT_EQ(allMessages(server.requests()),
            (std::vector<std::string>{"lost three times", "lost three times", "lost three times", "the next one"}));
  EXPECT_EQ(qxLogBatchesDropped(), 1);
}

// A start that comes while the thread still pushes out the stopped run's lines (here it waits for
// the reply to the last of them) finds the thread running: that thread serves the new run.
TEST(LogUploadFailures, AStartWhileTheStoppedRunIsPushedOutIsServedByTheSameThread) {
  LogThreadWaits waits(50, 0);
  LogRun r;
  LogServer& server = r.server;
  ASSERT_TRUE(r.started(60000));  // nothing goes out before the stop
  server.queueReply({LogReply::Stall});
  logLine("pushed out at the stop");
  ASSERT_TRUE(r.run.stop());
  ASSERT_TRUE(server.waitFor(hasMessages(1)));  // held: no reply comes while the server runs
  ASSERT_TRUE(r.run.start(logStart(server)));
  EXPECT_NE(r.run.agent().traceText().find("Log thread already exist."), std::string::npos);
  server.restart();  // the held connection goes, so the push-out ends without its reply
  logLine("second run");
  ASSERT_TRUE(server.waitFor([](const auto& reqs) { return copiesOf(reqs, "second run") == 1; }));
  EXPECT_TRUE(logThreadRunning());
  EXPECT_EQ(copiesOf(server.requests(), "pushed out at the stop"), 2u);  // sent again: no reply came
}

// The url and the log path that a modify changes during a run are those of the next batch, on the
// same connection, and every batch carries one whole value of them while they change.
TEST(LogUpload, SettingsChangedDuringARunReachTheNextBatchWhole) {
  LogRun r;
  LogServer& server = r.server;
  ASSERT_TRUE(r.started());
  const std::string paths[] = {"/first/path", "/second/longer/path"};
  const std::string urls[] = {"/logs/in", "/logs/other"};
  auto change = [&](int i) {
    return r.run.modify("QXKLLogPath=" + paths[i] + ";enableQXKLDataTransfer=" + server.keywordValue(urls[i]) + ";");
  };
  ASSERT_TRUE(change(1));
  logLine("after the change");
  ASSERT_TRUE(server.waitFor(hasMessages(1)));
  LogRequest first = server.requests().front();
  EXPECT_EQ(first.path, urls[1]);
  EXPECT_EQ(first.json["header"]["path"], paths[1]);

  std::atomic<bool> stop{false};
  std::thread host([&] {
    while (!stop) logLine("while they change");
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(change(i % 2));
  stop = true;
  host.join();
  ASSERT_TRUE(change(0));
  logLine("the last");
  ASSERT_TRUE(server.waitFor([](const auto& reqs) { return copiesOf(reqs, "the last") == 1; }));
  for (const LogRequest& req : server.requests()) {
    const std::string path = req.json["header"]["path"];
    EXPECT_TRUE(path == paths[0] || path == paths[1]) << path;
    EXPECT_TRUE(req.path == urls[0] || req.path == urls[1]) << req.path;
  }
  EXPECT_EQ(server.requests().back().path, urls[0]);
  EXPECT_EQ(server.connections(), 1);
}

// A stop with two filled chunks waiting and a third partly filled posts all three, oldest first.
TEST(LogUpload, AStopPostsAReadListOfSeveralChunksAndThePartialOne) {
  LogRun r;
  LogServer& server = r.server;
  ASSERT_TRUE(r.started(60000, "bciQXKLDataBufferSetting=3%20600;"));  // nothing goes out before the stop
  std::vector<std::string> lines;
  for (int i = 0; i < 16; ++i) lines.push_back("line " + std::to_string(i));
  for (const std::string& line : lines) logLine(line);
  ASSERT_TRUE(waitFor([] { return qxLogChunkBeingSent() != nullptr; }));  // filled chunks wait in the read list
  ASSERT_TRUE(r.run.stop());
  ASSERT_TRUE(server.waitFor(hasMessages(lines.size())));
  ASSERT_TRUE(waitFor([] { return !logThreadRunning(); }));
  EXPECT_EQ(allMessages(server.requests()), lines);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(A().QXSys.discardCount.load(), 0);
}
