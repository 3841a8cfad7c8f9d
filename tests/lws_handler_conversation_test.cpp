// The collector conversation over the websocket client, end to end on
// loopback against the suite's own websocket collector (WS and WSS): the
// upgrade, control lines as text messages, data and auto-sensor chunks as
// binary messages, certificate checks, protocol negotiation, idle-round
// heart-beats and fail-over, and the keyword-file fetch.
#include "lws_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QXAutoSensorUsingStackTrace.h"
#include "QXDataDispatcher.h"
#include "QXFileBasedKeywords.h"
#include "Server.h"
#include "control_thread.h"
#include "qx_agent.h"
#include "support/collector_run.h"
#include "support/test_certs.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using namespace qxtest;

namespace {

using qxtest::kWait;

std::size_t messagesOf(const ConnectionRecord& r, char type) {
  std::size_t n = 0;
  if (r.websocket)
    for (const auto& m : r.websocket->messages) n += m.first == type ? 1 : 0;
  return n;
}

class WebsocketConversation : public ::testing::TestWithParam<CollectorTransport> {};

TEST_P(WebsocketConversation, TheWholeConversationOfTheTcpCollector) {
  const bool tls = GetParam() == CollectorTransport::Wss;
  qxASTickMs = 20;
  // The collector answers no heart-beat: with short rounds the default limit of unanswered
  // heart-beats would end the conversation, so its reply raises the limit.
  CollectorRun run(GetParam(), "cppAgent", "retryPolicy=3%1%1000;");
  TestCollector& qxc = run.collector();
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(run.start(std::string(kCaptureAll) + "ASSampleInterval=1;ASReportInterval=2;"));
  QXProxyInstance->QXSys.qxcBciDataConnectionHeartBeat = 1;  // a data heart-beat every drain cycle
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  ASSERT_TRUE(tracedRequest());
  ASSERT_TRUE(run.waitForData(0, "\n4,"));
  ASSERT_TRUE(qxc.waitUntil([&] { return qxc.countLines(ConnKind::AutoSensor, startsWith("53,")) > 0; }, kWait));
  // The agent's idle-round heart-beats count up until the collector's heart-beat answers them.
  ASSERT_TRUE(qxc.waitForLine(ConnKind::Control, startsWith("qx_control_req:action=reconnect;heartBeat 1;"), kWait));
  ASSERT_TRUE(qxc.sendHeartBeat(1, 1));
  EXPECT_TRUE(qxc.waitForLines(ConnKind::Control, startsWith("qx_control_req:action=reconnect;heartBeat 0;"), 2, kWait));
  // Data heart-beats, one a drain cycle, have gone into the pool before the run stops.
  const auto poolHeartBeats = [&run] {
    std::size_t n = 0;
    for (const std::string& record : run.records().records()) n += record == "\n" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(qxtest::waitFor([&] { return poolHeartBeats() > 1; }, kWait));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(qxc.waitForClosed(ConnKind::Data, 0, kWait));

  const ConnectionRecord control = qxc.connections(ConnKind::Control)[0];
  ASSERT_TRUE(control.websocket);
  EXPECT_EQ(control.websocket->subProtocol, "QX_ws");
  EXPECT_EQ(control.websocket->tls, tls);
  EXPECT_EQ(control.websocket->requestPath.find("collector/qx/"), control.websocket->requestPath[0] == '/' ? 1u : 0u)
      << control.websocket->requestPath;
  EXPECT_NE(control.websocket->requestPath.find("?tierAttributes="), std::string::npos);
  EXPECT_EQ(control.lines[0].rfind("qx_ctrl_msg_req:", 0), 0u);
  EXPECT_EQ(messagesOf(control, 'B'), 0u);
  EXPECT_EQ(messagesOf(control, 'T'), control.lines.size()) << "one text message per control line";


  const ConnectionRecord data = qxc.connections(ConnKind::Data)[0];
  EXPECT_EQ(data.lines[0].rfind("qx_data_msg_req:", 0), 0u);
  EXPECT_EQ(data.bytes.find(kRecord99), data.lines[0].size() + 1)
      << "no extra newline behind the request line: " << data.bytes.substr(0, 600);
  std::vector<std::string> numbers = recordNumbers(data.bytes.substr(data.lines[0].size() + 1));
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), "2"), numbers.end());
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), "4"), numbers.end());
  const ConnectionRecord sensor = qxc.connections(ConnKind::AutoSensor)[0];
  EXPECT_EQ(sensor.lines[0].rfind("auto_sensor_thread_hotspot_data_req:", 0), 0u);
  for (const ConnectionRecord* r : {&data, &sensor}) {
    ASSERT_TRUE(r->websocket);
    EXPECT_EQ(r->websocket->subProtocol, "QX_ws");
    EXPECT_EQ(messagesOf(*r, 'T'), 0u) << "chunks go out as binary messages";
    EXPECT_GT(messagesOf(*r, 'B'), 1u);
  }
  // The data heart-beats came through the pool only, never a second copy written directly: the one-byte
  // messages are at most the pool's heart-beats (some of them travel inside a longer chunk) and the
  // newline behind each drained chunk (every longer message but the request line).
  const std::size_t heartBeats = poolHeartBeats();
  std::size_t oneByte = 0;
  for (const auto& m : data.websocket->messages) oneByte += m.second == 1 ? 1 : 0;
  const std::size_t longer = data.websocket->messages.size() - oneByte;
  EXPECT_GT(heartBeats, 1u);
  EXPECT_LE(oneByte, heartBeats + longer - 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, WebsocketConversation,
                         ::testing::Values(CollectorTransport::Ws, CollectorTransport::Wss),
                         [](const auto& info) { return std::string(transportName(info.param)); });

struct RefusedCert {
  const char* name;
  std::string TestCertificates::*cert;
  std::string TestCertificates::*key;
};

class RefusedCertificate : public ::testing::TestWithParam<RefusedCert> {};

TEST_P(RefusedCertificate, TheConnectionIsNotUsed) {
  const TestCertificates& certs = testCertificates();
  WsOptions options{true, certs.*GetParam().cert, certs.*GetParam().key};
  useShortControlWaits();
  TestCollector qxc(replyOffering(CollectorTransport::Wss), 0, websocketListen(options));
  ConnectedAgent agent(qxc.port(), "cppAgent", "WSS:" + std::to_string(qxc.port()));
  ASSERT_TRUE(qxc.waitUntil([&] { return qxc.connections(ConnKind::Unknown).size() >= 2; }, kWait));
  for (const ConnectionRecord& r : qxc.connections(ConnKind::Unknown)) {
    EXPECT_TRUE(r.bytes.empty()) << "no registration bytes accepted";
    if (r.websocket) EXPECT_FALSE(r.websocket->upgraded);
  }
  EXPECT_EQ(qxc.connectionCount(ConnKind::Control), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedCertificate,
                         ::testing::Values(RefusedCert{"SelfSigned", &TestCertificates::selfSignedCert,
                                                       &TestCertificates::selfSignedKey},
                                           RefusedCert{"WrongHost", &TestCertificates::wrongHostCert,
                                                       &TestCertificates::wrongHostKey}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two collectors, one per transport, that both list the same two transports in one order.
struct Negotiation {
  const char* name;
  CollectorTransport first;   // the transport the agent starts with
  CollectorTransport chosen;  // the collectors list it first
};

class ProtocolNegotiation : public ::testing::TestWithParam<Negotiation> {};

TEST_P(ProtocolNegotiation, TheCollectorsOrderPicksTheTransport) {
  const Negotiation& c = GetParam();
  useShortControlWaits();
  TestCollector tcp("", 0, listenTcp);
  TestCollector ws("", 0, websocketListen());
  const std::string tcpEntry = "TCP:" + std::to_string(tcp.port());
  const std::string wsEntry = "WS:" + std::to_string(ws.port());
  const std::string list = c.chosen == CollectorTransport::Ws ? wsEntry + "," + tcpEntry : tcpEntry + "," + wsEntry;
  const std::string reply = "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;supportedProtocols=" + list + ";\n";
  tcp.setReply(reply);
  ws.setReply(reply);
  TestCollector& start = c.first == CollectorTransport::Ws ? ws : tcp;
  TestCollector& end = c.chosen == CollectorTransport::Ws ? ws : tcp;
  const std::string agentList = c.first == CollectorTransport::Ws ? wsEntry + "," + tcpEntry : tcpEntry + "," + wsEntry;
  ConnectedAgent agent(start.port(), "cppAgent", agentList);
  ASSERT_TRUE(start.waitForConnections(ConnKind::Control, 1, kWait));
  EXPECT_TRUE(start.waitForClosed(ConnKind::Control, 0, kWait));
  ASSERT_TRUE(end.waitForConnections(ConnKind::Control, 1, kWait));
  const ConnectionRecord kept = end.connections(ConnKind::Control)[0];
  EXPECT_EQ(kept.websocket.has_value(), c.chosen == CollectorTransport::Ws);
  if (kept.websocket) EXPECT_EQ(kept.websocket->subProtocol, "QX_ws");
  EXPECT_TRUE(end.sendHeartBeat(0, 1));
  EXPECT_TRUE(waitFor([] { return QXProxyInstance->QXSys.dataConnState.load() == 0; }));
  EXPECT_FALSE(end.waitForClosed(ConnKind::Control, 0, 100ms)) << "the chosen transport's connection stays";
  EXPECT_EQ(QXProxyInstance->lws_active, c.chosen == CollectorTransport::Ws ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ProtocolNegotiation,
                         ::testing::Values(Negotiation{"TcpToWs", CollectorTransport::Tcp, CollectorTransport::Ws},
                                           Negotiation{"WsToTcp", CollectorTransport::Ws, CollectorTransport::Tcp}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebsocketHeartBeat, UnansweredHeartBeatsSwitchToTheNextCollector) {
  useShortControlWaits(20, 50000);
  // Fail-over on, a heart-beat every idle round (period 10 / 10), three misses allowed.
  const std::string reply = "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;state=1;retryPolicy=3%0%3%10;"
                            "ProtoVersion=1;supportedProtocols=WS:{port};\n";
  TestCollector master(reply, 0, websocketListen());
  TestCollector backup(reply, 0, websocketListen());
  ConnectedAgent agent(std::vector<int>{master.port(), backup.port()}, "cppAgent", "WS");
  ASSERT_TRUE(master.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(backup.waitForConnections(ConnKind::Control, 1, kWait));
  EXPECT_TRUE(master.waitForClosed(ConnKind::Control, 0, kWait));
  std::vector<std::string> lines = master.connections(ConnKind::Control)[0].lines;
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i + 1], "qx_control_req:action=reconnect;heartBeat " + std::to_string(i) + ";");
  // Answering lines keep the count down: the backup conversation stays. Longer idle rounds give
  // the answers room on a loaded machine; the answers still span several times the rounds that
  // three misses take.
  qxCtrlPollMs = 100;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(backup.sendHeartBeat());
  }
  EXPECT_FALSE(backup.waitForClosed(ConnKind::Control, 0, 10ms));
}

int rowOf(const char* keyword) {
  for (int i = 0; i < QX_NUM_KEYWORDS; ++i)
    if (std::strcmp(keywordsMap[i].name, keyword) == 0) return i;
  return -1;
}

// One keyword-file fetch in a start command: the collector answers with `header` and then `content`.
struct FetchCase {
  const char* name;
  std::string header;
  std::string content;
  const char* fetched;  // null: the fetch fails
};

class KeywordFileFetch : public ::testing::TestWithParam<FetchCase> {};

TEST_P(KeywordFileFetch, ReadsExactlySizeBytesInSeparateMessages) {
  const FetchCase& c = GetParam();
  CollectorRun run(CollectorTransport::Ws);
  TestCollector& qxc = run.collector();
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  QXProxyInstance->TimeOut = 300000;  // a fetch that stalls gives up after 300 ms
  const int row = rowOf("BTTConfig");
  ASSERT_GE(row, 0);
  ASSERT_TRUE(qxc.sendStart(std::string(kCaptureAll) + "BTTConfig=btt.conf%3Bsize%3D10%3Blmd%3D1700000000;"));
  ASSERT_TRUE(qxc.waitForLine(ConnKind::Control, startsWith("qx_control_req:action=send_file"), kWait));
  ASSERT_TRUE(qxc.sendControl(c.header));
  ASSERT_TRUE(qxc.sendControl(c.content));
  ASSERT_TRUE(qxc.waitForLine(ConnKind::Control, startsWith(kStartReply), kWait));
  EXPECT_EQ(qxc.countLines(ConnKind::Control, startsWith("qx_control_req:action=send_file")), 1u);
  EXPECT_TRUE(qxc.waitForLine(ConnKind::Control, [](const std::string& l) {
    return l == "qx_control_req:action=send_file;keyword=BTTConfig;";
  }, 10ms));
  keywordInfo* entry = qxKeywordInfo(QXProxyInstance, row);
  ASSERT_NE(entry, nullptr);
  if (c.fetched) {
    ASSERT_NE(entry->content, nullptr);
    EXPECT_EQ(std::string(entry->content), c.fetched);
    EXPECT_EQ(entry->size, 10);
    EXPECT_EQ(entry->lmd, 1700000000);
  } else {
    EXPECT_EQ(entry->content, nullptr);
    EXPECT_EQ(entry->size, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeywordFileFetch,
    ::testing::Values(
        FetchCase{"WholeFile", "qx_control_rep:action=file;keyword=BTTConfig%3Bsize%3D10%3Blmd%3D1700000000\n",
                  "0123456789", "0123456789"},
        FetchCase{"BytesBeyondSizeAreNotContent",
                  "qx_control_rep:action=file;keyword=BTTConfig%3Bsize%3D10%3Blmd%3D1700000000\n",
                  "0123456789trailing", "0123456789"},
        FetchCase{"ShortContentFails", "qx_control_rep:action=file;keyword=BTTConfig%3Bsize%3D10%3Blmd%3D1700000000\n",
                  "01234", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A start that waits for a keyword file from the collector holds nothing the data thread needs: while
// the file is kept back the run-data lock is free; once the file came the run begins and is traced.
TEST(KeywordFileWait, LeavesTheRunDataLockFree) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the test changes two settings the running control thread reads";
#endif
  CollectorRun run(CollectorTransport::Ws);
  TestCollector& qxc = run.collector();
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  QXProxyInstance->retry_policy.reply_unsuccessful_count = 1000;  // the collector answers no heart-beat
  QXProxyInstance->TimeOut = 10000000;  // the fetch waits for the file as long as the test needs
  ASSERT_TRUE(qxc.sendStart(std::string(kCaptureAll) + "BTTConfig=btt.conf%3Bsize%3D10%3Blmd%3D1700000000;"));
  ASSERT_TRUE(qxc.waitForLine(ConnKind::Control, startsWith("qx_control_req:action=send_file"), kWait));
  EXPECT_TRUE(waitFor([] {
    apr_thread_mutex_t* lock = qxRunDataLock();
    if (apr_thread_mutex_trylock(lock) != APR_SUCCESS) return false;
    apr_thread_mutex_unlock(lock);
    return true;
  }));
  EXPECT_EQ(qxc.countLines(ConnKind::Control, startsWith(kStartReply)), 0u);
  ASSERT_TRUE(qxc.sendControl("qx_control_rep:action=file;keyword=BTTConfig%3Bsize%3D10%3Blmd%3D1700000000\n"));
  ASSERT_TRUE(qxc.sendControl("0123456789"));
  ASSERT_TRUE(qxc.waitForLine(ConnKind::Control, startsWith(kStartReply), kWait));
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  ASSERT_TRUE(tracedRequest("/after/file"));
  EXPECT_TRUE(run.waitForData(0, ",/after/file,"));
}

}  // namespace
