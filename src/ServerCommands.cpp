#include "Server.h"

#include <apr_time.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "QXAutoDiscoveryHandler.h"
#include "QXAutoInstrReport.h"
#include "QXAutoInstrumentation.h"
#include "QXAutoSensorUsingStackTrace.h"
#include "QXBCISettings.h"
#include "QXDataDispatcher.h"
#include "QXExceptionRecords.h"
#include "QXLogDispatcher.h"
#include "QXLogThread.h"
#include "QXDumps.h"
#include "QXFileTransfer.h"
#include "QXMetaDataResend.h"
#include "QXStructuredMessages.h"
#include "QXReRoute.h"
#include "control_thread.h"
#include "NIODataDispatcher.h"
#include "QXSys.h"
#include "backend/QXBackendMonitor.h"
#include "bt/QXBTMonitor.h"
#include "dynamicDiagnostic/QXDynamicStatus.h"
#include "http/QXHttpHeaderDictionary.h"
#include "mm/QXMethodMonitor.h"
#include "QXInstance.h"
#include "qx_agent_settings.h"
#include "qx_sdk.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "proxyServer/QXProxyRelay.h"
#include "QXCServerConfig.h"
#include "QXExceptionMonitor.h"
#include "bt/QXBTManager.h"

namespace {

constexpr int kDataHeartBeatTicks = 600;
constexpr std::string_view kStartCommand = "qx_control_req:action=start_instrumentation";
constexpr std::string_view kModifyCommand = "qx_control_req:action=modify";
constexpr std::string_view kStatusPrefix = "status";
constexpr int kLoggedValueMax = QX_KEYWORD_LOGGED_VALUE_MAX;

bool startsWith(const char* text, std::string_view prefix) {
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

QXProxyInstance_t* app() { return qxCurrentInstance(); }

}  // namespace

// ---- Applying a command line ----

namespace {

// The keywords of start and modify lines apply. A start during a run applies its keywords too, as a
// modify would, over the per-run defaults it restored: ignoring them would leave the run on those
// defaults (capture off) while the collector was told the start succeeded.
bool keywordsOfLineApply(const char* line) {
  if (startsWith(line, kModifyCommand)) return true;
  if (!startsWith(line, kStartCommand)) return false;
  if (app()->server.controlCommunicationBusyFlag.load() != 0)
    QX_CTRL_LOG(0, "Info", "Start during a running run: its keywords apply as a modify's would");
  return true;
}

// Returns false when the field ends the application of the line.
bool storeStatusField(const char* field) {
  char name[QX_KEYWORD_BUFFER_SIZE];
  const char* value = split_key_value(field, name, sizeof name);
  if (!value) {
    QX_LOG("CONTROL_THREAD", "Error", "Field '%.*s' has no value, rest of the command is not applied",
           kLoggedValueMax, field);
    return false;
  }
  Server_t& s = app()->server;
  std::snprintf(s.statusValue, sizeof s.statusValue, "%s", value);
  return true;
}

bool applyKeywordField(const char* field) {
  char name[QX_KEYWORD_BUFFER_SIZE];
  const char* value = split_key_value(field, name, sizeof name);
  if (!value || !name[0]) {
    QX_LOG("CONTROL_THREAD", "Error", "Field '%.*s' is not keyword=value, rest of the command is not applied",
           kLoggedValueMax, field);
    return false;
  }
  if (app()->QXSys.closeCtrlConFlag.load() != 0) {
    QX_CTRL_LOG(0, "Info", "Control connection is closing, rest of the command is not applied");
    return false;
  }
  const int kwIdx = NameToIndex(name);
  if (kwIdx < 0) {
    QX_CTRL_LOG(0, "Info", "Index of Keyword is %d, hence continue from loop", kwIdx);
    return true;
  }
  const keywordsInfo& row = keywordsMap[kwIdx];
  QX_CTRL_LOG(1, "Info", "Applying keyword %s (index %d)", row.name, kwIdx);
  if (row.parser)
    row.parser(value, name, kwIdx);
  else
    row.setter(kwIdx, value);
  return true;
}

}  // namespace

void findStatusFromClientMsg(char* clientMsg) {
  if (!clientMsg || !app()) return;
  const bool applyKeywords = keywordsOfLineApply(clientMsg);
  char* fields[QX_MAX_COMMAND_FIELDS] = {};
  const int n = qxlb_get_tokens_with_multi_delimiter(clientMsg, fields, ";", QX_MAX_COMMAND_FIELDS);
  for (int i = 0; i < n; ++i) {
    if (startsWith(fields[i], kStatusPrefix) && !storeStatusField(fields[i])) return;
    if (!applyKeywords) continue;
    if (!applyKeywordField(fields[i])) return;
  }
}

// ---- Resets of a start ----

void setAllFlagAndCountVars() {
  QXProxyInstance_t* a = app();
  if (!a) return;
  Server_t& s = a->server;
  s.countforcurIP = 0;
  s.sameFlag = 1;
  s.NumberOfInstrumentFilesTOAsk = 0;
  s.InstrumentationBusy = 0;
  s.stopDumpingStackTrace = 0;
  // Drops no run-end line has told of yet (the last run's end came before its data thread counted them).
  if (const int dropped = a->QXSys.discardCount.exchange(0); dropped > 0)
    QX_LOG("CONTROL_THREAD", "Info", "Records dropped since the last run ended = %d", dropped);
  a->QXSys.qxcBciDataConnectionHeartBeat = kDataHeartBeatTicks;
  s.instrProfBytesWritten = 0;
}

// ---- Command dispatcher and handlers of the collector conversation ----

std::atomic<int> qxStopMinuteMs{60000};

namespace {

// The collector's heart-beat: it carries its view of the data and auto-sensor connections.
void handleCollectorHeartBeat(char* clientMsg) {
  QXProxyInstance_t* a = app();
  char elapsed[128];
  epohConverter(my_gettimeofday() - a->totalElapsedTime, elapsed);
  QX_CTRL_LOG(1, "Info", "Heart-beat from QXC, connected since %s", elapsed);
  if (QXProxy.proxyServerFlag) qxProxyRelayCommand(a, clientMsg);
  char* fields[10] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(clientMsg, fields, ";", 10);
  if (n < 3) return;
  qxApplyCollectorConnStates(fields, n);
}

void tellHostTestStatus(int status) {
  if (qxMonitorStatusFunc notify = test_status_func) notify(status);
}

// The run-time state a start builds afresh (the BT model, the monitor models of the states, ...).
void initRunModels() {
  QXBTConfigModelInit();
  QXBackendMonitorInit();
  QXMethodMonitorInit();
  resetMonitorDataModelFromTLS();
  exceptionMapInit();
  QXExceptionMonitorInit();
  initKeywordForQXFDataTransfer();
}

void applyEpochDifference(Server_t& s) {
  if (s.changeOriginalTime) {
    s.trvEpochDiffTime -= s.diffTimeFromQXC;
    s.originalTrvEpochDiffTime = s.trvEpochDiffTime;
  } else {
    s.originalTrvEpochDiffTime -= s.diffTimeFromQXC;
  }
}

// The sender threads of a run, each only when it does not run yet.
void startRunSenders() {
  check_data_thread();
  toStopASThread = 0;
  QXAutoSensorUsingStackTraceInit();
  create_autoSensor_thread();
  check_captureAppLog_thread();
}

// The first steps of a start, under the run-data lock: the run ends and, unless the run's data thread
// still lives (it releases them when it ends), the previous run's maps go. The start is marked in
// progress, so that the data thread neither ends the run nor releases its data while the start goes on.
void beginStart(QXProxyInstance_t* a) {
  QXMutexGuard run(qxRunDataLock());
  a->server.testRunRunning = 0;
  // The run before ends here, its last records into the pool: nothing of it goes out on a connection
  // of the new run, whose ids mean something else.
  qxCloseRunRecords(a->dataPoolRun.load());
  // Every map is released under its own lock, so a data thread still ending the previous run
  // (it may go on to serve this one) does not keep that run's data alive into this one.
  free_agent_data();
  a->server.startInProgress = 1;
}

// The keywords of the line, with the files they name fetched from the collector: no lock is held, as
// the fetches wait for the collector. False when the control connection is closing.
bool applyStartLine(QXProxyInstance_t* a, char* clientMsg) {
  Server_t& s = a->server;
  makeInstrProfTableFree();
  QXHttpInit();
  qxlb_init_all_keywords();
  initRunModels();
  transfer_data_callback("AgentTraceLevel", a->QXSys.agentTraceLevel, nullptr, nullptr);
  s.changeOriginalTime = 0;
  if (std::strstr(clientMsg, "trvEpochDiff")) {
    s.trvEpochDiffTime = 0;
    s.originalTrvEpochDiffTime = QX_DEFAULT_ORIGINAL_EPOCH_DIFF_MS;
  }
  if (!std::strstr(clientMsg, "TimeStampDiff")) s.diffTimeFromQXC = 0;
  findStatusFromClientMsg(clientMsg);
  createVectorPrefix(&a->QXBTMonitor);
  createVectorPrefixBackend(&a->QXBackendMonitor);
  createVectorPrefixMethod(&a->QXMethodMonitor);
  createVectorPrefixException(&a->qxExceptionMonitor);
  if (a->QXSys.closeCtrlConFlag == 1) {
    QX_LOG("CONTROL_THREAD", "Error", "Control connection is closing: the start is not answered");
    return false;
  }
  applyEpochDifference(s);
  s.numberOfTestRunsTillNow++;
  s.retryForDataConn = 1;
  s.retryForAutoSensorConn = 1;
  setAllFlagAndCountVars();
  s.InstrumentationBusy = 1;
  tellHostTestStatus(1);
  s.isRuntimeApplied = 0;
  if (s.noInstrumentProfileMode) QX_LOG("CONTROL_THREAD", "Warning", "No Instrumentation profiles selected for current test.");
  return true;
}

// The run begins, under the run-data lock: a data thread that ended meanwhile is started anew.
void finishStart(QXProxyInstance_t* a, bool applied) {
  QXMutexGuard run(qxRunDataLock());
  a->server.startInProgress = 0;
  if (applied && (QXProxy.proxyServerFlag || (a->QXSys.closeCtrlConFlag != 1 && !closeCtrlThread.load()))) {
    a->server.testRunRunning = 1;
    a->runRecordsOpen = 1;
    startRunSenders();
  }
}

void handleStartCommand(char* clientMsg) {
  QXProxyInstance_t* a = app();
  QX_CTRL_LOG(0, "Info", "Start instrumentation command received '%s', registered processes = 0", clientMsg);
  std::free(a->startInstMsg);
  a->startInstMsg = strdup(clientMsg);
  beginStart(a);
  const bool applied = applyStartLine(a, clientMsg);
  finishStart(a, applied);
  if (applied) sendResponseToQXC();
  if (QXProxy.proxyServerFlag && a->startInstMsg) qxProxyRelayStart(a, a->startInstMsg);
}

// The stop waits its minutes on the control thread; only shutdown cuts the wait short.
void waitBeforeStop(int minutes) {
  if (minutes <= 0) return;
  apr_time_t deadline = apr_time_now() + apr_time_from_msec(static_cast<long long>(minutes) * qxStopMinuteMs.load());
  while (!closeCtrlThread.load()) {
    apr_time_t left = deadline - apr_time_now();
    if (left <= 0) return;
    apr_sleep(std::min<apr_time_t>(left, apr_time_from_msec(20)));
  }
}

void handleStopCommand(char* clientMsg) {
  QXProxyInstance_t* a = app();
  Server_t& s = a->server;
  QX_CTRL_LOG(0, "Info", "Stop instrumentation command received '%s'", clientMsg);
  if (QXProxy.proxyServerFlag) qxProxyRelayStop(a, clientMsg);
  FREE_STATIC_DATA();
  s.gettingstopInstrumenatation = 1;
  waitBeforeStop(s.dumpremainingtstime);
  s.gettingstopInstrumenatation = 0;
  findStatusFromClientMsg(clientMsg);
  s.numberOfTestRunsTillNow--;
  handleStopInstrumentationCase(clientMsg);
  sendResponseOfStopInstrumentation();
  qxTellSessionStopped();
}

void handleModifyCommand(char* clientMsg) {
  QXProxyInstance_t* a = app();
  a->server.isModifiedInstrProf = 0;
  if (QXProxy.proxyServerFlag) qxProxyRelayCommand(a, clientMsg);
  makeInstrProfTableFree();
  if (!a->server.InstrumentationBusy.load()) {
    qxSendControlReply("%s",
                     "qx_control_rep:result=Error:<Unable to process modify message because of stop instrument "
                     "recieved or startInstrument not recieved.\n");
    return;
  }
  a->isRunTime = 1;
  handleRunTimeChangeCase(clientMsg);
  a->isRunTime = 0;
}

void handleMetaDataRequest(char* clientMsg) {
  if (!app()->server.testRunRunning.load()) {
    qxSendControlReply("%s", "qx_meta_data_rep:action=send_meta_data;result=Error :<No test running.>\n");
    return;
  }
  processClientMessage(clientMsg);
  qxSendControlReply("%s", "qx_meta_data_rep:status=complete;\n");
}

// In the proxy the first agent process of the instance runs the discovery.
void handleDiscoveryRequest(char* clientMsg) {
  if (QXProxy.proxyServerFlag) {
    qxProxyRelayToFirstProcess(app(), clientMsg);
    return;
  }
  startLoadedClassDiscovery(clientMsg);
}

void handleAutoInstrStatus(char* clientMsg) { parseAutoInstrClientMsgAndSendResp(clientMsg); }
void handleDynamicDiagnosticsStatus(char* clientMsg) { parseDDClientMsgAndSendResp(clientMsg); }

using CommandHandler = void (*)(char* clientMsg);

struct QXCommand {
  std::string_view prefix;
  CommandHandler handler;
};

// First match wins, in this order.
const QXCommand kCommands[] = {
    {"qx_control_req:action=start_instrumentation", handleStartCommand},
    {"qx_control_req:action=reconnect;", handleCollectorHeartBeat},
    {"qx_meta_data_req:action=send_meta_data;", handleMetaDataRequest},
    {"qxc_req:action=discover_loaded_classes", handleDiscoveryRequest},
    {"qx_control_req:action=stop_instrumentation", handleStopCommand},
    {"qx_control_req:action=modify", handleModifyCommand},
    {"qx_control_req:action=reroute_ctrl_con", handleReRouteCommand},
    {"download_file_req", handleUploadDownload},
    {"upload_file_req", handleUploadDownload},
    {"qx_meta_data_req:action=auto_instr_status;", handleAutoInstrStatus},
    {"Dynamic_Diagnostics_req:action=ai_status;", handleDynamicDiagnosticsStatus},
    {"qx_meta_data_req:action=get_thread_dump;", handleThreadDump},
    {"QexalonMessage 2.0;", HandleQexalonMessage},
};

}  // namespace

void handleReceivedClientMessageFromQXCollector(char* clientMsg) {
  QXProxyInstance_t* a = app();
  if (!a || !clientMsg) return;
  // Any line at all is a sign of life.
  a->heartbeat_count = 0;
  a->server.lastHeartBeatRcvTime = my_gettimeofday();
  for (const QXCommand& c : kCommands)
    if (startsWith(clientMsg, c.prefix)) {
      c.handler(clientMsg);
      return;
    }
}




void sendResponseToQXC() {
  QXProxyInstance_t* a = app();
  const Server_t& s = a->server;
  const char* action = "qx_control_rep:action=start_instrumentation";
  if (s.startInstrRespBuffer[0])
    qxSendControlReply("%s;status=starting;result=Ok;\n%s\n", action, s.startInstrRespBuffer);
  else
    qxSendControlReply("%s;status=starting;result=Ok;\n", action);
  QX_CTRL_LOG(0, "Info", "Start instrumentation reply sent to QXC %s", a->control.dstIp);
}

void sendResponseOfStopInstrumentation() {
  qxSendControlReply("%s;status=stopping;result=Ok;\n", "qx_control_rep:action=stop_instrumentation");
}

void sendResponseRunTimeChange() {
  qxSendControlReply("%s", "qx_control_rep:action=modify;result=Ok;\n");
  QX_CTRL_LOG(0, "Info", "Modify reply sent to QXC %s", app()->control.dstIp);
}

void handleRunTimeChangeCase(char* clientMsg) {
  QXProxyInstance_t* a = app();
  a->server.isRuntimeApplied = 1;
  a->isModifiedHashmap = 0;
  findStatusFromClientMsg(clientMsg);
  // A changed method table needs no rebuild for this agent: the change is only acknowledged.
  a->isModifiedHashmap = 0;
  sendResponseRunTimeChange();
}

void epohConverter(long long elapsedTimeinsec, char* buff) {
  long long sec = elapsedTimeinsec / 1000;
  std::snprintf(buff, 128, "Hour:%lld Min:%lld sec:%lld", sec / 3600, sec / 60 % 60, sec % 60);
}

void handleStopInstrumentationCase(char* clientMsg) {
  const char* status = app()->server.statusValue;
  if (strncasecmp(status, "running", 7) == 0 || strncasecmp(status, "stopping", 8) == 0)
    handleStoppingCaseAtStopInstrumentCase();
  else
    QX_CTRL_LOG(0, "Info", "Stop with status '%s': the run goes on", status);
}

void handleStoppingCaseAtStopInstrumentCase() {
  QXProxyInstance_t* a = app();
  Server_t& s = a->server;
  s.stopDumpingStackTrace = 1;
  toStopASThread = 1;
  tellHostTestStatus(0);
  s.testRunRunning = 0;
  // The host's records stop here; the transactions still open and record 10 go in behind them, the
  // last records of the run, and the pool's next records belong to the next run.
  qxCloseRunRecords(a->dataPoolRun.load());
  // With no data thread to end the run, its drop count is told now.
  if (!a->QXBCISetting.data_thread_running.load()) qxLogRunDrops();
  s.retryForDataConn = 0;
  s.retryForAutoSensorConn = 0;
  s.controlCommunicationBusyFlag = 0;
  s.InstrumentationBusy = 0;
}

namespace {

// One field of an accepted SaaS reply, recognised by the word it begins with (any case).
struct SaasField {
  const char* word;
  void (*apply)(QXProxyInstance_t* app, const char* value);
};

qxc_servers_t* primaryEntry(QXProxyInstance_t* app) {
  return app->qxc_server_arr && app->server_arr_size > 0 ? &app->qxc_server_arr[0] : nullptr;
}

const SaasField kSaasFields[] = {
    {"host",
     [](QXProxyInstance_t* app, const char* value) {
       app->QXBCISetting.num_qxc_config++;
       setQXCHost(value);
       if (qxc_servers_t* e = primaryEntry(app)) {
         set_qxc_server_host(*e, app->QXBCISetting.qxcHost);
         e->saasServer = 0;
       }
     }},
    {"port",
     [](QXProxyInstance_t* app, const char* value) {
       setQXCPort(std::atoi(value));
       if (qxc_servers_t* e = primaryEntry(app)) e->qxc_port = static_cast<uint32_t>(app->QXBCISetting.qxcPort);
     }},
    {QX_SAAS_TOKEN_KEY.data(), [](QXProxyInstance_t*, const char* value) { setAuthtoken(value); }},
    {"protoVer", [](QXProxyInstance_t*, const char* value) { setProtoVer(value); }},
};

void applySaasField(QXProxyInstance_t* app, char* field) {
  for (const SaasField& f : kSaasFields) {
    if (!qxFieldNamesKey(field, f.word)) continue;
    if (const char* value = search_keyword(field, f.word)) f.apply(app, value);
    return;
  }
}

}  // namespace

int parseSAASClientMsg(char* buf) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buf || !buf[0]) {
    QX_CTRL_LOG(0, "Error", " Invalid argument passed ");
    return 1;
  }
  constexpr int kMaxFields = 1024;
  auto fields = std::make_unique<char*[]>(kMaxFields);
  int n = qxlb_get_tokens_with_multi_delimiter(buf, fields.get(), ";", kMaxFields);
  if (n < 1) {
    QX_CTRL_LOG(0, "Error", "Error is tokenising client message, num_token = %d", n);
    return 1;
  }
  for (int i = 0; i < n; ++i) applySaasField(app, fields[i]);
  if (const char* host = app->QXBCISetting.qxcHost) {
    std::snprintf(app->control.dstIp, sizeof app->control.dstIp, "%s", host);
    app->control.dstPort = app->QXBCISetting.qxcPort;
  }
  return 0;
}
