// System settings of an instance: trace levels, home and build, buffer sizes,
// the flowpath-id layout, session-cookie and proxy settings, feature switches.
#pragma once

#include <atomic>
#include <cstdint>

#include "qxlb_mt_log.h"

struct QXMessage_t;

// The control thread's wait for the collector between two looks at the connection, ms. A
// silence threshold below it would end every connection at its first quiet wait.
constexpr int QX_CTRL_POLL_MS = 5000;

// The trace levels and the trace-file size are the trace log's own settings (QXTraceSettings_t).
struct QXSys_t : QXTraceSettings_t {
  char* qxBuild;
  char* qxHomePath;
  char* latestBuild;
  char captureChildFPCPUTime;
  char* YVCookieName;
  char* supportedProtocolsString;
  // Settings that host threads read while the control thread applies the
  // collector's keywords are atomic: trace levels, capture switches, limits.
  std::atomic<int> bciInstrSessionPct;
  std::atomic<uint32_t> rSeq;
  int enableForcedFlowpathChainMode;
  std::atomic<int> enableCpuTime;
  int bciDataBufferMaxSize;
  int dataBuffMaxCount;
  int bciASDataBufferMaxSize;
  int ASDataBuffMaxCount;
  int ASDataBuffMinCount;
  std::atomic<int> discardCount;
  std::atomic<int> qxcBciDataConnectionHeartBeat;  // set at each test start, read by the data thread
  long long bciStartUpTime;
  std::atomic<long long> flowPathInstanceInitialID;  // renewed by every registration reply
  std::atomic<long long> timeStampMask;
  std::atomic<long long> seqNoDigits;
  std::atomic<long long> seqNumMask;
  std::atomic<long long> bciMaxNonServiceMethodsPerFP;
  long long qxcHeartBeatThreshold;  // ms; at least QX_CTRL_POLL_MS
  std::atomic<int> enableIPResourceURL;
  std::atomic<short> retryFlag;
  std::atomic<short> closeCtrlConFlag;
  int methodEntryDepth2SetCookie;
  int methodExitDepth2SetCookie;
  int cookieOnResponseCommit;
  int headerInResponse;
  long long qxSessionIdleTimeOutSecs;
  int maxFPCountInSession;
  char* xSessionCookieName;
  char* qxSessionCookieName;
  char* cookieDomainName;
  int enableQXSession;
  std::atomic<char> captureCorrelationEnabled;
  // Header name with its "=" ("" for none), a published copy; see qxPublishText.
  std::atomic<char*> correlationIdHeader;
  int hashMapClearTime;
  std::atomic<int> qxEnableTxHotspot;
  std::atomic<int> qxHelperDepth;
  std::atomic<int> qxHotspotThreadLimit;
  int enableOTELStandard;
  int enableGoroutineMonitor;
  int enableGCMonitor;
  std::atomic<short> captureMethodForAllFP;
  std::atomic<int> maxHttpBodySize;
  std::atomic<int> btRuleOverriedPolicy;
  int backendErrorDetectionMode;
  char enableExceptionInSeqBlob;
  int proxyMode;
  int proxyServerFlag;
  int proxyConType;
  char* proxyIP;
  int proxyPort;
  int proxyProtocol;  // transport to the proxy: 0 unset (plain TCP), else a collector transport code
  int enableDBBackendName;
  std::atomic<int> dataConnState;
  std::atomic<int> autosensorConnState;
  int enableProcessNotificationPhase;
  std::atomic<int> enableUpdateLogMsgForKL;  // read by host threads
  int enableCallBackException;
  int enableDBQueryParamValues;
  char* AgentprocessName;
  char enableCaptureDataOutsideTxn;
  char dumpCaptureDataOutsideTxn;
  char dumpDebugData;
  int enableExceptionMonitor;
  long long memoryProfilingStartTime;
  int mtxlockSessionRunning;
  int enableTagsSupport;
  int arTagEncode[256];
  QXMessage_t* qxMSG;
};
