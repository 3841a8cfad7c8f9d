#include "QXFrameSend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "QXInstance.h"
#include "proxyServer/QXRecordDecoder.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/agent_fixture.h"
#include "support/collector_run.h"
#include "support/connected_agent.h"
#include "support/scoped_env.h"
#include "support/test_collector.h"

namespace {

using namespace std::chrono_literals;
using qxtest::ConnKind;
using qxtest::TestCollector;
constexpr auto kWait = 5s;

std::vector<int> gTypes;
int noteType(const char*, long long, int type, int, int, int, const char*) {
  if (type < 0 || type >= QX_FRAME_TYPES) return -1;
  gTypes.push_back(type);
  return 0;
}

// The frame types in what followed the request line, in order.
std::vector<int> frameTypes(const std::string& bytes) {
  gTypes.clear();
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

// A proxy client traces nothing itself: its data connection to the proxy (a test collector here)
// carries the request line, then one frame per hook call and heart-beats, and "10,\n" at the stop.
TEST(FrameSend, ProxyClientDataConnectionCarriesFramesToTheProxy) {
  qxtest::useShortControlWaits();
  TestCollector proxy("qx_ctrl_msg_rep:result=Ok;procIndex=2;\n");
  std::string port = std::to_string(proxy.port());
  qxtest::ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "10.255.255.1"},
                        {"TRV_APP_AGENT_PROXYMODE", "1"},
                        {"TRV_APP_AGENT_PROXYIP", "127.0.0.1"},
                        {"TRV_APP_AGENT_PROXYPORT", port.c_str()}};
  qxtest::StartedAgent agent(std::function<void(const qxtest::AgentHome&)>{}, "cppAgent", 1);
  ASSERT_TRUE(proxy.waitForConnections(ConnKind::Control, 1, kWait));
  ASSERT_TRUE(proxy.sendStart("status=running;bciInstrSessionPct=100;"));
  ASSERT_TRUE(proxy.waitForConnections(ConnKind::Data, 1, kWait));
  ASSERT_TRUE(qxtest::waitFor([] { return QXProxyInstance->QXSys.dataConnState.load() == 1; }, kWait));

  QXProxyInstance->QXSys.qxcBciDataConnectionHeartBeat = 1;  // a heart-beat every drain cycle
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_method_entry(h, "checkout");
  qx_method_exit(h, "checkout", nullptr);
  qxMethodExitExceptionEncode(42, "checkout", "db", 7, 1);  // the host's own call, exported for it
  EXPECT_EQ(qx_bt_end(h, 0, 0, nullptr), 0);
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
  // Heart-beats: lone newlines between the frames.
  EXPECT_TRUE(proxy.waitForBytes(ConnKind::Data, [](const std::string& b) { return heartBeats(b) >= 2; }, kWait));

  ASSERT_TRUE(proxy.sendStop());
  EXPECT_TRUE(proxy.waitForBytes(
      ConnKind::Data, [](const std::string& b) { return b.size() >= 4 && b.compare(b.size() - 4, 4, "10,\n") == 0; },
      kWait));
  EXPECT_EQ(frameTypes(proxy.bytes(ConnKind::Data)), expected);
  agent_shutdown();
}

}  // namespace
