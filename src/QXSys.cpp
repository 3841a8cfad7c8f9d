#include "QXSys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "QXASSettings.h"
#include "QXBCISettings.h"
#include "QXExceptionCaptureSettings.h"
#include "agent_thread.h"
#include "dynamicDiagnostic/QXDynamicSettings.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXHttpReqRespCaptureSettings.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_text_writer.h"
#include "qxlb_utiles.h"
#include "Server.h"


namespace {

// Texts replaced by a setter while other threads may still be reading them.
// Application threads use a setting text only for the moment of one format
// call, so a replaced text is released once it has been retired for a while.
constexpr long long kRetiredTextGraceMs = 60000;

struct RetiredText {
  char* text;
  long long retiredAt;
};

std::mutex retiredLock;
// Oldest first. Never destroyed: texts still retired at exit stay reachable, as settings texts do.
std::deque<RetiredText>& retiredTexts = *new std::deque<RetiredText>();

}  // namespace

void qxRetireText(char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> guard(retiredLock);
  long long now = my_gettimeofday();
  while (!retiredTexts.empty() && now - retiredTexts.front().retiredAt >= kRetiredTextGraceMs) {
    std::free(retiredTexts.front().text);
    retiredTexts.pop_front();
  }
  retiredTexts.push_back({text, now});
}

void qxSetText(char** slot, const char* value) {
  char* old = *slot;
  *slot = value ? strdup(value) : nullptr;
  qxRetireText(old);
}

void qxPublishText(std::atomic<char*>& slot, const char* value) {
  qxRetireText(slot.exchange(value ? strdup(value) : nullptr, std::memory_order_acq_rel));
}

std::atomic<int> qxStartControlTraceLevel{0};

static void setSysDefaults(QXSys_t& s) {
  s.qxBuild = nullptr;
  s.qxHomePath = nullptr;
  s.latestBuild = nullptr;
  s.captureChildFPCPUTime = 0;
  s.YVCookieName = nullptr;
  s.supportedProtocolsString = nullptr;
  s.fpTraceLevel = s.btMonitorTraceLevel = s.bciInstrSessionPct = 0;
  s.backendMonTraceLevel = s.methodMonTraceLevel = s.threadMonTraceLevel = 0;
  s.exceptionTraceLevel = 0;
  s.controlTraceLevel = qxStartControlTraceLevel.load();
  s.agentTraceLevel = s.agentHSTraceLevel = s.agentADTraceLevel = 0;
  s.agentPCTraceLevel = s.agentEXTraceLevel = 0;
  s.enableForcedFlowpathChainMode = 1;
  s.enableCpuTime = 0;
  s.bciDataBufferMaxSize = 102400;
  s.dataBuffMaxCount = 1000;
  s.bciASDataBufferMaxSize = 262144;
  s.ASDataBuffMaxCount = 16;
  s.ASDataBuffMinCount = 2;
  s.discardCount = 0;
  s.qxcBciDataConnectionHeartBeat = 0;
  s.flowPathInstanceInitialID = 0x4000000000000000LL;
  s.timeStampMask = 0x3FFFFFFFFFLL;
  s.seqNoDigits = 8;
  s.seqNumMask = 255;
  s.traceMaxSize = 104857600;
  s.bciMaxNonServiceMethodsPerFP = 50000;
  s.qxcHeartBeatThreshold = 90000;
  s.enableIPResourceURL = 0;
  s.retryFlag = 0;
  s.closeCtrlConFlag = 0;
  s.methodEntryDepth2SetCookie = s.methodExitDepth2SetCookie = 0;
  s.cookieOnResponseCommit = s.headerInResponse = 0;
  s.qxSessionIdleTimeOutSecs = 1800;
  s.maxFPCountInSession = 1000;
  s.xSessionCookieName = strdup("X-TrvYV");
  s.qxSessionCookieName = strdup("TrvYV");
  s.cookieDomainName = nullptr;
  s.enableQXSession = 0;
  s.captureCorrelationEnabled = 0;
  qxPublishText(s.correlationIdHeader, "");
  s.hashMapClearTime = 30;
  s.qxEnableTxHotspot = 1;
  s.qxHelperDepth = 2;
  s.qxHotspotThreadLimit = 0;
  s.enableOTELStandard = 0;
  s.enableGoroutineMonitor = s.enableGCMonitor = 0;
  s.captureMethodForAllFP = 0;
  s.maxHttpBodySize = 1024;
  s.btRuleOverriedPolicy = 1;
  s.backendErrorDetectionMode = 0;
  s.enableExceptionInSeqBlob = 0;
  s.proxyMode = 0;
  s.proxyConType = 0;
  s.proxyIP = strdup("127.0.0.1");
  s.proxyPort = 443;
  s.proxyProtocol = 0;
  s.enableDBBackendName = 0;
  s.dataConnState = 1;
  s.autosensorConnState = 1;
  s.enableProcessNotificationPhase = s.enableUpdateLogMsgForKL = 0;
  s.enableCallBackException = s.enableDBQueryParamValues = 0;
  s.AgentprocessName = nullptr;
  s.enableCaptureDataOutsideTxn = s.dumpCaptureDataOutsideTxn = s.dumpDebugData = 0;
  s.enableExceptionMonitor = 0;
  s.memoryProfilingStartTime = 0;
  s.mtxlockSessionRunning = 0;
  s.enableTagsSupport = 1;
  s.qxMSG = nullptr;
}

void QXSysInit(const char* agent_type) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  setSysDefaults(app->QXSys);
  app->server.TestRunIDValue = 0;
  app->server.numberOfTestRunsTillNow = 0;
  app->server.lastHeartBeatRcvTime = my_gettimeofday();
  InitializeTagEncodeArray();
  setBCIStartUpTime();
  setQXHome(agent_type);
  setQxBuild(&app->QXSys.qxBuild);
  QXASSettingInit();
  QXAgentSettingInit();
  initQXHttpReqRespCaptureSettings(&app->qxHttpReqCaptureSettings);
  initQXDynamicSettings();
  initQXHttpReqRespCaptureSettings(&app->qxHttpRespCaptureSettings);
  app->QXSys.AgentprocessName = nullptr;
}

void setAgentPath(char* agent_path, const char* path, const char* agnt_type) {
  if (agnt_type)
    std::snprintf(agent_path, 1024, "%s/%s", path, agnt_type);
  else
    std::snprintf(agent_path, 1024, "%s", path);
}

static void buildHome(char** target, const char* agent_type, const char* default_dir) {
  const char* env = nullptr;
  QXProxyInstance_t* app = qxCurrentInstance();
  const char* home = qxlb_get_env_var_value(&env, "QXHOME", nullptr, 0, app ? app->control_pool : nullptr) == 0 && env
                         ? env
                         : default_dir;
  char agent_path[1024];
  setAgentPath(agent_path, home, agent_type);
  qxSetText(target, agent_path);
}

void setQXHome(const char* agent_type) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  buildHome(&app->QXSys.qxHomePath, agent_type, QX_DEFAULT_HOME);
  QX_CTRL_LOG(0, "Info", "qxHome value :'%s' set", app->QXSys.qxHomePath);
}

void setProxyQXHome(const char* agent_type) {
  buildHome(&QXProxy.qxHomePath, QXProxy.proxyServerFlag ? "proxy" : agent_type, QX_DEFAULT_PROXY_HOME);
}

// Lines whose first character is one of these are skipped in the version file.
static bool isVersionCommentLine(const char* line) { return std::strchr("# \t\n\r", line[0]) != nullptr; }

// After each append the first CR of the gathered text, else its first LF, becomes a blank.
static void blankFirstLineEnd(char* text) {
  char* end = std::strchr(text, '\r');
  if (!end) end = std::strchr(text, '\n');
  if (end) *end = ' ';
}

int setQxBuild(char** value) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->QXSys.qxHomePath) return 1;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/version", app->QXSys.qxHomePath);
  QX_CTRL_LOG(0, "Info", "QX version file path '%s'.", path);
  FILE* fp = std::fopen(path, "re");
  if (!fp) {
    QX_LOG("CONTROL_THREAD", "Error", "Could not open file '%s' in read mode.", path);
    return 1;
  }
  constexpr size_t kMax = 1023;
  char build[kMax + 1] = "";
  size_t len = 0;
  char line[1023];
  while (len < kMax && std::fgets(line, sizeof line, fp)) {
    if (line[0] == 0 || isVersionCommentLine(line)) continue;
    size_t take = std::min(std::strlen(line), kMax - len);
    std::memcpy(build + len, line, take);
    len += take;
    build[len] = 0;
    blankFirstLineEnd(build);
  }
  std::fclose(fp);
  qxSetText(value, build);
  return 0;
}

const char* getQxBuild() { return qxCurrentSys() ? qxCurrentSys()->qxBuild : nullptr; }
const char* getQXHome() { return qxCurrentSys() ? qxCurrentSys()->qxHomePath : nullptr; }
int getPID() { return qxlb_get_pid(); }
long long getBCIStartUpTime() { return qxCurrentSys() ? qxCurrentSys()->bciStartUpTime : 0; }
void setBCIStartUpTime() {
  if (QXSys_t* s = qxCurrentSys()) s->bciStartUpTime = my_gettimeofday();
}
const char* getCorrelationIdHeader() {
  QXSys_t* s = qxCurrentSys();
  if (!s) return nullptr;
  const char* name = s->correlationIdHeader.load(std::memory_order_acquire);
  return name ? name : "";
}
int getEnableTxHotspot() { return qxCurrentSys() ? qxCurrentSys()->qxEnableTxHotspot.load() : 0; }

extern "C" {
QX_EXPORT int getEnableDBBackendName() { return qxCurrentSys() ? qxCurrentSys()->enableDBBackendName : 0; }
QX_EXPORT int getHelperDepth() { return qxCurrentSys() ? qxCurrentSys()->qxHelperDepth.load() : 0; }
QX_EXPORT int getHotspotThreadLimit() { return qxCurrentSys() ? qxCurrentSys()->qxHotspotThreadLimit.load() : 0; }
QX_EXPORT void parseForcedFPChainMode(const char* val) {
  QXSys_t* s = qxCurrentSys();
  if (!s || !val) return;
  s->enableForcedFlowpathChainMode = std::atoi(val);
  QX_CTRL_LOG(0, "Info", "Value set for enableForceDumpModeForFP %d", s->enableForcedFlowpathChainMode);
}
QX_EXPORT int enableLOGGERFromPH() {
  QXSys_t* s = qxCurrentSys();
  return s && getExceptionCaptureMode() == 1 && s->enableCallBackException == 0 ? 1 : 0;
}
}

bool isCpuAtFlowpathLevel() {
  QXSys_t* s = qxCurrentSys();
  return s && (s->enableCpuTime == 1 || s->enableCpuTime == 3);
}

void parseEnableCPUTime(const char* val, const char* keyword, int index) {
  QXSys_t* s = qxCurrentSys();
  if (!s || !val) return;
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", val);
  char* fields[4] = {};
  int total_field = tokenize(buf, fields, "%20", 2);
  const int mode = std::atoi(fields[0]);
  s->enableCpuTime = mode;
  QX_CTRL_LOG(0, "Info", "total_field = %d, qxApplication->QXSys.enableCpuTime = %d", total_field, mode);
  s->captureChildFPCPUTime = total_field >= 2 && isCpuAtFlowpathLevel() && std::atoi(fields[1]) > 0 ? 1 : 0;
  QX_CTRL_LOG(0, "Info", "Value set for enableCpuTime : %d captureChildFPCPUTime : %c", mode,
              s->captureChildFPCPUTime ? '1' : '0');
}

void setEnableCaptureDataOutsideTxn(const char* keyword_val, const char* keyword, int index) {
  QXSys_t* s = qxCurrentSys();
  if (!s || !keyword_val || !keyword) return;
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", keyword_val);
  char* fields[4] = {};
  int num_field = tokenize(buf, fields, "%20", 2);
  QX_CTRL_LOG(1, "Info", "Value of num_field = %d", num_field);
  s->enableCaptureDataOutsideTxn = static_cast<char>(std::atoi(fields[0]));
  QX_CTRL_LOG(0, "Info", "Value set for enableCaptureDataOutsideTxn, value:%d", s->enableCaptureDataOutsideTxn);
  if (num_field < 2) {
    QX_CTRL_LOG(0, "Info", "Finished setting enableCaptureDataOutsideTxn, as no other value is provided");
    return;
  }
  s->dumpCaptureDataOutsideTxn = static_cast<char>(std::atoi(fields[1]));
}

int getTopoFpStr(QXPerThreadData_t* qxTD, char* str) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->QXSys.enableUpdateLogMsgForKL.load(std::memory_order_relaxed) || !qxTD || !str) return 1;
  const QXBCISetting_t& bci = app->QXBCISetting;
  int tr = app->server.TestRunIDValue;
  qxlb_format_to<" [TOPO:%d:%s:%s:%s][FP:%d:%lld:%lld:%lld:%lld:%lld] ">(
      str, 1024, tr, bci.tierName ? bci.tierName : "", bci.appServerName ? bci.appServerName : "",
      bci.appName ? bci.appName : "", tr, static_cast<long long>(qxTD->flowpathInstance),
      static_cast<long long>(qxTD->firstFlowpathInstance), static_cast<long long>(qxTD->qxSessionId),
      static_cast<long long>(qxTD->trvSID), static_cast<long long>(qxTD->QXPageID));
  return 0;
}

void resetAllFPCounters() {
  QX_CTRL_LOG(3, "Info",
              "Value of completeFPCounts : '0', slowVrySlowFPCounts : '0', doNotDiscardFPCounts : '0', forcedFPCounts "
              ": '0', discardedFPCounts : '0' set.");
}

void initializeProxyStruct() {
  QXProxy.proxyServerFlag = 0;
  QXProxy.proxyPort = 443;
  QXProxy.qxcPort = 0;
  QXProxy.numInstances = 0;
  QXProxy.numUdpInstances = 0;
  qxSetText(&QXProxy.qxHomePath, nullptr);
  qxSetText(&QXProxy.qxcHost, nullptr);
  qxSetText(&QXProxy.proxyHost, "127.0.0.1");
  qxSetText(&QXProxy.proxyUnixGroup, nullptr);
  QXProxy.proxyRegistrationTimeoutSecs = 0;
  QXProxy.proxyMaxInstances = 0;
  QXProxy.proxyWebsocket = 0;
  qxSetText(&QXProxy.proxyCertDir, nullptr);
  qxSetText(&QXProxy.proxyAllowedPeers, nullptr);
  QXProxy.proxyInstanceReleaseSecs = 0;
  QXProxy.proxyMaxConnectionsPerUser = 0;
  qxSetText(&QXProxy.udpAddress, nullptr);
  qxSetText(&QXProxy.udpAllowedSenders, nullptr);
  QXProxy.udpMaxInstances = 0;
  QXProxy.udpReceiveBufferBytes = 0;
}
