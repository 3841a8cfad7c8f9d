// Agent start-up and shutdown, and the instance record that every thread of
// one monitored application instance works on.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_thread_mutex.h>
#include <apr_hash.h>

#include <atomic>

#include "QXASSettings.h"
#include "QXBCISettings.h"
#include "QXDigest.h"
#include "QXSys.h"
#include "Server.h"
#include "agent_thread.h"
#include "control_thread.h"
#include "dynamicDiagnostic/QXDynamicSettings.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "http/QXHttpReqRespCaptureSettings.h"
#include "qxcore.h"

struct QXPerThreadData_t;
struct TLSDataTable;
struct nioSettings_t;
struct methodPropProperties;
struct node_t;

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
  controlSocketBuffer_t controlSockBuf;
  int exceptionCaptureMode;
  int autoInstrTraceLevel;
  QXDigestSettings_t TDigestPercentileBT;
  QXDigestSettings_t TDigestPercentileIP;
  apr_hash_t* threadBasedModelMap;
  apr_hash_t* threadIdMap;
  apr_thread_mutex_t* threadLocalMutex;
  char* sqlDefaultDBName;

  apr_pool_t* control_pool;  // every map, mutex and thread of the instance lives here
  char* agentName;
  int processID;

  // Agent-log mode: 0 no trace lines, 2 gathered in agentLogBuffer, else trace file.
  std::atomic<int> sendLogsToProxy;
  char* agentLogBuffer;
  apr_thread_mutex_t* agentLogLock;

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

  // Defaults of initializeQXApplicationGlobal.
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
  apr_thread_mutex_t* bufferWriteLock;  // serialises producers, held only for the copy
  apr_thread_mutex_t* bufferMoveLock;
  int dataChunkLimit;  // chunks the pool may hold; they are allocated on first use
  int dataChunkCount;  // chunks allocated so far
  int dataChunkSize;
  // The data connection's service step while a data connection is up: 0 drained, 1 no progress, -1 error.
  int (*dataConnService)();

  // Flowpath generator.
  QXFlowpathGenerator_t QXFlowpathGenerator;
  apr_thread_mutex_t* fpiToTLSLock;  // guards fpiToTLS

  // Method table.
  std::atomic<node_t*> methodHashMapNode;
  methodPropProperties* DefaultMethod;
};

// Process-wide settings and state of the proxy server.
struct QXProxy_t {
  char* qxHomePath;
  int proxyServerFlag;
  int numInstances;
  int numUdpInstances;
};

extern QXProxy_t QXProxy;
extern QXProxyInstance_t* QXProxyInstance;
extern thread_local QXProxyInstance_t* tlqxApplication;
extern char gPool[256];
extern char gProcessName[256];
extern char* pool_name;
extern char* proc_name;
extern std::atomic<int> toStopASThread;

// The instance the calling thread works on: the one it selected, else the first; null before start-up.
inline QXProxyInstance_t* qxCurrentInstance() { return tlqxApplication ? tlqxApplication : QXProxyInstance; }

void agent_init(const char* pool, int connect_qxc, const char* process_name, const char* agentType,
                const char* agentVersion);
void initializeQXApplicationGlobal();
void QXTraceInit(const char* process_name, const char* pool_name_local);
void qx_check_log_file();
int get_Previous_Date();
int kylb_encode_base64_ex(const unsigned char* input, int input_length, unsigned char* output, int output_size);

int read_env_var();
int read_conf_file();
void initializeProxyStruct();
void readQXProxyConfig();

// Test seam: the length of one shutdown wait step (1,000 ms for hosts).
extern std::atomic<int> qxShutdownStepMs;
