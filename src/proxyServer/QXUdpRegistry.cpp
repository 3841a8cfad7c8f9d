#include "proxyServer/QXUdpRegistry.h"

#include <apr_time.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "NIODataDispatcher.h"
#include "QXInstance.h"
#include "QXSocketManager.h"
#include "proxyServer/QXMirexRelay.h"
#include "proxyServer/QXProxyRegister.h"
#include "proxyServer/QXProxyRegistration.h"
#include "proxyServer/QXProxyRegistry.h"
#include "proxyServer/QXTransactionReplay.h"
#include "qxlb_mt_log.h"

bool (*qxUdpStartConversation)(int appindex) = qxUdpMakeConnectionWithQxc;
std::atomic<int> qxUdpSenderStopWaitMs{10000};

namespace {

// What the registry keeps of one slot besides its agent context.
struct UdpSlot {
  std::string funcName;    // with serverName: the key; both empty while the slot is free
  std::string serverName;
  std::vector<apr_sockaddr_t> clients;
  bool hasActivity = false;  // an entry of the last-activity table
  long long lastActivity = 0;
  bool expired = false;  // flagged for its control thread to close
  bool retired = false;  // closed while its data or auto-sensor thread still ran: free once they end
};

std::mutex gLock;
std::unique_ptr<UdpSlot[]> gSlots;
QXProxyInstance_t* gRecords = nullptr;  // agent contexts, never given back (threads may still hold one)
std::unique_ptr<QXProxyApp_t[]> gApps;  // registration names of each slot's conversation
int gMaxUdpProcess = 0;

int slotCap() {
  int cap = QXProxy.udpMaxInstances;
  return cap > 0 && cap < QX_UDP_INSTANCE_SLOTS ? cap : QX_UDP_INSTANCE_SLOTS;
}

bool inUse(const UdpSlot& s) { return !s.funcName.empty() && !s.serverName.empty(); }

bool sendersRunning(const QXProxyInstance_t& rec) {
  return rec.QXBCISetting.data_thread_running.load() || rec.QXBCISetting.autoSensor_thread_running.load();
}

// A slot a new instance may take: nobody's, and no thread of a closed instance still uses its record.
// Caller holds gLock.
bool freeForUse(int i) {
  UdpSlot& s = gSlots[i];
  if (inUse(s)) return false;
  if (s.retired && sendersRunning(gRecords[i])) return false;
  s.retired = false;
  return true;
}

// The closing instance's data and auto-sensor threads see its close flag, send what they hold and
// end (each closes its own connection); true when both have ended within the bound.
bool stopSenders(QXProxyInstance_t* rec) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(qxUdpSenderStopWaitMs.load());
  qxWakeAutoSensor(rec);
  while (sendersRunning(*rec)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
bool validIndex(int i) { return i >= 0 && i < gMaxUdpProcess; }

// Allocates the table on the first instance; false when memory is short. Caller holds gLock.
bool ensureTableLocked() {
  if (gMaxUdpProcess) return true;
  if (!gRecords) gRecords = static_cast<QXProxyInstance_t*>(std::calloc(QX_UDP_INSTANCE_SLOTS, sizeof(QXProxyInstance_t)));
  std::unique_ptr<UdpSlot[]> slots(new (std::nothrow) UdpSlot[QX_UDP_INSTANCE_SLOTS]);
  std::unique_ptr<QXProxyApp_t[]> apps(new (std::nothrow) QXProxyApp_t[QX_UDP_INSTANCE_SLOTS]);
  if (!gRecords || !slots || !apps) return false;
  gSlots = std::move(slots);
  gApps = std::move(apps);
  gMaxUdpProcess = QX_UDP_INSTANCE_SLOTS;
  return true;
}

// The address bytes inside the record's own socket address (its pointer may
// point into another copy).
std::string_view ipBytes(const apr_sockaddr_t& a) {
  if (a.family == APR_INET6) return {reinterpret_cast<const char*>(&a.sa.sin6.sin6_addr), sizeof a.sa.sin6.sin6_addr};
  return {reinterpret_cast<const char*>(&a.sa.sin.sin_addr), sizeof a.sa.sin.sin_addr};
}

// The whole address, not only the port: two hosts may send from one port.
bool sameAddress(const apr_sockaddr_t& a, const apr_sockaddr_t& b) {
  return a.family == b.family && a.port == b.port && ipBytes(a) == ipBytes(b);
}

// A copy whose address pointer points into the copy itself.
apr_sockaddr_t copyAddress(const apr_sockaddr_t& a) {
  apr_sockaddr_t c = a;
  c.hostname = c.servname = nullptr;
  c.next = nullptr;
  c.ipaddr_ptr = const_cast<char*>(ipBytes(c).data());
  return c;
}

void fillApp(QXProxyApp_t& app, const kwLocalStruct_t& r) {
  std::lock_guard<std::mutex> g(app.lock);
  std::snprintf(app.appName, sizeof app.appName, "%s", r.appName);
  std::snprintf(app.agentName, sizeof app.agentName, "%s", r.agentName);
  std::snprintf(app.tierName, sizeof app.tierName, "%s", r.tierName);
  std::snprintf(app.appServerName, sizeof app.appServerName, "%s", r.qxAppServerHost);
  std::snprintf(app.agentType, sizeof app.agentType, "%s", r.agentType);
  std::snprintf(app.tierAttr, sizeof app.tierAttr, "%s", r.tierAttr);
  std::snprintf(app.tags, sizeof app.tags, "%s", r.tags);
  app.processInfo.assign(1, instanceProcess_t{});
  app.processInfo[0].processId = 0;
  app.processCount = app.activeProcessCount = 1;
}

// Finds the key's slot or takes a free one; -1 when none applies. Caller holds gLock.
int findOrTakeLocked(const std::string& func, const std::string& server, bool mayCreate, bool* created) {
  int freeSlot = -1;
  for (int i = 0; i < gMaxUdpProcess; ++i) {
    const UdpSlot& s = gSlots[i];
    if (!inUse(s)) {
      if (freeSlot < 0 && freeForUse(i)) freeSlot = i;
      continue;
    }
    if (s.funcName == func && s.serverName == server) return i;
  }
  if (!mayCreate) return -1;
  if (QXProxy.numUdpInstances >= slotCap()) {
    QX_LOG("CONTROL_THREAD", "Error", "UDP instance refused for funcname = %s: %d instances are live (at most %d)",
           func.c_str(), QXProxy.numUdpInstances, slotCap());
    return -1;
  }
  if (!ensureTableLocked()) {
    QX_LOG("CONTROL_THREAD", "Error", "UDP instance refused for funcname = %s: no memory for the UDP table", func.c_str());
    return -1;
  }
  if (freeSlot < 0) {
    for (int i = 0; i < gMaxUdpProcess && freeSlot < 0; ++i)
      if (freeForUse(i)) freeSlot = i;
    if (freeSlot < 0) return -1;
  }
  UdpSlot& s = gSlots[freeSlot];
  s = UdpSlot{};
  s.funcName = func;
  s.serverName = server;
  *created = true;
  QX_CTRL_LOG(0, "Info", "UDP Info populated for funcname = %s, pos %d total %d", func.c_str(), freeSlot,
              QXProxy.numUdpInstances);
  ++QXProxy.numUdpInstances;
  return freeSlot;
}

}  // namespace

int parsetagsforUDPconnection(wrapheader_t* wh, kwLocalStruct_t* rec) {
  std::string tags = wh->tags ? wh->tags : "";
  parse_tag_values(tags.data(), rec);
  std::snprintf(rec->agentType, sizeof rec->agentType, "%s", qxUdpAgentTypeName(wh->wrapheadervar.agentType));
  return rec->qxAppServerHost[0] ? 1 : 0;
}

int record_process_with_qxc_conn(wrapheader_t* wh) {
  if (!wh || !wh->apiReqId || !wh->funcName || !wh->tags) return -1;
  if (std::strlen(wh->funcName) > QX_UDP_NAME_MAX) {
    QX_LOG("CONTROL_THREAD", "Error", "UDP datagram refused: its function name is longer than %zu bytes",
           QX_UDP_NAME_MAX);
    return -1;
  }
  auto rec = std::make_unique<kwLocalStruct_t>();
  if (!parsetagsforUDPconnection(wh, rec.get())) return -1;
  bool created = false;
  int slot = -1;
  {
    std::lock_guard<std::mutex> g(gLock);
    const bool mayCreate = wh->wrapheadervar.messageType != UDP_MESSAGE_MIREX;
    if (!gMaxUdpProcess && !mayCreate) return -1;
    slot = findOrTakeLocked(wh->funcName, rec->qxAppServerHost, mayCreate, &created);
    if (slot >= 0 && created) fillApp(gApps[slot], *rec);
  }
  if (slot < 0 || !created) return slot;
  if (qxUdpStartConversation && qxUdpStartConversation(slot)) {
    updateUDPClientDetails(slot, 1);
    QX_CTRL_LOG(0, "Info", "established connection with qxc key=%d func=%s open connections %d", slot, wh->funcName,
                qxUdpLiveInstances());
  }
  return slot;
}

int process_ws_header(const char* buf, int readbytes, wrapheader_t* wh) {
  if (!get_ws_param_values(buf, readbytes, wh)) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in parsing data from client..");
    return -1;
  }
  return record_process_with_qxc_conn(wh);
}

void updateUDPClientDetails(int appindex, int newconn) {
  const long long now = apr_time_sec(apr_time_now());
  std::lock_guard<std::mutex> g(gLock);
  if (!validIndex(appindex) || !inUse(gSlots[appindex])) return;
  UdpSlot& s = gSlots[appindex];
  if (!s.hasActivity && !newconn) return;
  if (s.hasActivity)
    QX_CTRL_LOG(2, "Info", "updating time for key=%d func=%s open connections %d", appindex, s.funcName.c_str(),
                QXProxy.numUdpInstances);
  s.hasActivity = true;
  s.lastActivity = now;
}

void addUDPClientSocket(int appindex, const apr_sockaddr_t* addr) {
  if (!addr) return;
  std::lock_guard<std::mutex> g(gLock);
  if (!validIndex(appindex) || !inUse(gSlots[appindex])) return;
  UdpSlot& s = gSlots[appindex];
  for (const apr_sockaddr_t& c : s.clients)
    if (sameAddress(c, *addr)) return;
  if (s.clients.size() >= QX_UDP_CLIENTS_PER_INSTANCE) {
    QX_CTRL_LOG(0, "Info", "client table of function %s is full (%d addresses): sender not kept", s.funcName.c_str(),
                QX_UDP_CLIENTS_PER_INSTANCE);
    return;
  }
  QX_CTRL_LOG(0, "Info", "add client socket for function %s", s.funcName.c_str());
  s.clients.push_back(copyAddress(*addr));
}

std::vector<apr_sockaddr_t> qxUdpClientsOf(int appindex) {
  std::lock_guard<std::mutex> g(gLock);
  if (!validIndex(appindex)) return {};
  std::vector<apr_sockaddr_t> out;
  for (const apr_sockaddr_t& c : gSlots[appindex].clients) out.push_back(copyAddress(c));
  return out;
}

std::vector<int> qxUdpSlotsInUse() {
  std::lock_guard<std::mutex> g(gLock);
  std::vector<int> out;
  for (int i = 0; i < gMaxUdpProcess; ++i)
    if (inUse(gSlots[i])) out.push_back(i);
  return out;
}

bool qxUdpSlotNames(int appindex, std::string* funcName, std::string* serverName) {
  std::lock_guard<std::mutex> g(gLock);
  if (!validIndex(appindex) || !inUse(gSlots[appindex])) return false;
  if (funcName) *funcName = gSlots[appindex].funcName;
  if (serverName) *serverName = gSlots[appindex].serverName;
  return true;
}

QXProxyInstance_t* qxUdpInstanceRecord(int appindex) {
  std::lock_guard<std::mutex> g(gLock);
  return validIndex(appindex) ? gRecords + appindex : nullptr;
}

int qxUdpIndexOfRecord(const QXProxyInstance_t* rec) {
  std::lock_guard<std::mutex> g(gLock);
  if (!rec || !gRecords || rec < gRecords || rec >= gRecords + gMaxUdpProcess) return -1;
  return static_cast<int>(rec - gRecords);
}

int qxUdpMaxSlots() {
  std::lock_guard<std::mutex> g(gLock);
  return gMaxUdpProcess;
}

int qxUdpLiveInstances() {
  std::lock_guard<std::mutex> g(gLock);
  return QXProxy.numUdpInstances;
}

int qxUdpExpireIdle(long long nowSeconds, long long timeoutSeconds) {
  std::lock_guard<std::mutex> g(gLock);
  int expired = 0;
  for (int i = 0; i < gMaxUdpProcess; ++i) {
    UdpSlot& s = gSlots[i];
    if (!inUse(s) || !s.hasActivity) continue;
    if (s.lastActivity == 0) {
      QX_LOG("CONTROL_THREAD", "Warning", "start time is null, key = %d, value = %ld", i, 0L);
      continue;
    }
    if (nowSeconds - s.lastActivity <= timeoutSeconds) continue;
    QX_CTRL_LOG(0, "Info", "closing connection with qxc key=%d func=%s open connections %d", i, s.funcName.c_str(),
                QXProxy.numUdpInstances - 1);
    {
      QXProxyApp_t& app = gApps[i];
      std::lock_guard<std::mutex> ag(app.lock);
      if (!app.processInfo.empty()) app.processInfo[0].processId = -1;
      app.processCount = 0;
    }
    s.hasActivity = false;
    s.expired = true;
    --QXProxy.numUdpInstances;
    gRecords[i].close_udp_thread = 1;
    ++expired;
  }
  return expired;
}

void freeUDPConnections(int appindex) {
  std::lock_guard<std::mutex> g(gLock);
  if (validIndex(appindex)) gSlots[appindex].clients.clear();
}

void closeUDPThread(QXProxyInstance_t* rec) {
  const int i = qxUdpIndexOfRecord(rec);
  if (i < 0) return;
  rec->close_udp_thread = 0;
  // A fault-injection request this conversation delivered has nowhere to report its end now.
  qxMirexForgetConversation(rec);
  qxCloseSocketRecord(rec->control, rec->controlWriteLock);
  rec->QXSys.closeCtrlConFlag = 1;
  // The data thread ends the run as at a stop: open transactions go out as unfinished ones.
  const bool stopped = stopSenders(rec);
  // Those left give their states back instead of holding them for ever.
  qxReplayResetTransactions(rec);
  if (stopped) {
    qxCloseSocketRecord(rec->dataSkt);
    qxCloseSocketRecord(rec->autoSensor);
  } else {
    QX_LOG("CONTROL_THREAD", "Error",
           "UDP instance %d closes while its data or auto-sensor thread still runs after %d ms: the slot is taken again "
           "once they end",
           i, qxUdpSenderStopWaitMs.load());
  }
  std::lock_guard<std::mutex> g(gLock);
  UdpSlot& s = gSlots[i];
  if (!s.expired && inUse(s)) --QXProxy.numUdpInstances;  // closed without expiring
  s = UdpSlot{};
  s.retired = !stopped;
  rec->control_thread_id = nullptr;
}

bool qxUdpMakeConnectionWithQxc(int appindex) {
  QXProxyInstance_t* rec = qxUdpInstanceRecord(appindex);
  QXProxyApp_t* app = nullptr;
  {
    std::lock_guard<std::mutex> g(gLock);
    if (validIndex(appindex)) app = &gApps[appindex];
  }
  return rec && app && qxProxyStartConversationOf(rec, *app);
}

void qxUdpRegistryReset() {
  std::lock_guard<std::mutex> g(gLock);
  for (int i = 0; i < gMaxUdpProcess; ++i) gSlots[i] = UdpSlot{};
  QXProxy.numUdpInstances = 0;
}
