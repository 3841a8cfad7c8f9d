// Loaded-class discovery end to end: the request on the control connection,
// the acknowledgement, the discovery connection's bytes and its close.
#include "QXAutoDiscoveryHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QXBCISettings.h"
#include "QXInstance.h"
#include "qxcore.h"
#include "support/collector_run.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::CollectorTransport;
using qxtest::ConnKind;

namespace {

constexpr auto kWait = 3s;

// What the host's callbacks were given, in call order.
struct Call {
  std::string which;
  std::vector<std::string> methods, classes;
  int methodCount, classCount;
  std::thread::id thread;
};
std::mutex callsLock;
std::vector<Call> calls;

Call callOf(const char* which, char** m, char** c, int nm, int nc) {
  Call call{which, {}, {}, nm, nc, std::this_thread::get_id()};
  for (int i = 0; i < nm; ++i) call.methods.push_back(m[i]);
  for (int i = 0; i < nc; ++i) call.classes.push_back(c[i]);
  return call;
}

// The general callback hands one result back from inside the call, on another thread.
std::atomic<bool> resultInsideCallback{true};
void general(char** m, char** c, int nm, int nc) {
  {
    std::lock_guard<std::mutex> g(callsLock);
    calls.push_back(callOf("general", m, c, nm, nc));
  }
  if (resultInsideCallback) std::thread([] { wraphandleMessageForDiscovery("com.a.Foo|bar"); }).join();
}
void php(char** m, char** c, int nm, int nc) {
  std::lock_guard<std::mutex> g(callsLock);
  calls.push_back(callOf("php", m, c, nm, nc));
}

struct Registered {
  Registered() {
    calls.clear();
    register_AD_callback(general);
    register_AD_callback_php(php);
  }
  ~Registered() {
    qxJoinDiscoveryThread();
    register_AD_callback(nullptr);
    register_AD_callback_php(nullptr);
  }
};

size_t callCount() {
  std::lock_guard<std::mutex> g(callsLock);
  return calls.size();
}

void discoveryRuns(CollectorRun& run, bool insideCallback) {
  resultInsideCallback = insideCallback;
  Registered host;
  ASSERT_TRUE(run.collector().sendControl(
      "qxc_req:action=discover_loaded_classes;Id=7;classFilters=com.a.*,com.b.Foo;methodFilters=NA\n"));
  EXPECT_TRUE(run.collector().waitForLine(
      ConnKind::Control, qxtest::startsWith("qxc_rep:action=discover_loaded_classes;Id=7;result=Success;"), kWait));
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Discovery, 1, kWait));
  ASSERT_TRUE(qxtest::waitFor([] { return callCount() == 2; }));
  {
    std::lock_guard<std::mutex> g(callsLock);
    EXPECT_EQ(calls[0].which, "php");  // a php agent's callback comes first
    EXPECT_EQ(calls[1].which, "general");
    EXPECT_EQ(calls[1].classes, (std::vector<std::string>{"com.a.*", "com.b.Foo"}));
    EXPECT_TRUE(calls[1].methods.empty());
    EXPECT_EQ(calls[1].methodCount, 0);
    EXPECT_EQ(calls[1].classCount, 2);
    EXPECT_NE(calls[1].thread, std::this_thread::get_id());
  }
  if (insideCallback)  // the result handed over inside the callback is written before the final one comes
    ASSERT_TRUE(run.collector().waitForBytes(
        ConnKind::Discovery, [](const std::string& b) { return b.find("com.a.Foo|bar\n") != std::string::npos; },
        kWait));
  // A second request while this one runs is refused: no second acknowledgement.
  ASSERT_TRUE(run.collector().sendControl("qxc_req:action=discover_loaded_classes;ID=8;\n"));
  // Lines are handled in order: once the status reply is back, the request has been refused.
  ASSERT_TRUE(run.collector().sendControl("qx_meta_data_req:action=auto_instr_status;mode=statusOnly;\n"));
  ASSERT_TRUE(run.collector().waitForLine(ConnKind::Control, qxtest::startsWith("qx_meta_data_rep:"), kWait));
  std::thread([] {
    if (!resultInsideCallback) wraphandleMessageForDiscovery("com.a.Foo|bar");
    wraphandleMessageForDiscovery("totalTimeTaken=120;classes=30");
  }).join();
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Discovery, 0, kWait));
  const std::string announce = std::string("agent_post_data_req:action=discover_loaded_classes;Id=7;Tier=") +
                               getTierName() + ";Server=" + getAppServerName() + ";Instance=" + getAppName() + ";\n";
  EXPECT_EQ(run.collector().bytes(ConnKind::Discovery),
            announce + "com.a.Foo|bar\n\nagent_post_data_req:totalTimeTaken=120;classes=30\n");
  EXPECT_EQ(run.collector().countLines(ConnKind::Control, qxtest::startsWith("qxc_rep:")), 1u);
  // Results with nothing open are dropped.
  wraphandleMessageForDiscovery("late");
  EXPECT_EQ(run.collector().connectionCount(ConnKind::Discovery), 1u);
}

}  // namespace

TEST(LoadedClassDiscovery, OverTcp) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  discoveryRuns(run, true);
}

TEST(LoadedClassDiscovery, OverWebsocket) {
  CollectorRun run(CollectorTransport::Ws, "PHP");
  discoveryRuns(run, true);
}

TEST(LoadedClassDiscovery, UpperCaseIdServesAcknowledgementAndRecordNoIdNothing) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  Registered host;
  ASSERT_TRUE(run.collector().sendControl("qxc_req:action=discover_loaded_classes;classFilters=NAcme.Foo\n"));
  ASSERT_TRUE(run.collector().sendControl(
      "qxc_req:action=discover_loaded_classes;ID=9;classFilters=NAcme.Foo;methodFilters=*\n"));
  EXPECT_TRUE(run.collector().waitForLine(
      ConnKind::Control, qxtest::startsWith("qxc_rep:action=discover_loaded_classes;Id=9;result=Success;"), kWait));
  ASSERT_TRUE(qxtest::waitFor([] { return callCount() == 2; }));
  {
    std::lock_guard<std::mutex> g(callsLock);
    EXPECT_EQ(calls[1].classes, std::vector<std::string>{"NAcme.Foo"});
    EXPECT_EQ(calls[1].methodCount, 0);
  }
  ASSERT_TRUE(run.collector().waitForBytes(
      ConnKind::Discovery, [](const std::string& b) { return b.find(";Id=9;") != std::string::npos; }, kWait));
  EXPECT_EQ(run.collector().countLines(ConnKind::Control, qxtest::startsWith("qxc_rep:")), 1u);
  wraphandleMessageForDiscovery("totalTimeTaken=1");
  EXPECT_TRUE(run.collector().waitForClosed(ConnKind::Discovery, 0, kWait));
}
