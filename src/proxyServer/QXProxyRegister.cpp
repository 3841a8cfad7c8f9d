#include "proxyServer/QXProxyRegister.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "NIODataDispatcher.h"
#include "QXBCISettings.h"
#include "QXDataDispatcher.h"
#include "QXDigest.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "QXManageTIdToTLocal.h"
#include "QXManageTierCallOut.h"
#include "QXMonitorCommon.h"
#include "QXSys.h"
#include "control_thread.h"
#include "proxyServer/QXProxyRegistry.h"
#include "proxyServer/QXProxySocketManager.h"
#include "proxyServer/QXTransactionReplay.h"
#include "QXSocketManager.h"
#include "Server.h"
#include "QXExceptionMonitor.h"
#include "QXExceptionRecords.h"
#include "qx_agent.h"
#include "qx_agent_tags.h"
#include "qx_agent_env.h"
#include "qx_agent_settings.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_thread_handle.h"
#include "qxlb_utiles.h"

bool (*qxProxyStartConversation)(int appIndex) = make_connection_with_qxc;

QXProxyInstance_t* qxProxyInstanceRecord(int appIndex) {
  QXProxyInstance_t* records = QXProxyInstance.get();
  if (!records || !QXProxy.proxyServerFlag || appIndex < 0 || appIndex >= QX_PROXY_INSTANCE_SLOTS) return nullptr;
  return records + appIndex;
}

int qxProxyIndexOfRecord(const QXProxyInstance_t* rec) {
  const QXProxyInstance_t* records = QXProxyInstance.get();
  if (!rec || !records || !QXProxy.proxyServerFlag || rec < records || rec >= records + QX_PROXY_INSTANCE_SLOTS)
    return -1;
  return static_cast<int>(rec - records);
}

bool qxProxyCollectorControlUp(int appIndex) {
  QXProxyApp_t* app = qxProxyApp(appIndex);
  return app && app->collectorUp.load();
}

namespace {

const char* kindWord(ProxyConnKind k) {
  switch (k) {
    case ProxyConnKind::Data: return "data";
    case ProxyConnKind::AutoSensor: return "auto sensor";
    case ProxyConnKind::Discovery: return "discovery";
    default: return "control";
  }
}

// Names and the ids the collector gave the instance must all match.
bool matchesInstance(int i, const kwLocalStruct_t& r) {
  QXProxyApp_t* app = qxProxyApp(i);
  if (!app || app->phase.load() != QXProxySlotPhase::Live) return false;
  std::lock_guard<std::mutex> g(app->lock);
  return std::strcmp(app->agentName, r.agentName) == 0 && std::strcmp(app->appName, r.appName) == 0 &&
         std::strcmp(app->tierName, r.tierName) == 0 && std::strcmp(app->appServerName, r.qxAppServerHost) == 0 &&
         app->appID == r.appID && app->tierID == r.tierID && app->serverID == r.qxAppServerID;
}

// The proxy's own reply, and the kept start line, to a process that joined a running conversation.
bool sendRegistrationReply(QXProxyApp_t& app, int appIndex, int p, ProxyConn& conn, long long pid) {
  if (!qxProxyCollectorControlUp(appIndex)) return true;
  char reply[512];
  int n = std::snprintf(reply, sizeof reply, "qx_ctrl_msg_rep:result=Ok;procIndex=%d\n", p);
  if (!qxProxyConnSend(conn, std::string_view(reply, static_cast<size_t>(n)))) {
    QX_LOG("CONTROL_THREAD", "Error", "Connection Broken. Unable to send '%s' for pid = %lld, '%s:%d'", reply, pid,
           conn.peer, conn.peerPort);
    return false;
  }
  std::string start;
  {
    std::lock_guard<std::mutex> g(app.lock);
    start = app.startInstMsg;
  }
  if (start.empty()) return true;
  start += "\n";
  if (!qxProxyConnSend(conn, start)) {
    QX_LOG("CONTROL_THREAD", "Error", "Connection Broken. Unable to send 'START_INSTRUMENTATION' for pid = %lld, '%s:%d'",
           pid, conn.peer, conn.peerPort);
    return false;
  }
  QX_CTRL_LOG(0, "Info", "Sent 'START_INSTRUMENTATION' message successfully for pid = %lld, '%s:%d'", pid, conn.peer,
              conn.peerPort);
  return true;
}

// An instance is joined only by processes of the user that made it: another user's registration
// neither joins its conversation nor replaces one of its connections.
bool ownedByPeer(int i, const ProxyConn& conn, const kwLocalStruct_t& r, ProxyConnKind kind) {
  QXProxyApp_t* app = qxProxyApp(i);
  if (!app) return false;
  long long owner;
  {
    std::lock_guard<std::mutex> g(app->lock);
    owner = app->ownerUid;
  }
  if (owner == conn.peerUid) return true;
  QX_LOG("CONTROL_THREAD", "Error",
         "%s connection refused, pId = %lld, '%s:%d': application '%s' belongs to another user (peer uid %lld)",
         kind == ProxyConnKind::Control ? "Control" : kindWord(kind), static_cast<long long>(r.pid), conn.peer,
         conn.peerPort, r.appName, conn.peerUid);
  return false;
}

bool registerControl(const ProxyConnPtr& conn, const kwLocalStruct_t& r) {
  int i = qxProxyFindControlInstance(r);
  bool created = false;
  if (i >= 0 && !ownedByPeer(i, *conn, r, ProxyConnKind::Control)) return false;
  if (i < 0) {
    i = qxProxyTakeSlot(r, conn->peerUid);
    if (i < 0) {
      QX_LOG("CONTROL_THREAD", "Error",
             "Control connection refused, pId = %lld, '%s:%d': no instance slot is free (%d in use)",
             static_cast<long long>(r.pid), conn->peer, conn->peerPort, qxProxyAppCount());
      return false;
    }
    created = true;
  }
  QXProxyApp_t& app = *qxProxyApp(i);
  ProxyConnPtr replaced;
  int p = qxProxyAddProcess(app, r.pid, conn, &replaced);
  if (p < 0) {
    QX_LOG("CONTROL_THREAD", "Error", "Control connection refused, pId = %lld, '%s:%d': the process table is full",
           static_cast<long long>(r.pid), conn->peer, conn->peerPort);
    return false;
  }
  if (replaced) qxProxyCloseConn(replaced.get(), "replaced by a new control connection");
  conn->kind = ProxyConnKind::Control;
  conn->appIndex = i;
  conn->processIndex = p;
  if (!created && !sendRegistrationReply(app, i, p, *conn, r.pid)) {
    QX_LOG("CONTROL_THREAD", "Error", "Control connection registration failed with proxy, pId = %lld, '%s:%d'",
           static_cast<long long>(r.pid), conn->peer, conn->peerPort);
    qxProxyFreeEntry(app, p, conn.get());
    conn->appIndex = conn->processIndex = -1;
    return false;
  }
  QX_CTRL_LOG(0, "Info", "Process Info populated for Application with pid = %lld, '%s:%d'",
              static_cast<long long>(r.pid), conn->peer, conn->peerPort);
  if (created && qxProxyStartConversation) qxProxyStartConversation(i);
  return true;
}

bool registerSideConnection(const ProxyConnPtr& conn, const kwLocalStruct_t& r, ProxyConnKind kind) {
  int i = -1;
  for (int k = 0; k < qxProxyAppCount() && i < 0; ++k)
    if (matchesInstance(k, r)) i = k;
  QXProxyApp_t* app = qxProxyApp(i);
  if (!app) {
    QX_LOG("CONTROL_THREAD", "Error", "No instance found for this %s connection request with pid '%lld', '%s:%d'",
           kindWord(kind), static_cast<long long>(r.pid), conn->peer, conn->peerPort);
    return false;
  }
  if (!ownedByPeer(i, *conn, r, kind)) return false;
  QX_CTRL_LOG(0, "Info", "%s connection received, pId = %lld, '%s:%d'", kindWord(kind), static_cast<long long>(r.pid),
              conn->peer, conn->peerPort);
  ProxyConnPtr old;
  int p = -1;
  {
    std::lock_guard<std::mutex> g(app->lock);
    p = qxProxyFindProcessLocked(*app, r.pid);
    if (p >= 0) {
      conn->kind = kind;
      conn->appIndex = i;
      conn->processIndex = p;
      old = qxProxyAttachLocked(*app, p, kind, conn);
    }
  }
  if (p < 0) {
    QX_LOG("CONTROL_THREAD", "Error", "No control connection found for this %s connection request with pid '%lld', '%s:%d'",
           kindWord(kind), static_cast<long long>(r.pid), conn->peer, conn->peerPort);
    return false;
  }
  if (old) qxProxyCloseConn(old.get(), "replaced by a new connection of its kind");
  QX_CTRL_LOG(0, "Info", "Registered the %s connection socket for pid '%lld', '%s:%d'", kindWord(kind),
              static_cast<long long>(r.pid), conn->peer, conn->peerPort);
  return true;
}

// Slot set-up as a full agent context, on the calling thread's behalf. A slot taken again keeps
// what its record holds (pool, locks, states, send buffers) for the new instance.
void prepareInstance(QXProxyInstance_t* rec, const QXProxyApp_t& app) {
  qxCreateControlPool(rec);
  rec->close_udp_thread = 0;
  QXSysInit("proxy");
  initKeywordQXCStaticScaling();
  rec->QXSys.proxyServerFlag = QXProxy.proxyServerFlag;
  if (!rec->ctrlBufInfo.read_socket_buf) controlSockBufInit();
  QXFlowpathGeneratorInit();
  initDataBufferLocks();
  QXDigestPercentileInit();
  qxEnsureInstanceMutex(rec, &rec->methodEntryLock);
  qxEnsureInstanceMutex(rec, &rec->agentLogLock);
  qxEnsureInstanceMutex(rec, &rec->controlWriteLock);
  qxEnsureInstanceMutex(rec, &rec->qxenableResourceLock);
  if (!rec->resourceHashMap) rec->resourceHashMap = qxCreateInstanceMap(rec);
  QXBCISettingInit();
  if (read_env_var() != 0) read_conf_file();
  setAgentType(app.agentType[0] ? app.agentType : "proxy");
  qxInstanceDefaults(rec);
  qxCreateExceptionIdMaps(rec);
  qxCreateExceptionMonitor(rec);
  // The registration's names stand over those of the settings.
  setTierName(app.tierName, nullptr, -1);
  setAppServerName(app.appServerName, nullptr, -1);
  setAppName(app.appName, nullptr, -1);
  std::free(rec->agentName);
  rec->agentName = strdup(app.agentName);
  initThreadBasedModelMap();
  qxEnsureInstanceMutex(rec, &rec->controlThreadTmpLock);
  if (rec->fpiToTLS)
    apr_hash_clear(rec->fpiToTLS);
  else
    rec->fpiToTLS = qxCreateInstanceMap(rec);
  // Transaction states are made when the first transaction is replayed: an instance that never
  // traces costs none.
  qxEnsureInstanceMutex(rec, &rec->tlsMutex);
  initQXManageTIdToTLocal();
  initTierCallers();
  rec->processID = qxlb_get_pid();
}

}  // namespace

// ---- Release of an instance that no agent process uses any more ----

std::atomic<long long> qxProxyReleaseAfterMs{60000};

namespace {

constexpr int kSenderStopWaitMs = 10000;

bool sendersRunning(const QXProxyInstance_t& rec) {
  return rec.QXBCISetting.data_thread_running.load() || rec.QXBCISetting.autoSensor_thread_running.load();
}

// A free slot is taken again only once every thread of its last instance has ended.
bool recordReusable(int appIndex) {
  const QXProxyInstance_t* rec = qxProxyInstanceRecord(appIndex);
  return rec && !rec->control_thread_id && !rec->controlThreadRunning.load() && !sendersRunning(*rec);
}

// The slot's discovery relay to the collector is asked to end; true once none is left.
bool discoveryEnded(QXProxyApp_t& app) {
  std::lock_guard<std::mutex> g(app.disLock);
  if (app.disState.load() == 0) return true;
  app.disEnding = true;
  app.disWake.notify_all();
  return false;
}

void release(int appIndex, QXProxyApp_t& app, long long idleMs) {
  QXProxyInstance_t* rec = qxProxyInstanceRecord(appIndex);
  if (!rec) return;
  QX_LOG("CONTROL_THREAD", "Info",
         "Application '%s' (slot %d) has had no agent connection for %lld ms: its collector conversation ends and "
         "the slot is released",
         app.appName, appIndex, idleMs);
  qxProxyBeginClosing(appIndex);
  if (!rec->control_thread_id) {  // no conversation was started
    qxProxyFreeSlot(appIndex);
    return;
  }
  rec->close_udp_thread = 1;  // the control thread ends the conversation and frees the slot
  // Its wait for the collector ends now rather than at its next look. The socket stays the
  // control thread's: under the write lock nobody closes it meanwhile.
  QXMutexGuard hold(rec->controlWriteLock);
  if (apr_socket_t* skt = rec->control.skt.load()) apr_socket_shutdown(skt, APR_SHUTDOWN_READWRITE);
}

}  // namespace

void qxProxyReleaseIdleInstances() {
  if (!qxProxySlotReusable) qxProxySlotReusable = recordReusable;
  const long long now = apr_time_now();
  const long long bound = qxProxyReleaseAfterMs.load() * 1000;
  for (int i = 0; i < qxProxyAppCount(); ++i) {
    QXProxyApp_t* app = qxProxyApp(i);
    if (!app || app->phase.load() != QXProxySlotPhase::Live) continue;
    if (!qxProxySlotIdle(*app)) {
      app->idleSince = 0;
      continue;
    }
    if (app->idleSince == 0) app->idleSince = now;
    if (now - app->idleSince < bound || !discoveryEnded(*app)) continue;
    release(i, *app, (now - app->idleSince) / 1000);
  }
}

void qxProxyConversationEnded(QXProxyInstance_t* rec) {
  const int i = qxProxyIndexOfRecord(rec);
  if (i < 0) return;
  qxCloseSocketRecord(rec->control, rec->controlWriteLock);
  rec->QXSys.closeCtrlConFlag = 1;
  // The data and auto-sensor threads see the closed conversation, end the run and close their own
  // connections to the collector.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSenderStopWaitMs);
  qxWakeAutoSensor(rec);
  while (sendersRunning(*rec) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  qxReplayResetTransactions(rec);
  if (!sendersRunning(*rec)) {
    qxCloseSocketRecord(rec->dataSkt);
    qxCloseSocketRecord(rec->autoSensor);
  } else {
    QX_LOG("CONTROL_THREAD", "Error",
           "Slot %d is released while its data or auto-sensor thread still runs after %d ms: it is taken again once "
           "they end",
           i, kSenderStopWaitMs);
  }
  rec->control_thread_id = nullptr;
  QX_CTRL_LOG(0, "Info", "The collector conversation of slot %d has ended", i);
  qxProxyFreeSlot(i);
}

bool make_connection_with_qxc(int appIndex) {
  QXProxyInstance_t* rec = qxProxyInstanceRecord(appIndex);
  QXProxyApp_t* app = qxProxyApp(appIndex);
  return rec && app && qxProxyStartConversationOf(rec, *app);
}

bool qxProxyStartConversationOf(QXProxyInstance_t* rec, const QXProxyApp_t& app) {
  if (qxConnectionUp(rec->control) || rec->control_thread_id) return false;
  QXProxyInstance_t* previous = tlqxApplication;
  tlqxApplication = rec;
  prepareInstance(rec, app);
  char err[1024] = "";
  rec->controlThreadRunning = 1;
  int created;
  {
    // The threads of the instance's earlier registration may still allocate from its pool.
    QXMutexGuard pool(rec->controlPoolLock);
    created = qxlb_thread_create(&rec->control_thread_id, control_thread_entry_fun, rec, err, sizeof err,
                                 rec->control_pool);
  }
  if (created != 0) {
    rec->controlThreadRunning = 0;
    QX_LOG("CONTROL_THREAD", "Error", "Error in creating control thread... '%s'", err);
  } else {
    QX_CTRL_LOG(0, "Info", "Control thread created successfully. ThreadId - '%lld'",
                static_cast<long long>(reinterpret_cast<intptr_t>(rec->control_thread_id)));
  }
  tlqxApplication = previous;
  return true;
}

bool parseProxyMsgReq(const ProxyConnPtr& conn, char* buffer, ProxyConnKind kind) {
  if (!conn || !buffer) return false;
  kwLocalStruct_t r{};
  parse_tag_values(buffer, &r);
  // Agent names are directories of the file cache: one path component each.
  if (std::strchr(r.agentName, '/') || std::strcmp(r.agentName, "..") == 0 || std::strcmp(r.agentName, ".") == 0) {
    QX_LOG("CONTROL_THREAD", "Error", "Registration refused from '%s:%d': agent name '%s' is not a plain name",
           conn->peer, conn->peerPort, r.agentName);
    return false;
  }
  if (conn->peerPid >= 0 && r.pid != conn->peerPid) {
    QX_LOG("CONTROL_THREAD", "Error", "Registration refused: pid %lld is not the peer's process %lld",
           static_cast<long long>(r.pid), conn->peerPid);
    return false;
  }
  if (kind == ProxyConnKind::Control) return registerControl(conn, r);
  if (kind == ProxyConnKind::Data || kind == ProxyConnKind::AutoSensor || kind == ProxyConnKind::Discovery)
    return registerSideConnection(conn, r, kind);
  QX_LOG("CONTROL_THREAD", "Error", "Unknown connection type received - %d", static_cast<int>(kind));
  return false;
}

namespace {

bool registrationHoldsMember(const char* member) {
  QXProxyApp_t* app = qxProxyApp(qxProxyIndexOfRecord(qxCurrentInstance()));
  if (!app) return false;
  std::lock_guard<std::mutex> holding(app->lock);
  return std::strstr(app->tags, member) || std::strstr(app->tierAttr, member);
}

// The tag check of the agent's settings reads the registrations through this, set when the library loads.
[[maybe_unused]] const bool gRegistrationCheckSet = [] {
  qxRegistrationHoldsMember = registrationHoldsMember;
  return true;
}();

}  // namespace
