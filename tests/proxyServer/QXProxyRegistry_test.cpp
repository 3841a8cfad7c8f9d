#include "proxyServer/QXProxyRegistry.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

kwLocalStruct_t named(int n) {
  kwLocalStruct_t r{};
  std::snprintf(r.appName, sizeof r.appName, "app%d", n);
  std::snprintf(r.agentName, sizeof r.agentName, "agent%d", n);
  return r;
}

struct RegistryTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(qxProxyRegistryInit()); }
  void TearDown() override {
    qxProxyRegistryClear();
    qxProxyRegistryLimits = {QX_PROXY_INSTANCE_SLOTS, QX_PROXY_MAX_PROCESSES};
  }
};

TEST_F(RegistryTest, InstanceTableRefusesTheSlotPastItsCap) {
  for (int cap : {3, QX_PROXY_INSTANCE_SLOTS}) {
    qxProxyRegistryClear();
    qxProxyRegistryLimits.maxInstances = cap;
    for (int i = 0; i < cap; ++i) ASSERT_EQ(qxProxyTakeSlot(named(i)), i);
    EXPECT_EQ(qxProxyTakeSlot(named(cap)), -1);
    EXPECT_EQ(qxProxyAppCount(), cap);
    EXPECT_EQ(qxProxyFindControlInstance(named(cap - 1)), cap - 1);
    EXPECT_EQ(qxProxyFindControlInstance(named(cap)), -1);
  }
  qxProxyRegistryLimits.maxInstances = 100000;  // a cap above the table is held to it
  EXPECT_EQ(qxProxyTakeSlot(named(9999)), -1);
}

// A released slot is closing (no registration finds it, it still counts against the cap), then
// free, and the next instance takes the lowest free slot before a new one.
TEST_F(RegistryTest, AReleasedSlotIsClosingThenFreeAndTakenAgain) {
  qxProxyRegistryLimits.maxInstances = 3;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(qxProxyTakeSlot(named(i), 1000 + i), i);
  EXPECT_EQ(qxProxyApp(1)->ownerUid, 1001);
  qxProxyBeginClosing(1);
  EXPECT_EQ(qxProxyFindControlInstance(named(1)), -1);
  ASSERT_NE(qxProxyApp(1), nullptr);  // its conversation still ends through it
  EXPECT_EQ(qxProxyApp(1)->phase.load(), QXProxySlotPhase::Closing);
  EXPECT_EQ(qxProxyTakeSlot(named(7)), -1);  // still one of the three
  EXPECT_EQ(qxProxyLiveCount(), 3);
  qxProxyFreeSlot(1);
  EXPECT_EQ(qxProxyApp(1), nullptr);
  EXPECT_EQ(qxProxyLiveCount(), 2);
  // A slot whose record is not done yet is passed over.
  qxProxySlotReusable = [](int) { return false; };
  qxProxyRegistryLimits.maxInstances = 4;
  EXPECT_EQ(qxProxyTakeSlot(named(8)), 3);
  qxProxySlotReusable = nullptr;
  EXPECT_EQ(qxProxyTakeSlot(named(7), 55), 1);
  EXPECT_EQ(qxProxyFindControlInstance(named(7)), 1);
  EXPECT_EQ(qxProxyApp(1)->ownerUid, 55);
  EXPECT_EQ(qxProxyApp(1)->processCount, 0);
  EXPECT_EQ(qxProxyAppCount(), 4);
  // Idle: no process holds a connection.
  QXProxyApp_t& app = *qxProxyApp(1);
  EXPECT_TRUE(qxProxySlotIdle(app));
  ProxyConnPtr ctrl = std::make_shared<ProxyConn>();
  ctrl->kind = ProxyConnKind::Control;
  ASSERT_EQ(qxProxyAddProcess(app, 42, ctrl, nullptr), 0);
  EXPECT_FALSE(qxProxySlotIdle(app));
  qxProxyDetach(app, 0, ctrl.get());
  EXPECT_TRUE(qxProxySlotIdle(app));
}

TEST_F(RegistryTest, ProcessesReuseTheirEntryAFreeEntryAndGrowInSteps) {
  QXProxyApp_t& app = *qxProxyApp(qxProxyTakeSlot(named(1)));
  auto conn = [] { return std::make_shared<ProxyConn>(); };
  for (int pid = 0; pid < 490; ++pid) ASSERT_EQ(qxProxyAddProcess(app, 1000 + pid, conn(), nullptr), pid);
  EXPECT_GE(app.processInfo.capacity(), 500u);
  EXPECT_EQ(qxProxyAddProcess(app, 5000, conn(), nullptr), 490);
  EXPECT_GE(app.processInfo.capacity(), 1000u);
  EXPECT_EQ(app.processInfo[0].processId, 1000);

  // The same pid again: its entry, the old control connection handed back, the counts unchanged.
  ProxyConnPtr replaced;
  ProxyConnPtr old = app.processInfo[3].ctrl;
  EXPECT_EQ(qxProxyAddProcess(app, 1003, conn(), &replaced), 3);
  EXPECT_EQ(replaced, old);
  EXPECT_EQ(app.processCount, 491);
  EXPECT_EQ(app.activeProcessCount, 491);

  // A data connection keeps the entry when the control one goes; both gone, the entry is free.
  ProxyConnPtr data = conn();
  data->kind = ProxyConnKind::Data;
  {
    std::lock_guard<std::mutex> g(app.lock);
    qxProxyAttachLocked(app, 3, ProxyConnKind::Data, data);
  }
  ProxyConnPtr ctrl = app.processInfo[3].ctrl;
  ctrl->kind = ProxyConnKind::Control;
  qxProxyDetach(app, 3, ctrl.get());
  EXPECT_EQ(app.processInfo[3].processId, 1003);
  EXPECT_EQ(app.activeProcessCount, 490);
  qxProxyDetach(app, 3, data.get());
  EXPECT_EQ(app.processInfo[3].processId, -1);
  // A connection the entry no longer holds changes nothing.
  qxProxyDetach(app, 3, ctrl.get());
  EXPECT_EQ(app.activeProcessCount, 490);

  // A new pid takes the free entry.
  EXPECT_EQ(qxProxyAddProcess(app, 7777, conn(), nullptr), 3);
  EXPECT_EQ(app.processCount, 491);
}

TEST_F(RegistryTest, ProcessTableRefusesPastItsCap) {
  qxProxyRegistryLimits.maxProcesses = 4;
  QXProxyApp_t& app = *qxProxyApp(qxProxyTakeSlot(named(2)));
  for (int pid = 0; pid < 4; ++pid) ASSERT_EQ(qxProxyAddProcess(app, pid, std::make_shared<ProxyConn>(), nullptr), pid);
  EXPECT_EQ(qxProxyAddProcess(app, 99, std::make_shared<ProxyConn>(), nullptr), -1);
  EXPECT_EQ(qxProxyAddProcess(app, 2, std::make_shared<ProxyConn>(), nullptr), 2);  // a known pid still re-registers
}

}  // namespace
