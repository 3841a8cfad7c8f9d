// The UDP gateway in the test process, its conversations stubbed: instances
// by function and server name, answers to the sender only, cookie pushes to
// the instance concerned, caps and idle expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <apr_general.h>

#include "QXInstance.h"
#include "http/QXHttpCapture.h"
#include "proxyServer/QXUdpGateway.h"
#include "proxyServer/QXUdpRegistry.h"
#include "support/collector_run.h"
#include "support/thin_agent.h"

namespace {

using qxtest::ThinAgent;
using qxtest::thinDatagram;
using qxtest::thinTags;
using Ms = std::chrono::milliseconds;

const Ms kWait{30000};
std::atomic<int> gStarted{0};

class UdpGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    qxUdpStartConversation = [](int) {
      gStarted.fetch_add(1);
      return true;
    };
    startWith(900, 0);
  }
  // The gateway's threads read the settings: they change only while it is stopped.
  void startWith(long long timeout, int cap) {
    qxUdpGatewayStop();
    QXProxy.udpTimeout = timeout;
    QXProxy.udpMaxInstances = cap;
    std::string err;
    ASSERT_TRUE(qxUdpGatewayStart(nullptr, 0, &err)) << err;
    port = qxUdpGatewayPort();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    qxUdpGatewayStop();
    qxUdpRegistryReset();
  }
  std::unique_ptr<ThinAgent> agent() { return std::make_unique<ThinAgent>(port); }
  // A heart-beat of function `func` on server `server`, and its answer.
  std::optional<std::string> heartBeat(ThinAgent& a, const std::string& func, const std::string& server = "S",
                                       const std::string& req = "r") {
    a.send(thinDatagram({req, "", func, thinTags("App", server), 0, 3}));
    return a.receive(kWait);
  }
  int slotOf(const std::string& func, const std::string& server = "S") {
    for (int i : qxUdpSlotsInUse()) {
      std::string f, s;
      if (qxUdpSlotNames(i, &f, &s) && f == func && s == server) return i;
    }
    return -1;
  }
  int port = 0;
};

TEST_F(UdpGatewayTest, InstancesByFunctionAndServerAnswersToTheSenderOnly) {
  auto a = agent(), b = agent(), g = agent(), other = agent();
  EXPECT_EQ(heartBeat(*a, "F", "S", "req1"), "Heart Beat Received");
  EXPECT_EQ(heartBeat(*b, "F", "S", "req2"), "Heart Beat Received");
  EXPECT_EQ(heartBeat(*g, "G"), "Heart Beat Received");
  EXPECT_EQ(heartBeat(*other, "F", "S2"), "Heart Beat Received");
  EXPECT_EQ(qxUdpSlotsInUse().size(), 3u);
  EXPECT_EQ(qxUdpLiveInstances(), 3);
  EXPECT_EQ(gStarted.load(), 3);
  EXPECT_EQ(slotOf("F"), 0);  // the first instance takes slot 0
  EXPECT_EQ(qxUdpMaxSlots(), QX_UDP_INSTANCE_SLOTS);
  EXPECT_EQ(qxUdpClientsOf(slotOf("F")).size(), 2u);
  EXPECT_EQ(qxUdpClientsOf(slotOf("G")).size(), 1u);

  // b's heart-beat was answered to b alone: a's next datagram is the answer to its own request.
  a->send(thinDatagram({"req1", "", "F", thinTags("App", "S"), 0, 4}));
  EXPECT_EQ(a->receive(kWait), "YVCookie:");
  a->send(thinDatagram({"req1", "", "F", thinTags("App", "S"), 0, 5}));
  EXPECT_EQ(a->receive(kWait), "{\n    \"headerInResponse\": 0,\n    \"mpos\": 0\n}");

  // An agent's response never creates an instance; type 12 and a type 0 without payload change nothing else.
  auto late = agent();
  late->send(thinDatagram({"r", "", "H", thinTags("App", "S"), 0, 1}, "response"));
  late->send(thinDatagram({"r", "", "F", thinTags("App", "S"), 0, 12}));
  late->send(thinDatagram({"r", "", "F", thinTags("App", "S"), 0, 0}));
  EXPECT_EQ(heartBeat(*late, "F"), "Heart Beat Received");
  EXPECT_EQ(slotOf("H"), -1);
  EXPECT_EQ(qxUdpClientsOf(slotOf("F")).size(), 3u);
}

TEST_F(UdpGatewayTest, RefusedDatagramsLeaveTheTableAlone) {
  auto a = agent();
  // No server name, a function name beyond 1,023 bytes, a header cut by the 16,383-byte read.
  a->send(thinDatagram({"r", "", "F", "appName=A;", 0, 3}));
  a->send(thinDatagram({"r", "", std::string(1024, 'f'), thinTags("App", "S"), 0, 3}));
  a->send(thinDatagram({"r", "", "F", thinTags("App", "S") + std::string(17000, 'x'), 0, 3}));
  // The whole header within the bytes read, the rest of a 20,000-byte datagram lost: answered.
  EXPECT_EQ(heartBeat(*a, std::string(1023, 'f')), "Heart Beat Received");
  a->send(thinDatagram({"r", "", "F", thinTags("App", "S"), 0, 3}, std::string(20000, 'p')));
  EXPECT_EQ(a->receive(kWait), "Heart Beat Received");
  EXPECT_EQ(qxUdpSlotsInUse().size(), 2u);
}

TEST_F(UdpGatewayTest, CreationStopsAtTheConfiguredCap) {
  startWith(900, 2);
  auto a = agent();
  EXPECT_TRUE(heartBeat(*a, "F1"));
  EXPECT_TRUE(heartBeat(*a, "F2"));
  a->send(thinDatagram({"r", "", "F3", thinTags("App", "S"), 0, 3}));
  EXPECT_TRUE(heartBeat(*a, "F1"));  // the gateway has handled F3's datagram before this one
  EXPECT_EQ(slotOf("F3"), -1);
  EXPECT_EQ(qxUdpLiveInstances(), 2);
}

TEST_F(UdpGatewayTest, KeywordPushesGoToTheInstanceThatReceivedThem) {
  auto a = agent(), b = agent(), g = agent();
  ASSERT_TRUE(heartBeat(*a, "F"));
  ASSERT_TRUE(heartBeat(*b, "F"));
  ASSERT_TRUE(heartBeat(*g, "G"));
  QXProxyInstance_t* f = qxUdpInstanceRecord(slotOf("F"));
  QXProxyInstance_t* previous = tlqxApplication;
  tlqxApplication = f;
  setYVCookie("abc", "YVCookie", 0);
  setEnableQXSession("1%201%200%201%20SID%20example.com", "enableQXSession", 0);
  tlqxApplication = previous;
  const std::string json =
      "{\n    \"CookieName\": \"SID\",\n    \"DomainName\": \"example.com\",\n    \"headerInResponse\": 1,\n"
      "    \"mpos\": 1\n}";
  for (ThinAgent* t : {a.get(), b.get()}) {
    EXPECT_EQ(t->receive(kWait), "YVCookie:abc");
    EXPECT_EQ(t->receive(kWait), json);
  }
  // G's agent got nothing: its next datagram answers its own request.
  EXPECT_EQ(heartBeat(*g, "G"), "Heart Beat Received");
  a->send(thinDatagram({"r", "", "F", thinTags("App", "S"), 0, 5}));
  EXPECT_EQ(a->receive(kWait), json);
  // A value with too few fields clears the names.
  tlqxApplication = f;
  setEnableQXSession("1%201", "enableQXSession", 0);
  tlqxApplication = previous;
  EXPECT_EQ(a->receive(kWait), "{\n    \"headerInResponse\": 0,\n    \"mpos\": 0\n}");
}

TEST_F(UdpGatewayTest, AnIdleInstanceExpiresAndIsMadeAnew) {
  EXPECT_EQ(qxUdpTimeoutSeconds(), 900);
  startWith(0, 0);
  EXPECT_EQ(qxUdpTimeoutSeconds(), 900);
  qxUdpExpiryPeriodMs = 20;
  startWith(1, 0);
  auto a = agent();
  ASSERT_TRUE(heartBeat(*a, "F"));
  QXProxyInstance_t* rec = qxUdpInstanceRecord(slotOf("F"));
  // Heart-beats keep nothing alive.
  ASSERT_TRUE(qxtest::waitFor(
      [&] {
        heartBeat(*a, "F");
        return rec->close_udp_thread.load() == 1;
      },
      kWait));
  EXPECT_EQ(qxUdpLiveInstances(), 0);
  // What the instance's control thread does once it sees the flag.
  closeUDPThread(rec);
  EXPECT_EQ(rec->close_udp_thread.load(), 0);
  EXPECT_EQ(slotOf("F"), -1);
  EXPECT_TRUE(qxUdpClientsOf(0).empty());
  ASSERT_TRUE(heartBeat(*a, "F2"));
  EXPECT_EQ(slotOf("F2"), 0);  // the freed slot is taken again
  EXPECT_EQ(qxUdpLiveInstances(), 1);
  EXPECT_EQ(gStarted.load(), 2);
}

}  // namespace
