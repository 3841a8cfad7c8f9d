#include "QXFrameSend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QXInstance.h"
#include "proxyServer/QXRecordDecoder.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "qxlb_utiles.h"
#include "support/agent_fixture.h"
#include "support/collector_run.h"
#include "support/connected_agent.h"
#include "support/scoped_env.h"
#include "support/test_certs.h"
#include "support/test_collector.h"
#include "support/wait_bound.h"

namespace {

using namespace std::chrono_literals;
using qxtest::ConnKind;
using qxtest::TestCollector;
using qxtest::kWait;

std::vector<int> gTypes;
std::vector<std::string> gBodies;
int noteType(const char* body, long long len, int type, int, int, int, const char*) {
  if (type < 0 || type >= QX_FRAME_TYPES) return -1;
  gTypes.push_back(type);
  gBodies.emplace_back(body, static_cast<size_t>(len));
  return 0;
}

// The little-endian 64-bit field at `at` of the body of the first frame of `type`; -1 without one.
long long timeField(int type, size_t at) {
  for (size_t i = 0; i < gTypes.size(); ++i) {
    if (gTypes[i] != type || gBodies[i].size() < at + 8) continue;
    unsigned long long v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(gBodies[i][at + static_cast<size_t>(b)]);
    return static_cast<long long>(v);
  }
  return -1;
}

// The little-endian 32-bit field at `at` of the body of the first frame of `type`; -1 without one.
long long intField(int type, size_t at) {
  for (size_t i = 0; i < gTypes.size(); ++i) {
    if (gTypes[i] != type || gBodies[i].size() < at + 4) continue;
    unsigned v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(gBodies[i][at + static_cast<size_t>(b)]);
    return static_cast<int>(v);
  }
  return -1;
}

// The frame types in what followed the request line, in order.
std::vector<int> frameTypes(const std::string& bytes) {
  gTypes.clear();
  gBodies.clear();
  std::string_view rest(bytes);
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  qxDecodeFrames(rest, 0, 0, 0, nullptr, noteType, nullptr);
  return gTypes;
}

// The lone newlines among the frames of what followed the request line.
int heartBeats(const std::string& bytes) {
  std::string_view rest(bytes);
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  QXDecodeCounts counts;
  qxDecodeFrames(rest, 0, 0, 0, nullptr, noteType, &counts);
  return counts.newlines;
}

// The stream ends with record 10 (over websocket a newline message follows each drained chunk).
bool endsWithRecord10(const std::string& b) {
  const size_t end = b.find_last_not_of('\n');
  return end != std::string::npos && end + 2 <= b.size() && end >= 2 && b.compare(end - 2, 4, "10,\n") == 0;
}

// The messages of a websocket session after its first one (the request line): every one binary.
bool allBinaryAfterFirst(const qxtest::WsSessionInfo& ws) {
  for (size_t i = 1; i < ws.messages.size(); ++i)
    if (ws.messages[i].first != 'B') return false;
  return ws.messages.size() > 1;
}

// A proxy client traces nothing itself: its data connection to the proxy (a test collector here)
// carries the request line, then one frame per hook call and heart-beats, and "10,\n" at the stop.
// Over websocket, control and data connections ask for "QX_ws" and the frames are binary messages;
// over secure websocket the proxy's certificate is verified as a collector's.
class ProxyClientTransport : public ::testing::TestWithParam<qxtest::CollectorTransport> {};

TEST_P(ProxyClientTransport, DataConnectionCarriesFramesToTheProxy) {
  const qxtest::CollectorTransport transport = GetParam();
  qxtest::useShortControlWaits();
  TestCollector proxy("qx_ctrl_msg_rep:result=Ok;procIndex=2;\n", 0, qxtest::listenerFor(transport));
  std::string port = std::to_string(proxy.port());
  const std::string caFile = qxtest::testCertificates().caCert;
  qxtest::ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "10.255.255.1"},
                        {"TRV_APP_AGENT_PROXYMODE", "1"},
                        {"TRV_APP_AGENT_PROXYIP", "127.0.0.1"},
                        {"TRV_APP_AGENT_PROXYPORT", port.c_str()},
                        {"TRV_APP_AGENT_PROXYPROTOCOL", qxtest::transportName(transport)},
                        {"SSL_CERT_FILE", caFile.c_str()}};
  qxtest::StartedAgent agent(std::function<void(const qxtest::AgentHome&)>{}, "cppAgent", 1);
  ASSERT_TRUE(proxy.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(proxy.sendStart("status=running;bciInstrSessionPct=100;"));
  ASSERT_TRUE(proxy.waitForConnections(ConnKind::Data, 1, kWait));
  ASSERT_TRUE(qxtest::waitFor([] { return QXProxyInstance->QXSys.dataConnState.load() == 1; }, kWait));

  QXProxyInstance->QXSys.qxcBciDataConnectionHeartBeat = 1;  // a heart-beat every drain cycle
  // The calls happen at a fixed time: the proxy replays their frames later, by the times they carry.
  constexpr long long kCalledAt = 1700000000123LL;
  qxFixedClockMs = kCalledAt;
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_method_entry(h, "checkout");
  qx_method_exit(h, "checkout", nullptr);
  qxMethodExitExceptionEncode(42, "checkout", "db", 7, 1);  // the host's own call, exported for it
  EXPECT_EQ(qx_bt_end(h, 0, 0, nullptr), 0);
  qxFixedClockMs = 0;
  const std::vector<int> expected{QX_FRAME_TRANSACTION_START, QX_FRAME_METHOD_ENTRY, QX_FRAME_METHOD_EXIT,
                                  QX_FRAME_EXCEPTION_METHOD_EXIT, QX_FRAME_TRANSACTION_END,
                                  QX_FRAME_TRANSACTION_RESET};
  ASSERT_TRUE(proxy.waitForBytes(ConnKind::Data, [&](const std::string& b) { return frameTypes(b) == expected; },
                                 kWait));
  std::string bytes = proxy.bytes(ConnKind::Data);
  EXPECT_EQ(bytes.rfind("qx_data_msg_req:", 0), 0u) << bytes.substr(0, 80);
  EXPECT_EQ(bytes.find("\n2,"), std::string::npos);  // no text record of its own
  EXPECT_NE(bytes.find("/shop/cart"), std::string::npos);
  EXPECT_NE(bytes.find("checkout"), std::string::npos);
  frameTypes(bytes);
  EXPECT_EQ(timeField(QX_FRAME_TRANSACTION_START, 40), kCalledAt);
  EXPECT_EQ(timeField(QX_FRAME_METHOD_ENTRY, 20), kCalledAt);
  EXPECT_EQ(timeField(QX_FRAME_METHOD_EXIT, 68), kCalledAt);
  EXPECT_EQ(timeField(QX_FRAME_TRANSACTION_END, 12), kCalledAt);
  // Heart-beats: lone newlines between the frames.
  EXPECT_TRUE(proxy.waitForBytes(ConnKind::Data, [](const std::string& b) { return heartBeats(b) >= 2; }, kWait));

  ASSERT_TRUE(proxy.sendStop());
  EXPECT_TRUE(proxy.waitForBytes(ConnKind::Data, endsWithRecord10, kWait));
  EXPECT_EQ(frameTypes(proxy.bytes(ConnKind::Data)), expected);
  if (transport != qxtest::CollectorTransport::Tcp) {
    for (ConnKind kind : {ConnKind::Control, ConnKind::Data}) {
      const std::optional<qxtest::WsSessionInfo> ws = proxy.connections(kind).at(0).websocket;
      ASSERT_TRUE(ws.has_value());
      EXPECT_EQ(ws->subProtocol, "QX_ws");
      EXPECT_EQ(ws->tls, transport == qxtest::CollectorTransport::Wss);
    }
    EXPECT_TRUE(allBinaryAfterFirst(*proxy.connections(ConnKind::Data).at(0).websocket));
  }
  EXPECT_TRUE(agent.shutDown());
}

// A proxy client in an auto-instrumentation session hands the proxy a method it does not know, as out of
// one: the entry and exit frames carry method id 0 and the name, for the proxy to number and trace.
TEST(ProxyClientDebugSession, AnUnknownMethodGoesToTheProxyWithIdZero) {
  qxtest::useShortControlWaits();
  TestCollector proxy("qx_ctrl_msg_rep:result=Ok;procIndex=2;\n");
  std::string port = std::to_string(proxy.port());
  qxtest::ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "10.255.255.1"},
                        {"TRV_APP_AGENT_PROXYMODE", "1"},
                        {"TRV_APP_AGENT_PROXYIP", "127.0.0.1"},
                        {"TRV_APP_AGENT_PROXYPORT", port.c_str()},
                        {"TRV_APP_AGENT_PROXYPROTOCOL", "TCP"}};
  qxtest::StartedAgent agent(std::function<void(const qxtest::AgentHome&)>{}, "PHP", 1);
  ASSERT_TRUE(proxy.waitForConnections(ConnKind::Control, 1, qxtest::kWait));
  ASSERT_TRUE(proxy.sendStart("status=running;bciInstrSessionPct=100;enableAutoInstrSession=1%20S1;"));
  ASSERT_TRUE(proxy.waitForConnections(ConnKind::Data, 1, qxtest::kWait));
  ASSERT_TRUE(qxtest::waitFor([] { return QXProxyInstance->QXSys.dataConnState.load() == 1; }, qxtest::kWait));
  ASSERT_EQ(QXProxyInstance->qxAutoInstrumentation.isDebugSessionMode.load(), 1);

  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_method_entry(h, "Cart.unknown");
  qx_method_exit(h, "Cart.unknown", nullptr);
  EXPECT_EQ(qx_bt_end(h, 0, 0, nullptr), 0);
  const std::vector<int> expected{QX_FRAME_TRANSACTION_START, QX_FRAME_METHOD_ENTRY, QX_FRAME_METHOD_EXIT,
                                  QX_FRAME_TRANSACTION_END, QX_FRAME_TRANSACTION_RESET};
  EXPECT_TRUE(proxy.waitForBytes(ConnKind::Data, [&](const std::string& b) { return frameTypes(b) == expected; },
                                 qxtest::kWait))
      << ::testing::PrintToString(frameTypes(proxy.bytes(ConnKind::Data)));
  const std::string bytes = proxy.bytes(ConnKind::Data);
  frameTypes(bytes);
  EXPECT_EQ(intField(QX_FRAME_METHOD_ENTRY, 0), 0);  // the method id
  EXPECT_EQ(intField(QX_FRAME_METHOD_EXIT, 4), 0);
  std::size_t named = 0;
  for (const std::string& body : gBodies) named += body.find("Cart.unknown") != std::string::npos ? 1 : 0;
  EXPECT_EQ(named, 2u);
  ASSERT_TRUE(proxy.sendStop());
  EXPECT_TRUE(proxy.waitForBytes(ConnKind::Data, endsWithRecord10, qxtest::kWait));
  agent_shutdown();
}

INSTANTIATE_TEST_SUITE_P(FrameSend, ProxyClientTransport,
                         ::testing::Values(qxtest::CollectorTransport::Tcp, qxtest::CollectorTransport::Ws,
                                           qxtest::CollectorTransport::Wss),
                         [](const auto& info) { return std::string(qxtest::transportName(info.param)); });

}  // namespace
