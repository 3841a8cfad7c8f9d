// The proxy's tables: one slot per monitored application (instance) and, per
// slot, one entry per agent process with that process's connections.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "proxyServer/QXProxyConnection.h"
#include "proxyServer/QXProxyRegistration.h"

constexpr int QX_PROXY_INSTANCE_SLOTS = 512;
// Process indexes fill bits 46 and up of the flowpath ids of a process.
constexpr int QX_PROXY_MAX_PROCESSES = 65535;
constexpr int QX_PROXY_TABLE_STEP = 500;

// The instance slot and process entry a registered connection belongs to.
struct PxAppEpollInfo_t {
  int appIndex;
  int processIndex;
};

// One agent process of an instance.
struct instanceProcess_t {
  long long processId = -1;  // -1: free entry
  int data_len = 0;
  ProxyConnPtr ctrl, dc, as, dis;
};

// The life of an instance slot: free (never used, or released and ready for another instance),
// live, or closing (released: its collector conversation is ending, nothing registers to it).
enum class QXProxySlotPhase : int { Free = 0, Live = 1, Closing = 2 };

// Proxy side of one instance slot.
struct QXProxyApp_t {
  std::atomic<QXProxySlotPhase> phase{QXProxySlotPhase::Free};
  long long idleSince = 0;  // since when (microseconds) no agent connection is left; 0 while one is (poll thread)
  std::mutex lock;  // guards the process table, its counters and startInstMsg
  char agentName[1024];
  char tierName[1024];
  char appServerName[1024];
  char appName[1024];
  char agentType[64];
  char tierAttr[1024];
  char tags[1024];
  long long totalElapsedTime;
  // The user whose process made the instance (kQXProxyRemotePeer: a peer on another machine, -1
  // unknown): only processes of that user join it, and only they get its cached files.
  long long ownerUid = -1;
  std::vector<instanceProcess_t> processInfo;  // its capacity grows in steps of 500
  int processCount = 0;        // entries ever used
  int activeProcessCount = 0;  // processes with a control connection
  std::string startInstMsg;    // the last start line of the collector, replayed to new processes

  // What the poll thread needs of the instance's collector conversation, noted by
  // its control thread (the conversation's own fields are that thread's).
  std::atomic<bool> collectorUp{false};
  int32_t appID = 0, tierID = 0, serverID = 0;  // ids the collector gave the instance (under lock)
  std::string qxcHost;                          // collector host and port of the transport in use (under lock)
  int qxcPort = 0;
  bool collectorWebsocket = false;

  // Discovery relay to the collector: 0 idle, 1 connecting, 2 open (the poll thread sends),
  // 3 open over websocket (a relay thread of its own sends).
  std::mutex disLock;
  std::condition_variable disWake;  // the websocket relay: more to send, or the end
  std::atomic<int> disState{0};
  bool disEnding = false;  // the relay ends once what is queued has been sent
  apr_pool_t* disPool = nullptr;
  apr_socket_t* disSkt = nullptr;
  std::string disPending;  // lines that came while the connection was being made
};

struct QXProxyRegistryLimits {
  int maxInstances;  // at most QX_PROXY_INSTANCE_SLOTS
  int maxProcesses;  // per instance, at most QX_PROXY_MAX_PROCESSES
};
extern QXProxyRegistryLimits qxProxyRegistryLimits;

// Sets up the table (idempotent); false when it cannot be allocated.
bool qxProxyRegistryInit();
// One past the highest slot ever used: loops over the slots go up to it and skip those
// qxProxyApp gives no instance for.
int qxProxyAppCount();
// Slots live or closing now.
int qxProxyLiveCount();
// Slot `appIndex` when it is live or closing, else null.
QXProxyApp_t* qxProxyApp(int appIndex);

// First live slot whose names match a control registration (-1 when none).
int qxProxyFindControlInstance(const kwLocalStruct_t& rec);
// Whether a free slot's record is done with its last instance (its threads have ended), so
// that a new instance may take it; null: every free slot may be taken.
extern bool (*qxProxySlotReusable)(int appIndex);
// Takes a free slot, the lowest one released first, for a new instance of user `ownerUid`; -1
// when as many instances as allowed are live or closing.
int qxProxyTakeSlot(const kwLocalStruct_t& rec, long long ownerUid = -1);
// True when no process of the slot holds any connection. Takes app.lock.
bool qxProxySlotIdle(QXProxyApp_t& app);
// The slot's instance is released: it is closing, and no registration finds it any more.
void qxProxyBeginClosing(int appIndex);
// The slot's conversation has ended: the slot is free for another instance.
void qxProxyFreeSlot(int appIndex);

// Registers the control connection of process `pid`: the entry of the same pid
// is reused (its old control connection returned in `replaced`), else the first
// free entry, else a new one. -1 when the process table is full.
int qxProxyAddProcess(QXProxyApp_t& app, long long pid, const ProxyConnPtr& ctrl, ProxyConnPtr* replaced);
// Entry index of `pid`, or -1. Caller holds app.lock.
int qxProxyFindProcessLocked(const QXProxyApp_t& app, long long pid);
// Attaches a data, auto-sensor or discovery connection to entry `p`; returns
// the connection of that kind it replaced. Caller holds app.lock.
ProxyConnPtr qxProxyAttachLocked(QXProxyApp_t& app, int p, ProxyConnKind kind, const ProxyConnPtr& conn);
// Forgets connection `conn` of entry `p` when the entry still holds it; frees
// the entry once no control, data or auto-sensor connection is left.
void qxProxyDetach(QXProxyApp_t& app, int p, const ProxyConn* conn);
// Marks entry `p` free (its registration reply could not be delivered).
void qxProxyFreeEntry(QXProxyApp_t& app, int p, const ProxyConn* ctrl);
// The control connections of the instance's processes with their entry index.
std::vector<std::pair<int, ProxyConnPtr>> qxProxyControlConns(QXProxyApp_t& app);
// Releases every slot (connections are closed by their owner first).
void qxProxyRegistryClear();
