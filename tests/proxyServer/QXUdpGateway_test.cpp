// The UDP gateway in the test process, its conversations stubbed: instances
// by function and server name, answers to the sender only, cookie pushes to
// the instance concerned, caps and idle expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <apr_general.h>

#include "QXInstance.h"
#include "QXMessageHandling.h"
#include "QXSys.h"
#include "proxyServer/QXMirexRelay.h"
#include "http/QXHttpCapture.h"
#include "proxyServer/QXUdpGateway.h"
#include "proxyServer/QXUdpRegistry.h"
#include "support/collector_run.h"
#include "support/thin_agent.h"
#include "support/wait_bound.h"

namespace {

using qxtest::ThinAgent;
using qxtest::thinDatagram;
using qxtest::thinTags;
using Ms = std::chrono::milliseconds;

using qxtest::kWait;
std::atomic<int> gStarted{0};

class UdpGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    gStarted = 0;
    qxUdpStartConversation = [](int) {
      gStarted.fetch_add(1);
      return true;
    };
    qxMirexExpiryPeriodMs = 3600 * 1000;  // the tests run the fault-injection expiry passes themselves
    startWith(900, 0);
  }
  // The gateway's threads read the settings: they change only while it is stopped.
  void startWith(long long timeout, int cap, const char* address = nullptr) {
    qxUdpGatewayStop();
    QXProxy.udpTimeout = timeout;
    QXProxy.udpMaxInstances = cap;
    std::string err;
    ASSERT_TRUE(qxUdpGatewayStart(address, 0, &err)) << err;
    port = qxUdpGatewayPort();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    qxUdpGatewayStop();
    qxUdpRegistryReset();
    qxSetText(&QXProxy.udpAllowedSenders, nullptr);
    qxUdpSenderStopWaitMs = 10000;
  }
  std::unique_ptr<ThinAgent> agent() { return std::make_unique<ThinAgent>(port); }
  void send(ThinAgent& a, const std::string& func, int16_t type, std::string_view payload = {}) {
    a.send(thinDatagram({"r", "", func, thinTags("App", "S"), 0, type}, payload));
  }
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

// A fault-injection request as the control thread hands it over.
std::unique_ptr<QXMessage_t> mirexRequest(const std::string& id, const std::string& func, const std::string& server,
                                          int duration, const std::string& body = "b%22") {
  auto m = std::make_unique<QXMessage_t>();
  std::snprintf(m->BWMID, sizeof m->BWMID, "%s", id.c_str());
  std::snprintf(m->instance, sizeof m->instance, "%s", func.c_str());
  std::snprintf(m->server, sizeof m->server, "%s", server.c_str());
  std::snprintf(m->orig_message, sizeof m->orig_message, "QexalonMessage 2.0;BWMID:%s;\n{}", id.c_str());
  std::snprintf(m->body, sizeof m->body, "%s", body.c_str());
  m->mirex_timeout = duration;
  return m;
}

std::string datagramOf(const QXMessage_t& m) { return std::string(m.orig_message) + "\n" + m.body; }

// Hands a request over on the control thread of `from`.
int handOver(QXProxyInstance_t* from, std::unique_ptr<QXMessage_t> m, int enable) {
  QXProxyInstance_t* previous = tlqxApplication;
  tlqxApplication = from;
  QXMessage_t* raw = m.release();
  const int taken = handleMirexMsgforUDPClient(raw, enable);
  tlqxApplication = previous;
  if (!taken) delete raw;
  return taken;
}

TEST_F(UdpGatewayTest, FaultInjectionReachesTheTargetedAgentsAndEndsOnTheConversationThatDeliveredIt) {
  auto a = agent(), b = agent(), g = agent();
  ASSERT_TRUE(heartBeat(*a, "F"));
  ASSERT_TRUE(heartBeat(*b, "F"));
  ASSERT_TRUE(heartBeat(*g, "G"));
  // The request comes in on G's conversation and targets F's agents.
  QXProxyInstance_t* via = qxUdpInstanceRecord(slotOf("G"));
  const long long now = apr_time_sec(apr_time_now());
  auto start = mirexRequest("bw-1", "F", "S", 30);
  const std::string text = datagramOf(*start);
  EXPECT_EQ(handOver(via, std::move(start), 1), 1);
  EXPECT_EQ(a->receive(kWait), text);
  EXPECT_EQ(b->receive(kWait), text);
  // A heart-beat of F carries the request instead of the acknowledgement; G's is answered.
  EXPECT_EQ(heartBeat(*a, "F"), text);
  EXPECT_EQ(heartBeat(*g, "G"), "Heart Beat Received");
  // A new agent of F that starts gets it, alone.
  auto c = agent();
  c->send(thinDatagram({"r", "", "F", thinTags("App", "S"), 0, 2}));
  EXPECT_EQ(c->receive(kWait), text);
  EXPECT_EQ(heartBeat(*b, "F"), text);
  // The same start again is sent again and refreshes the one pending request.
  EXPECT_EQ(handOver(via, mirexRequest("bw-1", "F", "S", 30), 1), 1);
  EXPECT_EQ(a->receive(kWait), text);
  EXPECT_EQ(qxMirexPendingCount(), 1u);
  EXPECT_EQ(qxMirexExpire(now + 32), 0);

  // A stop goes to the agents and ends the request at the next pass past 2 seconds.
  auto stop = mirexRequest("bw-1", "F", "S", 0);
  const std::string stopText = datagramOf(*stop);
  EXPECT_EQ(handOver(via, std::move(stop), 0), 1);
  EXPECT_EQ(a->receive(kWait), stopText);
  EXPECT_EQ(qxMirexExpire(now + 2), 0);
  EXPECT_EQ(qxMirexExpire(now + 10), 1);
  EXPECT_TRUE(qxMirexTakeDueReports(qxUdpInstanceRecord(slotOf("F"))).empty());
  auto reports = qxMirexTakeDueReports(via);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_STREQ(reports[0]->BWMID, "bw-1");
  EXPECT_STREQ(reports[0]->status, "Success");
  EXPECT_EQ(reports[0]->stop, 1);
  EXPECT_EQ(heartBeat(*a, "F"), "Heart Beat Received");

  // A stop with nothing pending is forwarded and left to the caller.
  auto lone = mirexRequest("bw-2", "F", "S", 0);
  QXMessage_t* raw = lone.release();
  tlqxApplication = via;
  EXPECT_EQ(handleMirexMsgforUDPClient(raw, 0), 0);
  tlqxApplication = nullptr;
  EXPECT_EQ(raw->stop, 1);
  delete raw;
  EXPECT_EQ(a->receive(kWait), datagramOf(*mirexRequest("bw-2", "F", "S", 0)));
}

TEST_F(UdpGatewayTest, FaultInjectionThatReachesNoAgentEndsFailed) {
  auto a = agent();
  ASSERT_TRUE(heartBeat(*a, "F"));
  QXProxyInstance_t* via = qxUdpInstanceRecord(slotOf("F"));
  const long long now = apr_time_sec(apr_time_now());
  // Too large for one datagram: answered at once, nothing sent.
  EXPECT_EQ(handOver(via, mirexRequest("big", "F", "S", 5, std::string(70000, 'x')), 1), 1);
  auto reports = qxMirexTakeDueReports(via);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_STREQ(reports[0]->status, "Failed");
  EXPECT_EQ(qxMirexPendingCount(), 0u);
  // A server name that differs in case, and a function without instance: recorded, never delivered.
  EXPECT_EQ(handOver(via, mirexRequest("case", "F", "s", 1), 1), 1);
  EXPECT_EQ(handOver(via, mirexRequest("none", "Z", "S", 1), 1), 1);
  EXPECT_EQ(heartBeat(*a, "F"), "Heart Beat Received");
  EXPECT_EQ(qxMirexExpire(now + 10), 2);
  reports = qxMirexTakeDueReports(via);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_STREQ(r->status, "Failed") << r->BWMID;
  // A request whose instance comes later reaches it on its first heart-beat and ends "Success".
  const long long later = apr_time_sec(apr_time_now());
  EXPECT_EQ(handOver(via, mirexRequest("later", "H", "S", 1), 1), 1);
  auto h = agent();
  EXPECT_EQ(heartBeat(*h, "H"), datagramOf(*mirexRequest("later", "H", "S", 1)));
  EXPECT_EQ(qxMirexExpire(later + 10), 1);
  reports = qxMirexTakeDueReports(via);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_STREQ(reports[0]->status, "Success");
}

// Each datagram type, and types the gateway does not know, from an agent of F: the answer each gets
// (most get none). The heart-beat behind each shows that nothing else came back before it.
TEST_F(UdpGatewayTest, EachDatagramTypeGetsItsAnswerOrNone) {
  auto a = agent();
  ASSERT_EQ(heartBeat(*a, "F"), "Heart Beat Received");
  const struct Case {
    int16_t type;
    std::string payload;
    std::optional<std::string> answer;
  } cases[] = {
      {0, "", std::nullopt},                                 // no frames
      {1, "QexalonMessage 2.0;BWMID:none;", std::nullopt},  // an agent's response: logged
      {2, "", std::nullopt},                                 // an agent's start, no fault injection pending
      {3, "", "Heart Beat Received"},
      {4, "", "YVCookie:"},  // with the cookie name, when one was set
      {5, "", "{\n"},        // the cookie settings as JSON
      {6, "", std::nullopt},            // no session cookie is set
      {7, "a log line", std::nullopt},  // no transaction of the request
      {8, "", std::nullopt},
      {12, "", std::nullopt},
      {-1, "", std::nullopt},
  };
  for (const Case& c : cases) {
    send(*a, "F", c.type, c.payload);
    if (c.answer) EXPECT_EQ(a->receive(kWait).value_or("").rfind(*c.answer, 0), 0u) << c.type;
    EXPECT_EQ(heartBeat(*a, "F"), "Heart Beat Received") << c.type;
  }
  EXPECT_EQ(qxUdpSlotsInUse().size(), 1u);
}

// Bound to an address other than loopback, the gateway serves only the senders its list names.
TEST_F(UdpGatewayTest, OnAnotherAddressOnlyTheAllowedSendersAreServed) {
  qxSetText(&QXProxy.udpAllowedSenders, "127.0.0.2, 127.0.0.3");
  startWith(900, 0, "0.0.0.0");
  ThinAgent refused(port, "127.0.0.1"), allowed(port, "127.0.0.2");
  send(refused, "X", 3);
  EXPECT_EQ(heartBeat(allowed, "F"), "Heart Beat Received");
  // The refused datagram went first: an answer to it would be here by now.
  EXPECT_EQ(refused.receive(Ms(0)), std::nullopt);
  EXPECT_EQ(slotOf("X"), -1);
  EXPECT_EQ(qxUdpSlotsInUse().size(), 1u);
}

// Two hosts that send from the same port are two clients: each gets the instance's pushes.
TEST_F(UdpGatewayTest, TwoHostsSendingFromOnePortAreTwoClients) {
  ThinAgent first(port, "127.0.0.1");
  ThinAgent second(port, "127.0.0.2", first.localPort());
  ASSERT_EQ(heartBeat(first, "F"), "Heart Beat Received");
  ASSERT_EQ(heartBeat(second, "F"), "Heart Beat Received");
  EXPECT_EQ(qxUdpClientsOf(slotOf("F")).size(), 2u);
  QXProxyInstance_t* previous = tlqxApplication;
  tlqxApplication = qxUdpInstanceRecord(slotOf("F"));
  setYVCookie("abc", "YVCookie", 0);
  tlqxApplication = previous;
  EXPECT_EQ(first.receive(kWait), "YVCookie:abc");
  EXPECT_EQ(second.receive(kWait), "YVCookie:abc");
}

// An instance keeps its cap of client addresses; a sender beyond it is still answered.
TEST_F(UdpGatewayTest, AnInstanceKeepsAtMostItsCapOfClients) {
  std::vector<std::unique_ptr<ThinAgent>> agents;
  for (int i = 0; i <= QX_UDP_CLIENTS_PER_INSTANCE; ++i) {
    agents.push_back(agent());
    ASSERT_EQ(heartBeat(*agents.back(), "F"), "Heart Beat Received") << i;
  }
  EXPECT_EQ(qxUdpClientsOf(slotOf("F")).size(), static_cast<size_t>(QX_UDP_CLIENTS_PER_INSTANCE));
}

// Without a lower cap the table takes all of its slots; the next instance is refused.
TEST_F(UdpGatewayTest, TheTableTakesEverySlotAndRefusesTheNextInstance) {
  auto a = agent();
  for (int i = 0; i < QX_UDP_INSTANCE_SLOTS; ++i)
    ASSERT_EQ(heartBeat(*a, "F" + std::to_string(i)), "Heart Beat Received") << i;
  EXPECT_EQ(qxUdpLiveInstances(), QX_UDP_INSTANCE_SLOTS);
  send(*a, "beyond", 3);
  EXPECT_EQ(heartBeat(*a, "F0"), "Heart Beat Received");
  EXPECT_EQ(slotOf("beyond"), -1);
  EXPECT_EQ(gStarted.load(), QX_UDP_INSTANCE_SLOTS);
}

// A closing instance frees its slot only once its data and auto-sensor threads have ended; a slot whose
// threads outlive the wait is taken again only after they end.
TEST_F(UdpGatewayTest, AClosingInstanceFreesItsSlotOnlyAfterItsSendersEnd) {
  auto a = agent();
  ASSERT_TRUE(heartBeat(*a, "F"));
  QXProxyInstance_t* rec = qxUdpInstanceRecord(slotOf("F"));
  ASSERT_EQ(rec, qxUdpInstanceRecord(0));
  // Stand-ins for the two threads: they end once they see the close flag.
  rec->QXBCISetting.data_thread_running = 1;
  rec->QXBCISetting.autoSensor_thread_running = 1;
  std::atomic<bool> heldWhileRunning{false};
  std::thread senders([&] {
    qxtest::waitFor([&] { return rec->QXSys.closeCtrlConFlag.load() == 1; }, kWait);
    heldWhileRunning = slotOf("F") == 0;
    rec->QXBCISetting.data_thread_running = 0;
    rec->QXBCISetting.autoSensor_thread_running = 0;
  });
  closeUDPThread(rec);
  senders.join();
  EXPECT_TRUE(heldWhileRunning.load());
  EXPECT_EQ(slotOf("F"), -1);

  qxUdpSenderStopWaitMs = 20;
  ASSERT_TRUE(heartBeat(*a, "G"));
  ASSERT_EQ(slotOf("G"), 0);
  rec->QXBCISetting.data_thread_running = 1;  // never sees the flag in time
  closeUDPThread(rec);
  ASSERT_TRUE(heartBeat(*a, "H"));
  EXPECT_EQ(slotOf("H"), 1);
  rec->QXBCISetting.data_thread_running = 0;
  ASSERT_TRUE(heartBeat(*a, "K"));
  EXPECT_EQ(slotOf("K"), 0);
  EXPECT_EQ(qxUdpLiveInstances(), 2);
}

// The end of a request is reported on the conversation that delivered it; once that conversation has
// closed, on none, also when a new instance takes its slot.
TEST_F(UdpGatewayTest, TheEndOfARequestWhoseConversationClosedIsReportedNowhere) {
  auto a = agent(), g = agent();
  ASSERT_TRUE(heartBeat(*a, "F"));
  ASSERT_TRUE(heartBeat(*g, "G"));
  QXProxyInstance_t* via = qxUdpInstanceRecord(slotOf("G"));
  const long long now = apr_time_sec(apr_time_now());
  EXPECT_EQ(handOver(via, mirexRequest("short", "F", "S", 0), 1), 1);
  EXPECT_EQ(handOver(via, mirexRequest("long", "F", "S", 100), 1), 1);
  EXPECT_TRUE(a->receive(kWait));
  EXPECT_TRUE(a->receive(kWait));
  EXPECT_EQ(qxMirexExpire(now + 5), 1);  // "short" waits for G's control thread, "long" goes on
  closeUDPThread(via);
  auto next = agent();
  ASSERT_TRUE(heartBeat(*next, "G2"));
  ASSERT_EQ(qxUdpInstanceRecord(slotOf("G2")), via);
  EXPECT_EQ(qxMirexExpire(now + 200), 1);
  EXPECT_TRUE(qxMirexTakeDueReports(via).empty());
}

}  // namespace
