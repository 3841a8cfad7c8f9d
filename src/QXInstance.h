// The instance record that every thread of one monitored application
// instance works on, the process-wide proxy settings, and the current-instance
// accessor.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_thread_mutex.h>
#include <apr_hash.h>

#include <atomic>
#include <cstdint>

#include "ASGraphDataRecord.h"
#include "QXASSettingsRecord.h"
#include "QXAutoInstrumentationRecord.h"
#include "QXAutoSensorRecord.h"
#include "QXBCISettingRecord.h"
#include "QXCServerRecord.h"
#include "QXControlBuffer.h"
#include "QXDigestSettingsRecord.h"
#include "QXEnableResourceRecord.h"
#include "QXSQLProcessorRecord.h"
#include "QXExceptionCaptureRecord.h"
#include "QXExceptionMonitorRecord.h"
#include "QXDelayMethodRecord.h"
#include "QXInterfaceProcessor.h"
#include "QXTierCallersRecord.h"
#include "QXSocketRecord.h"
#include "QXSysRecord.h"
#include "ServerState.h"
#include "QXAgentSettingRecord.h"
#include "backend/QXBackendMonitorRecord.h"
#include "bt/QXBTRegistryRecord.h"
#include "bt/QXBTMonitorRecord.h"
#include "dynamicDiagnostic/QXDynamicSettingsRecord.h"
#include "flowpath/QXFlowpathGeneratorRecord.h"
#include "http/QXHttpCaptureRecord.h"
#include "http/QXHttpReqRespCaptureRecord.h"
#include "mm/QXMethodMonitorRecord.h"

struct QXPerThreadData_t;
struct TLSDataTable;
struct nioSettings_t;
struct methodPropProperties;
struct QXThreadKeyMap;
struct node_t;
struct QXBTGlobalRule;
struct QXBTHeaderBasedRule;
struct QXHttpDictionary;

constexpr int QX_MAX_PROXY_INSTANCES = 512;
constexpr int QX_AGENT_LOG_BUFFER_SIZE = 131072;

// One monitored application instance (one per process, up to 512 in a proxy).
struct QXProxyInstance_t {
  QXSys_t QXSys;
  QXBCISetting_t QXBCISetting;
  Server_t server;
  QXASSettings_t QXASSettings;
  QXAgentSetting_t QXAgentSetting;
  QXDynamicSettings_t qxDynamicSettings;
  QXHttpReqRespCaptureSettings qxHttpReqCaptureSettings;
  QXHttpReqRespCaptureSettings qxHttpRespCaptureSettings;
  controlSocketBuffer_t ctrlBufInfo;  // line-read buffer of the control connection
  int exceptionCaptureMode;
  int autoInstrTraceLevel;
  QXDigestSettings_t TDigestPercentileBT;
  QXDigestSettings_t TDigestPercentileIP;
  apr_hash_t* threadBasedModelMap;
  apr_hash_t* threadIdMap;
  apr_thread_mutex_t* threadLocalMutex;
  long long threadStatesRefused;  // child states not filed because the map was full (under threadLocalMutex)
  QXTierCallers_t tierCallers;  // calling tiers reported in record 91
  char* sqlDefaultDBName;

  apr_pool_t* control_pool;  // every map, mutex and thread of the instance lives here
  // Held around every allocation from control_pool (an APR pool serves one allocator at a time):
  // the locks made on first use, those of new transaction states, the maps' own pools. A leaf lock:
  // nothing else is taken while it is held.
  apr_thread_mutex_t* controlPoolLock;
  char* agentName;
  int processID;

  // Agent-log mode: 0 no trace lines, 2 gathered in agentLogBuffer, else trace file.
  std::atomic<int> sendLogsToProxy;
  char* agentLogBuffer;
  apr_thread_mutex_t* agentLogLock;
  // Held by every plain-socket write on the control connection, and by its close before the socket
  // is freed: lines from different threads never interleave, and no write uses a freed socket.
  // Taken before agentLogLock when both are held.
  apr_thread_mutex_t* controlWriteLock;

  apr_thread_mutex_t* controlThreadTmpLock;
  apr_thread_mutex_t* methodEntryLock;
  apr_hash_t* fpiToTLS;
  apr_thread_t* control_thread_id;
  std::atomic<int> controlThreadRunning;
  std::atomic<int> autoSensorThreadRunning;
  int lws_active;
  int proxy_lws_active;

  // Transaction-state pool.
  QXPerThreadData_t* gFreeTLSHead;
  QXPerThreadData_t* gBusyTLSHead;
  int gBusyTLSCnt;
  int g_tlsidx;
  apr_thread_mutex_t* tlsMutex;

  // Defaults of qxInstanceDefaults.
  int maxBuffersAS;
  int dataBufferSizeAS;
  int methodIDGlobal;
  int httpid;
  int qx_dr_state;
  int is_switch_over;
  int isMasterQxc;
  int enable_DD_AI;
  int resourceMetaID;
  int allSlow;
  int allVerySlow;
  int maxStates;
  int skipCount;
  int InstrFileData_flag;
  int isRunTime;
  int isModifiedHashmap;
  long long TimeOut;
  int reqCount;
  int xPathCount;

  // Transaction-state pool (continued).
  int gFreeTLSCnt;
  QXPerThreadData_t* gFreeTLSTail;
  QXPerThreadData_t* gBusyTLSTail;
  std::atomic<TLSDataTable*> tlsdatastruct;  // transaction hot-spot table, or null

  // Data send-buffer pool.
  nioSettings_t* QXCollectorBB;  // the chunk being sent: head of the read list
  std::atomic<nioSettings_t*> QXBCIAgentBB;  // the current chunk: head of the write list
  nioSettings_t* writeList;
  nioSettings_t* writeListLast;
  nioSettings_t* readList;
  nioSettings_t* readListLast;
  int32_t readListSize;
  apr_thread_t* data_thread_id;
  apr_pool_t* data_pool;
  int32_t writeListSize;
  apr_thread_mutex_t* bufferWriteLock;  // chunk switches, splits and drops; a record that fits the current chunk takes no lock
  apr_thread_mutex_t* bufferMoveLock;
  int dataChunkLimit;  // chunks the pool may hold; they are allocated on first use
  int dataChunkCount;  // chunks allocated so far
  int dataChunkSize;
  long long dataChunkBytes;  // bytes of the chunks allocated so far
  // The data connection's service step while a data connection is up: 0 drained, 1 no progress, -1 error.
  int (*dataConnService)();
  bool dataPrevChunkEndedRecord;  // the last data chunk sent ended with a whole record
  bool dataSkipRecordTail;        // the next data bytes finish a record the collector lost
  // The run whose records the data pool takes now: raised when a run's last record is in. Every
  // chunk carries the run of its records, and none goes out on a connection opened for a later run.
  std::atomic<uint32_t> dataPoolRun;
  // 1 from the start of a run until its last records (those of its open transactions, record 10)
  // are in the pool; changed under the run-data lock.
  std::atomic<int> runRecordsOpen;
  // The data thread's connection (its thread alone uses these): the run it serves, its number, the
  // pool bytes written on it, and the chunks it sent whole whose bytes its peer has not acknowledged
  // yet, oldest first (linked by `next`).
  uint32_t dataConnRun;
  uint32_t dataConnSerial;
  uint64_t dataStreamSent;
  nioSettings_t* dataSentHead;
  nioSettings_t* dataSentLast;
  int dataSentCount;

  // Flowpath generator.
  QXFlowpathGenerator_t QXFlowpathGenerator;
  apr_thread_mutex_t* fpiToTLSLock;  // guards fpiToTLS
  // Host thread keys to transaction states, made on first use (an agent working with a local proxy server).
  std::atomic<QXThreadKeyMap*> qxTDHashMap;
  // Proxy: the transactions its agents' frames replay (made on first use), and the last sweep of them (ms).
  std::atomic<struct QXReplayMap*> replayMap;
  std::atomic<long long> resetTimeInterval;

  // Method table.
  std::atomic<node_t*> methodHashMapNode;
  methodPropProperties* DefaultMethod;
  int dbBackendId;  // id of the database backend record a profile or the entry-point file filed
  // Collector list and the transports this agent offers.
  qxc_servers_t* qxc_server_arr;
  uint32_t server_arr_size;
  int supportedProtocolArray[5];  // codes in order of preference: 1 TCP, 2 WS, 3 WSS, 0 none
  int ActiveAgentProtocolIndex;   // the code (not a position) in use
  int qxProxyMode;              // as configured; QXSys.proxyMode holds the mode in use
  char proxyModeRefusalLogged;  // the start-up error about proxy-client mode was written
  int instrumentSleep;
  // Property-file paths named by the tags of one configuration reading.
  apr_hash_t* propfilelist;
  int sameAppNameOccur;  // the same instance name was given again (trace lines only)

  // BT registry and rule store.
  QXBTManager manager;
  QXBTConfigModel config;
  QXBTTagManager tagManager;
  std::atomic<int> bt_rule;  // applicable rule kind: 7 pattern rules, else global or custom
  std::atomic<const QXBTGlobalRule*> global_rule;
  std::atomic<QXBTHeaderBasedRule*> header_rule;

  // Settings blocks that collector keywords write.
  QXBTMonitor_t QXBTMonitor;
  QXBackendMonitor_t QXBackendMonitor;
  QXMethodMonitor_t QXMethodMonitor;
  // The backend naming rules in force (backend/QXBackendNaming.h), or null for the default rule.
  std::atomic<const struct QXBackendRuleTable*> backendNameHashMap;
  // Rises with every table published there, so that what was named under one table is told from what a
  // later one names, even when the later table is allocated where the earlier one was.
  std::atomic<uint64_t> backendRulesGeneration;
  QXSettings_t QXSettings;
  qxAutoSensorUsingStackTrace_t qxAutoSensorUsingStackTrace;
  qxAutoInstrumentation_t qxAutoInstrumentation;
  std::atomic<struct QXAutoInstrState_t*> autoInstrState;  // session tables and lock, made on first use
  // The selected table of the last auto-instrumentation report, or null; replaced ones are retired.
  std::atomic<const struct QXSelectedTable*> autoInstrSelected;
  // Completion notices of dynamic diagnostics waiting for the control thread, made on first use.
  std::atomic<struct QXDDNotices_t*> ddNotices;
  // The running loaded-class discovery and its thread, made on first use.
  std::atomic<struct QXDiscoveryState_t*> discoveryState;
  QXInterfaceProcessor_t QXInterfaceProcessor;
  DelayMethodPropProperties delayMethodProp;  // the delay-method setting (setDelayMethodKeyword)
  QXException_t qxException;
  struct QXExceptionIdMaps* exceptionIdMaps;  // the five exception id maps, made with the instance
  QXExceptionMonitor_t qxExceptionMonitor;
  QXEnableResource_t getenableResource;
  qxHttpCapture_t qxHttpCapture;
  // The header dictionary (holder, lock and entries); made by QXHttpInit, lives as long as control_pool.
  std::atomic<QXHttpDictionary*> httpHashMapNode;
  int init_flag;  // 1: the instrumentation-profile table is allocated before the next profile
  node_t* methodHashMapNodeTemp;  // method-table version under construction
  QXSQLProcessor_t QXSQLProcessor;
  apr_hash_t* resourceHashMap;  // formatted resource URL -> QXEnableResource_t
  apr_thread_mutex_t* qxenableResourceLock;

  // ---- Collector conversation: connections, fail-over, protocol ----
  socketInfo_t control;
  // 1 once a write on the control connection failed or gave up: the conversation is broken (a line
  // may be cut), so no further line of that connection is handled. Cleared at each connect.
  std::atomic<int> controlSendFailed;
  socketInfo_t dataSkt;
  // 1 while the data thread's connection to the collector carries records (its request line went
  // out); unlike QXSys.dataConnState, which the collector's heart-beats also set.
  std::atomic<int> dataConnUp;
  socketInfo_t autoSensor;
  socketInfo_t logSkt;
  std::atomic<qxc_servers_t*> active_qxc;  // the collector entry in use
  uint32_t active_qxc_idx;                 // the entry the rotation has reached
  retryPolicy_t retry_policy;
  int heartbeat_count;  // agent heart-beats sent since the collector last sent a line
  int supportedProtocolQXCArray[5];  // the collector's transports in the order of its reply; 0 empty
  long long totalElapsedTime;        // time of the last control connect, ms
  std::atomic<int> close_udp_thread;
  char* startInstMsg;  // copy of the last start line
  // Keeps a start apart from the end of a run on the data thread: the data
  // thread never sees a start half done, and a run's data are released once.
  apr_thread_mutex_t* runDataLock;

  // Auto-sensor send-buffer pool and connection.
  int curBuffers;                   // chunks allocated so far
  long long asChunkBytes;           // their bytes
  nioSettings_t* QXCollectorBBAS;   // the chunk being sent: head of the read list
  std::atomic<nioSettings_t*> QXBCIAgentBBAS;  // the current chunk: head of the write list
  nioSettings_t* readListAS;
  nioSettings_t* readListLastAS;
  int32_t readListSizeAS;
  int32_t writeListSizeAS;
  nioSettings_t* writeListAS;
  nioSettings_t* writeListLastAS;
  apr_thread_t* autoSensor_thread_id;
  apr_pool_t* autoSensor_pool;
  std::atomic<char> retryFlagAS;
  apr_thread_mutex_t* bufferWriteLockAS;
  apr_thread_mutex_t* bufferMoveLockAS;
  apr_thread_mutex_t* asSendLock;  // one service step of the connection at a time
  // Wakes the auto-sensor thread out of its tick when records are queued for it; made with the pool, kept.
  std::atomic<struct QXASWake*> asWake;
  char autoSensor_err_buf[1024];  // the auto-sensor thread's last connect or create error
  char* reportBuffer;             // record 53 being formatted; guarded by the record-buffer lock
  char* gcbuffer;                 // a GC record being formatted; the same lock
  ASGraphData_t ASGraphData;      // hot-spot counters behind record 53; guarded by counterLock
  std::atomic<int> heartBeatExpiryCnt;  // data-connection heart-beat countdown
  bool asPrevChunkEndedRecord;  // the last chunk sent ended with a whole record
  bool asSkipRecordTail;        // the next bytes to send finish a record the collector lost
  char vectorPrefix_ID[128];
  char vectorPrefixHtsp[128];

  // Application-log pool: a host log line goes whole into one chunk, so every chunk is a batch of whole elements.
  nioSettings_t* QXLogCollectorBBLog;                // the chunk being sent: head of the read list
  std::atomic<nioSettings_t*> QXBCIAgentBBLog;       // the current chunk: head of the write list
  apr_thread_mutex_t* logBufferWriteLock;            // chunk switches and drops; a line that fits takes no lock
  apr_thread_mutex_t* logBufferMoveLock;
  nioSettings_t* writeListLog;
  nioSettings_t* writeListLastLog;
  int32_t writeListSizeLog;
  nioSettings_t* readListLog;
  nioSettings_t* readListLastLog;
  int32_t logReadListSizeLog;
  int logChunkCount;  // chunks allocated: the pool is set up once per instance
  struct QXLogThreadState_t* logThread;  // the log thread of the instance, made on first start

  // Websocket client of the collector connections (staging, contexts), made on first use.
  std::atomic<struct QXLwsState_t*> lwsState;
  // Files fetched for the file-based keywords, by keyword row; made on first use.
  struct keywordInfo* kywdInfo;
  // The file transfer under way (set by the control thread, cleared by the transfer thread); null when none.
  std::atomic<struct UploadDownloadRequest*> uploadDownloadRequest;
};

// Process-wide settings and state of the proxy server.
struct QXProxy_t {
  char* qxHomePath;
  int proxyServerFlag;
  int numInstances;
  int numUdpInstances;
  char proxyConType;  // listener: 0 TCP on proxyPort, else the local socket
  char* qxProxyUnixDomainPath;
  char* qxcHost;
  char* proxyHost;
  char* tierName;
  char* appName;
  char* serverName;
  uint32_t proxyPort;
  uint32_t udpPort;  // 0: no UDP gateway
  uint32_t qxcPort;
  int64_t udpTimeout;  // seconds
  char* udpAddress;            // address the UDP gateway binds (null: loopback)
  char* udpAllowedSenders;     // with another address: the senders accepted, separated by ','
  int udpMaxInstances;         // UDP instances at once (0: the table's 512)
  int udpReceiveBufferBytes;   // the UDP socket's receive buffer (0: the system's)
  // Limits of the proxy server named in proxysetting.conf; 0 or null: the server's defaults.
  char* proxyUnixGroup;            // group allowed on the local socket besides our own user
  int proxyRegistrationTimeoutSecs;  // a connection that registers nothing within this is closed
  int proxyMaxInstances;           // applications served at once (the table holds 512)
  int proxyWebsocket;              // 1: agents reach the proxy over websocket instead of TCP
  char* proxyCertDir;              // with the websocket server: the folder of proxy.cert and proxy.key (TLS)
  char* proxyAllowedPeers;         // with a proxyHost other machines reach: their addresses let in, separated by ','
  int proxyInstanceReleaseSecs;    // an instance no agent process uses for this long is released
  int proxyMaxConnectionsPerUser;  // agent connections of one user at once
};

extern QXProxy_t QXProxy;
// True when the instance is an agent that works through a local proxy server (proxy-client mode,
// QXSys.proxyMode 1); never in the proxy server itself. Configuration refuses every other mode.
inline bool qxWorksThroughProxy(const QXProxyInstance_t* app) {
  return app && app->QXSys.proxyMode == 1 && !QXProxy.proxyServerFlag;
}
// The first instance record, published by start-up once it is complete: a
// host thread may call the API while start-up still builds it.
class QXPublishedInstance {
 public:
  QXProxyInstance_t* get() const { return record_.load(std::memory_order_acquire); }
  operator QXProxyInstance_t*() const { return get(); }
  QXProxyInstance_t* operator->() const { return get(); }
  QXPublishedInstance& operator=(QXProxyInstance_t* record) {
    record_.store(record, std::memory_order_release);
    return *this;
  }

 private:
  std::atomic<QXProxyInstance_t*> record_{nullptr};
};
extern QXPublishedInstance QXProxyInstance;
// The current instance of the calling thread. Reached through a function so
// that the thread-local lives in one translation unit only.
QXProxyInstance_t*& qxThreadInstanceSlot();
#define tlqxApplication (qxThreadInstanceSlot())
extern char gPool[256];
extern char gProcessName[256];
extern char* pool_name;
extern char* proc_name;
extern std::atomic<int> toStopASThread;
// Process-wide: 1 asks every control thread to end; a control thread clears it as it ends. The
// senders read it to end their connections with it.
extern std::atomic<int> closeCtrlThread;
// Test seam: the length of one shutdown wait step (1,000 ms for hosts).
extern std::atomic<int> qxShutdownStepMs;

// The instance the calling thread works on: the one it selected, else the first; null before start-up.
inline QXProxyInstance_t* qxCurrentInstance() { return tlqxApplication ? tlqxApplication : QXProxyInstance.get(); }
// The system settings of the calling thread's instance; null before start-up.
inline QXSys_t* qxCurrentSys() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXSys : nullptr;
}

// The record's own defaults: proxy mode off, the auto-sensor pool's sizes, the id counters from 1, the
// slow and very slow thresholds, the state limit and the time-out.
void qxInstanceDefaults(QXProxyInstance_t* app);
// Makes the instance's control pool and its pool lock; an instance's first step, before other threads see it.
void qxCreateControlPool(QXProxyInstance_t* app);
// Creates the nested mutex `*m` in the instance's control pool unless it exists (tested under the pool lock,
// so threads that race to make it get one mutex).
void qxEnsureInstanceMutex(QXProxyInstance_t* app, apr_thread_mutex_t** m);
// A new empty map whose storage is a pool of its own under the control pool: its inserts never allocate
// from the shared pool. Its owner's lock guards it. Null on failure.
apr_hash_t* qxCreateInstanceMap(QXProxyInstance_t* app);
