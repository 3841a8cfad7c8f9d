// The websocket client of the collector connections, at unit level: the
// request path, the receive storing rule, the control queue, and the raw
// transport against a plain TCP peer on loopback.
#include "lws_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qx_agent.h"
#include "qx_agent_protocols.h"
#include "qxlb_utiles.h"
#include "support/agent_fixture.h"
#include "support/collector_transport.h"
#include "support/scoped_env.h"
#include "support/test_certs.h"
#include "support/test_collector.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::StartedAgent;

namespace {

struct PathCase {
  const char* name;
  const char* prefix;      // null: not set
  const char* attributes;  // null: not set
  const char* expected;
};

class RequestPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RequestPath, FollowsThePrefixAndAttributes) {
  const PathCase& c = GetParam();
  StartedAgent agent;
  QXBCISetting_t& bci = QXProxyInstance->QXBCISetting;
  qxSetText(&bci.endPointPrefix, c.prefix);
  qxSetText(&bci.tierAttr, c.attributes);
  qxSetText(&bci.appName, "shop");
  qxSetText(&bci.tierName, "web");
  qxSetText(&bci.appServerName, "host1");
  char* path = setWebsocketUrl();
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path, c.expected);
  std::free(path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestPath,
    ::testing::Values(PathCase{"NoPrefix", nullptr, nullptr, "collector/qx/shop/web/host1?tierAttributes=NA&"},
                      PathCase{"EmptyPrefix", "", nullptr, "/qx/shop/web/host1?tierAttributes=NA&"},
                      PathCase{"PrefixAndAttributes", "edge", "{\"k\":\"v\"}",
                               "edge/qx/shop/web/host1?tierAttributes={\"k\":\"v\"}&"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StoreCase {
  const char* name;
  int room;
  std::vector<std::string> receives;
  const char* stored;
  int roomLeft;
};

class ReceiveArea : public ::testing::TestWithParam<StoreCase> {};

TEST_P(ReceiveArea, StoresWithinTheRoomNulTerminated) {
  const StoreCase& c = GetParam();
  callback_util util{};
  char area[64];
  std::memset(area, 'x', sizeof area);
  util.recv_buf = area;
  util.recv_max_size = c.room;
  for (const std::string& r : c.receives) qxLwsStoreReceived(util, r.data(), r.size());
  EXPECT_EQ(util.recv_size, static_cast<int>(std::strlen(c.stored)));
  EXPECT_EQ(util.recv_max_size, c.roomLeft);
  if (util.recv_size > 0) EXPECT_STREQ(area, c.stored);
  EXPECT_EQ(area[util.recv_size + 1], 'x') << "nothing written past the stored bytes and their NUL";
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveArea,
                         ::testing::Values(StoreCase{"Fits", 10, {"abc"}, "abc", 7},
                                           StoreCase{"LongerThanTheRoom", 4, {"abcdefgh"}, "abcd", 0},
                                           StoreCase{"TwoReceivesOneBehindTheOther", 10, {"abc", "def"}, "abcdef", 4},
                                           StoreCase{"NoRoomLeftDropsTheRest", 3, {"abc", "def"}, "abc", 0},
                                           StoreCase{"NoRoomAtAll", 0, {"abc"}, "", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveAreaUnset, DropsEverything) {
  callback_util util{};
  qxLwsStoreReceived(util, "abc", 3);
  EXPECT_EQ(util.recv_size, 0);
  EXPECT_EQ(util.recv_buf, nullptr);
}

TEST(ControlQueue, AMessageThatWouldOverflowLeavesTheQueueUnchanged) {
  StartedAgent agent;
  QXLwsKindState& st = qxLwsKind(QXProxyInstance, QX_LWS_CONTROL);
  std::string first(QX_LWS_PAYLOAD_SIZE - 10, 'a');
  first.back() = '\n';
  lws_control_connection_add_to_buffer(first.data(), static_cast<int>(first.size()));
  ASSERT_EQ(st.util.size, static_cast<int>(first.size()));
  lws_control_connection_add_to_buffer("0123456789ABCDEF\n", 17);
  EXPECT_EQ(st.util.size, static_cast<int>(first.size()));
  EXPECT_EQ(std::string(st.util.buf_to_send + LWS_PRE), first);
  lws_control_connection_add_to_buffer("012345678\n", 10);
  EXPECT_EQ(st.util.size, QX_LWS_PAYLOAD_SIZE) << "a message that just fits is queued";
}

// Reads from the peer until `want` bytes (or the end marker) came or two seconds passed.
std::string readFrom(qxtest::PeerStream& peer, std::size_t want, const char* endMarker = nullptr) {
  std::string got;
  char buf[4096];
  for (auto until = std::chrono::steady_clock::now() + qxtest::kWait;
       got.size() < want && !(endMarker && got.find(endMarker) != std::string::npos) &&
       std::chrono::steady_clock::now() < until;) {
    long n = peer.receive(buf, sizeof buf, 50ms);
    if (n < 0) break;
    got.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
  }
  return got;
}

class RawControl : public ::testing::Test {
 protected:
  void SetUp() override {
    app = QXProxyInstance;
    app->lws_active = 1;
    app->ActiveAgentProtocolIndex = QX_PROTOCOL_TCP;
    qxLwsServiceWaitMs = 20;
    controlSockBufInit();
    create_lws_control_connection("127.0.0.1", listener->port());
    ASSERT_NE(app->control.lws_handler.wsi, nullptr);
  }
  StartedAgent agent;
  std::unique_ptr<qxtest::PeerListener> listener = qxtest::listenTcp();
  QXProxyInstance_t* app = nullptr;
};

TEST_F(RawControl, BytesGoOutAsTheyAreAndTheReplyIsGathered) {
  ASSERT_EQ(send_control_data_via_lws_socket("hello\n", 6), 0);
  auto peer = listener->accept(qxtest::kWait);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(readFrom(*peer, 6), "hello\n") << "no handshake, no framing on the raw transport";
  char ip[16] = "";
  int port = 0;
  EXPECT_EQ(get_lws_src_addr(&app->control.lws_handler, ip, &port), 1);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_GT(port, 0);
  // A reply in two pieces is gathered up to its newline.
  ASSERT_TRUE(peer->send("qx_ctrl_msg_rep:"));
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    peer->send("result=Ok;\n");
  });
  controlSockBufReset();
  EXPECT_EQ(rec_control_conn_response_lws(&app->ctrlBufInfo), 0);
  later.join();
  EXPECT_STREQ(app->ctrlBufInfo.read_socket_buf, "qx_ctrl_msg_rep:result=Ok;\n");
  EXPECT_EQ(app->ctrlBufInfo.readBytes, 27);
  // The collector closes: the service loop ends with 1 and the context stays for the next connection.
  lws_context* context = app->control.lws_handler.context;
  peer->shutdown();
  controlSockBufReset();
  EXPECT_EQ(start_control_connection_service(&app->ctrlBufInfo), 1);
  EXPECT_EQ(app->control.lws_handler.wsi, nullptr);
  EXPECT_EQ(app->control.lws_handler.context, context);
}

TEST_F(RawControl, QueuedMessagesGoOutInOrderBeforeTheNextDirectSend) {
  std::thread dataThread([] {
    lws_control_connection_add_to_buffer("queued 1\n", 9);
    lws_control_connection_add_to_buffer("queued 2\n", 9);
  });
  dataThread.join();
  ASSERT_EQ(send_control_data_via_lws_socket("direct\n", 7), 0);
  auto peer = listener->accept(qxtest::kWait);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(readFrom(*peer, 25), "queued 1\nqueued 2\ndirect\n");
}

TEST(OtherKinds, DiscoveryAsksForTheRawSubProtocolAndBulkAlwaysSpeaksTls) {
  StartedAgent agent;
  QXProxyInstance_t* app = QXProxyInstance;
  qxLwsServiceWaitMs = 20;
  app->lws_active = 1;
  app->ActiveAgentProtocolIndex = QX_PROTOCOL_TCP;
  auto listener = qxtest::listenTcp();
  // Discovery has no raw method: a websocket upgrade that names "QX_tcp".
  create_lws_discovery_connection("127.0.0.1", listener->port());
  std::thread sender([] { send_discovery_data_via_lws_socket("x", 1); });
  auto peer = listener->accept(qxtest::kWait);
  ASSERT_NE(peer, nullptr);
  std::string upgrade = readFrom(*peer, 4096, "\r\n\r\n");
  peer->shutdown();
  sender.join();
  EXPECT_NE(upgrade.find("/qx/"), std::string::npos) << upgrade;
  EXPECT_NE(upgrade.find("Sec-WebSocket-Protocol: QX_tcp"), std::string::npos) << upgrade;
  clean_discovery_conn();
  // A bulk connection goes to the secure websocket port: TLS even while the transport is WS.
  app->ActiveAgentProtocolIndex = QX_PROTOCOL_WS;
  lws_handler_t bulk{};
  create_lws_bulk_data_connection(&bulk, "127.0.0.1", listener->port());
  ASSERT_NE(bulk.wsi, nullptr);
  std::thread bulkSender([&] { send_bulk_data_via_lws_socket(bulk.context, bulk.wsi, "x", 1); });
  auto tlsPeer = listener->accept(qxtest::kWait);
  ASSERT_NE(tlsPeer, nullptr);
  std::string hello = readFrom(*tlsPeer, 1);
  tlsPeer->shutdown();
  bulkSender.join();
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], '\x16') << "a TLS handshake record";
  clean_bulk_data_conn(&bulk);
  EXPECT_EQ(bulk.context, nullptr);
}

TEST(OtherKinds, BulkDataGoesOutByItsLengthNotUpToItsFirstNul) {
  const qxtest::TestCertificates& certs = qxtest::testCertificates();
  qxtest::ScopedEnv env{{"SSL_CERT_FILE", certs.caCert.c_str()}};
  qxtest::TestCollector collector("", 0, qxtest::websocketListen({true, certs.serverCert, certs.serverKey}));
  StartedAgent agent;
  QXProxyInstance_t* app = QXProxyInstance;
  qxLwsServiceWaitMs = 20;
  app->lws_active = 1;
  app->ActiveAgentProtocolIndex = QX_PROTOCOL_WSS;
  lws_handler_t bulk{};
  create_lws_bulk_data_connection(&bulk, "127.0.0.1", collector.port());
  ASSERT_NE(bulk.wsi, nullptr);
  const char payload[] = "file:a\0b\nrest\n";
  const int len = static_cast<int>(sizeof payload - 1);
  ASSERT_EQ(len, 14);
  ASSERT_EQ(send_bulk_data_via_lws_socket(bulk.context, bulk.wsi, payload, len), 0);
  const std::string expected(payload, static_cast<std::size_t>(len));
  EXPECT_TRUE(collector.waitUntil(
      [&] {
        std::vector<qxtest::ConnectionRecord> all = collector.connections(qxtest::ConnKind::Unknown);
        return !all.empty() && all.front().bytes == expected;
      },
      qxtest::kWait));
  clean_bulk_data_conn(&bulk);
}

}  // namespace
