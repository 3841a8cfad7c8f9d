#include "proxyServer/QXProxyRegistry.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "qxlb_utiles.h"

QXProxyRegistryLimits qxProxyRegistryLimits{QX_PROXY_INSTANCE_SLOTS, QX_PROXY_MAX_PROCESSES};

namespace {

std::unique_ptr<QXProxyApp_t[]> gApps;
std::atomic<int> gAppCount{0};

int instanceCap() {
  int cap = qxProxyRegistryLimits.maxInstances;
  return cap < 0 ? 0 : cap > QX_PROXY_INSTANCE_SLOTS ? QX_PROXY_INSTANCE_SLOTS : cap;
}

int processCap() {
  int cap = qxProxyRegistryLimits.maxProcesses;
  return cap < 1 ? 1 : cap > QX_PROXY_MAX_PROCESSES ? QX_PROXY_MAX_PROCESSES : cap;
}

void copyName(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src); }

bool sameKey(const QXProxyApp_t& a, const kwLocalStruct_t& r) {
  return std::strcmp(a.appName, r.appName) == 0 && std::strcmp(a.tierName, r.tierName) == 0 &&
         std::strcmp(a.appServerName, r.qxAppServerHost) == 0 && std::strcmp(a.agentName, r.agentName) == 0;
}

// Room for the entry at `processCount`: the table grows by one step once fewer than ten entries would be left.
void reserveEntry(QXProxyApp_t& app) {
  size_t need = static_cast<size_t>(app.processCount) + 11;
  if (app.processInfo.capacity() < need) {
    size_t cap = app.processInfo.capacity() + QX_PROXY_TABLE_STEP;
    while (cap < need) cap += QX_PROXY_TABLE_STEP;
    app.processInfo.reserve(cap);
  }
  if (app.processInfo.size() <= static_cast<size_t>(app.processCount)) app.processInfo.resize(app.processCount + 1);
}

ProxyConnPtr* slotOf(instanceProcess_t& e, ProxyConnKind kind) {
  switch (kind) {
    case ProxyConnKind::Control: return &e.ctrl;
    case ProxyConnKind::Data: return &e.dc;
    case ProxyConnKind::AutoSensor: return &e.as;
    case ProxyConnKind::Discovery: return &e.dis;
    default: return nullptr;
  }
}

}  // namespace

bool qxProxyRegistryInit() {
  if (!gApps) gApps.reset(new (std::nothrow) QXProxyApp_t[QX_PROXY_INSTANCE_SLOTS]);
  return gApps != nullptr;
}

int qxProxyAppCount() { return gAppCount.load(std::memory_order_acquire); }

int qxProxyLiveCount() {
  int n = 0;
  for (int i = 0; gApps && i < qxProxyAppCount(); ++i)
    if (gApps[i].phase.load() != QXProxySlotPhase::Free) ++n;
  return n;
}

QXProxyApp_t* qxProxyApp(int appIndex) {
  if (!gApps || appIndex < 0 || appIndex >= qxProxyAppCount()) return nullptr;
  if (gApps[appIndex].phase.load(std::memory_order_acquire) == QXProxySlotPhase::Free) return nullptr;
  return &gApps[appIndex];
}

int qxProxyFindControlInstance(const kwLocalStruct_t& rec) {
  int n = qxProxyAppCount();
  for (int i = 0; i < n; ++i)
    if (gApps[i].phase.load() == QXProxySlotPhase::Live && sameKey(gApps[i], rec)) return i;
  return -1;
}

bool (*qxProxySlotReusable)(int appIndex) = nullptr;

int qxProxyTakeSlot(const kwLocalStruct_t& rec, long long ownerUid) {
  if (!qxProxyRegistryInit()) return -1;
  if (qxProxyLiveCount() >= instanceCap()) return -1;
  const int count = qxProxyAppCount();
  int i = -1;
  for (int k = 0; k < count && i < 0; ++k)
    if (gApps[k].phase.load() == QXProxySlotPhase::Free && (!qxProxySlotReusable || qxProxySlotReusable(k))) i = k;
  if (i < 0) {
    if (count >= QX_PROXY_INSTANCE_SLOTS) return -1;
    i = count;
  }
  QXProxyApp_t& a = gApps[i];
  std::lock_guard<std::mutex> g(a.lock);
  copyName(a.appName, sizeof a.appName, rec.appName);
  copyName(a.agentName, sizeof a.agentName, rec.agentName);
  copyName(a.tierName, sizeof a.tierName, rec.tierName);
  copyName(a.appServerName, sizeof a.appServerName, rec.qxAppServerHost);
  copyName(a.agentType, sizeof a.agentType, rec.agentType);
  a.tierAttr[0] = a.tags[0] = 0;
  if (rec.tierAttr[0]) copyName(a.tierAttr, sizeof a.tierAttr, rec.tierAttr);
  if (rec.tags[0]) copyName(a.tags, sizeof a.tags, rec.tags);
  a.totalElapsedTime = my_gettimeofday();
  a.ownerUid = ownerUid;
  a.processInfo.clear();
  a.processInfo.reserve(QX_PROXY_TABLE_STEP);
  a.processCount = 0;
  a.activeProcessCount = 0;
  a.startInstMsg.clear();
  a.collectorUp = false;
  a.appID = a.tierID = a.serverID = 0;
  a.qxcHost.clear();
  a.qxcPort = 0;
  a.collectorWebsocket = false;
  a.idleSince = 0;
  a.phase.store(QXProxySlotPhase::Live, std::memory_order_release);
  if (i >= count) gAppCount.store(i + 1, std::memory_order_release);
  return i;
}

bool qxProxySlotIdle(QXProxyApp_t& app) {
  std::lock_guard<std::mutex> g(app.lock);
  for (int p = 0; p < app.processCount; ++p) {
    const instanceProcess_t& e = app.processInfo[p];
    if (e.ctrl || e.dc || e.as || e.dis) return false;
  }
  return true;
}

void qxProxyBeginClosing(int appIndex) {
  if (!gApps || appIndex < 0 || appIndex >= qxProxyAppCount()) return;
  QXProxySlotPhase live = QXProxySlotPhase::Live;
  gApps[appIndex].phase.compare_exchange_strong(live, QXProxySlotPhase::Closing);
}

void qxProxyFreeSlot(int appIndex) {
  if (!gApps || appIndex < 0 || appIndex >= qxProxyAppCount()) return;
  QXProxyApp_t& a = gApps[appIndex];
  {
    std::lock_guard<std::mutex> g(a.lock);
    a.processInfo.clear();
    a.processInfo.shrink_to_fit();
    a.processCount = a.activeProcessCount = 0;
    a.startInstMsg.clear();
    a.collectorUp = false;
  }
  a.phase.store(QXProxySlotPhase::Free, std::memory_order_release);
}

int qxProxyFindProcessLocked(const QXProxyApp_t& app, long long pid) {
  for (int p = 0; p < app.processCount; ++p)
    if (app.processInfo[p].processId == pid) return p;
  return -1;
}

int qxProxyAddProcess(QXProxyApp_t& app, long long pid, const ProxyConnPtr& ctrl, ProxyConnPtr* replaced) {
  std::lock_guard<std::mutex> g(app.lock);
  int p = qxProxyFindProcessLocked(app, pid);
  if (p >= 0) {
    instanceProcess_t& e = app.processInfo[p];
    if (e.ctrl) {
      if (replaced) *replaced = e.ctrl;
      --app.activeProcessCount;
    }
  } else {
    for (int i = 0; i < app.processCount && p < 0; ++i)
      if (app.processInfo[i].processId == -1) p = i;
    if (p < 0) {
      if (app.processCount >= processCap()) return -1;
      reserveEntry(app);
      p = app.processCount++;
    }
  }
  instanceProcess_t& e = app.processInfo[p];
  e.processId = pid;
  e.data_len = 0;
  e.ctrl = ctrl;
  ++app.activeProcessCount;
  return p;
}

ProxyConnPtr qxProxyAttachLocked(QXProxyApp_t& app, int p, ProxyConnKind kind, const ProxyConnPtr& conn) {
  if (p < 0 || p >= app.processCount) return nullptr;
  ProxyConnPtr* slot = slotOf(app.processInfo[p], kind);
  if (!slot) return nullptr;
  ProxyConnPtr old = std::move(*slot);
  *slot = conn;
  return old;
}

void qxProxyDetach(QXProxyApp_t& app, int p, const ProxyConn* conn) {
  std::lock_guard<std::mutex> g(app.lock);
  if (!conn || p < 0 || p >= app.processCount) return;
  instanceProcess_t& e = app.processInfo[p];
  ProxyConnPtr* slot = slotOf(e, conn->kind);
  if (!slot || slot->get() != conn) return;
  slot->reset();
  if (conn->kind == ProxyConnKind::Control) --app.activeProcessCount;
  if (conn->kind == ProxyConnKind::Data) e.data_len = 0;
  if (!e.ctrl && !e.dc && !e.as) e.processId = -1;
}

void qxProxyFreeEntry(QXProxyApp_t& app, int p, const ProxyConn* ctrl) {
  std::lock_guard<std::mutex> g(app.lock);
  if (p < 0 || p >= app.processCount) return;
  instanceProcess_t& e = app.processInfo[p];
  if (e.ctrl.get() == ctrl && ctrl) {
    e.ctrl.reset();
    --app.activeProcessCount;
  }
  if (!e.ctrl && !e.dc && !e.as) e.processId = -1;
}

std::vector<std::pair<int, ProxyConnPtr>> qxProxyControlConns(QXProxyApp_t& app) {
  std::vector<std::pair<int, ProxyConnPtr>> out;
  std::lock_guard<std::mutex> g(app.lock);
  for (int p = 0; p < app.processCount; ++p)
    if (app.processInfo[p].ctrl) out.emplace_back(p, app.processInfo[p].ctrl);
  return out;
}

void qxProxyRegistryClear() {
  int n = qxProxyAppCount();
  gAppCount.store(0, std::memory_order_release);
  for (int i = 0; i < n; ++i) {
    QXProxyApp_t& a = gApps[i];
    std::lock_guard<std::mutex> g(a.lock);
    a.processInfo.clear();
    a.processCount = a.activeProcessCount = 0;
    a.startInstMsg.clear();
    a.phase.store(QXProxySlotPhase::Free);
  }
}

