#include "QXInstance.h"

#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"
#include "qxlb_thread_handle.h"

QXProxy_t QXProxy{};
QXPublishedInstance QXProxyInstance;
static thread_local QXProxyInstance_t* threadInstance = nullptr;
QXProxyInstance_t*& qxThreadInstanceSlot() { return threadInstance; }
char gPool[256];
char gProcessName[256];
char* pool_name = nullptr;
char* proc_name = nullptr;
std::atomic<int> toStopASThread{0};
std::atomic<int> closeCtrlThread{0};
std::atomic<int> qxShutdownStepMs{1000};

void qxCreateControlPool(QXProxyInstance_t* app) {
  if (!app || app->control_pool) return;
  if (apr_pool_create(&app->control_pool, nullptr) != APR_SUCCESS) {
    app->control_pool = nullptr;
    return;
  }
  apr_thread_mutex_create(&app->controlPoolLock, APR_THREAD_MUTEX_NESTED, app->control_pool);
}

void qxEnsureInstanceMutex(QXProxyInstance_t* app, apr_thread_mutex_t** m) {
  if (!app || !m || !app->control_pool) return;
  QXMutexGuard pool(app->controlPoolLock);
  if (!*m) apr_thread_mutex_create(m, APR_THREAD_MUTEX_NESTED, app->control_pool);
}

apr_hash_t* qxCreateInstanceMap(QXProxyInstance_t* app) {
  if (!app || !app->control_pool) return nullptr;
  QXMutexGuard pool(app->controlPoolLock);
  return create_hashmap(app->control_pool);
}

void qxInstanceDefaults(QXProxyInstance_t* app) {
  if (!app) return;
  app->QXSys.proxyMode = 0;
  app->QXSys.proxyConType = 0;
  app->maxBuffersAS = 8;
  app->dataBufferSizeAS = 262144;
  app->methodIDGlobal = 1;
  app->httpid = 1;
  app->qx_dr_state = 0;
  app->is_switch_over = 0;
  app->isMasterQxc = 0;
  app->enable_DD_AI = 0;
  app->resourceMetaID = 1;
  app->allSlow = 3000;
  app->allVerySlow = 5000;
  app->maxStates = 128;
  app->skipCount = 0;
  app->InstrFileData_flag = 1;
  app->isRunTime = 0;
  app->isModifiedHashmap = 0;
  app->TimeOut = 60000000;
  app->reqCount = 0;
  app->xPathCount = 0;
  app->g_tlsidx = 0;
}

namespace {

const QXTraceSettings_t* traceSettingsOfThread() { return qxCurrentSys(); }

void traceLineOfThread(QXTraceLine_t* line) {
  line->proxyProcess = QXProxy.proxyServerFlag != 0;
  const QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  line->hasInstance = true;
  line->mode = app->sendLogsToProxy.load();
  line->testRun = app->server.TestRunIDValue.load();
  line->agentLogBuffer = app->agentLogBuffer;
  line->agentLogLock = app->agentLogLock;
  line->autoInstrTraceLevel = app->qxAutoInstrumentation.autoInstrTraceLevel.load();
  line->ddTraceLevel = app->qxDynamicSettings.ddTraceLevel.load();
}

void traceNamesOfThread(QXTraceLine_t* line) {
  const QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  line->tierName = app->QXBCISetting.tierName;
  line->appServerName = app->QXBCISetting.appServerName;
  line->appName = app->QXBCISetting.appName;
  line->build = app->QXSys.qxBuild;
}

int threadStackKBOfThread() {
  const QXProxyInstance_t* app = qxCurrentInstance();
  return app ? app->QXBCISetting.stackSize : QX_DEFAULT_THREAD_STACK_KB;
}

// A proxy connection type other than the plain one is not supported.
bool clientConRefusedOfThread() {
  const QXProxyInstance_t* app = qxCurrentInstance();
  return app && app->QXSys.proxyMode != 0 && app->QXSys.proxyConType != 0;
}

// The base library reads the calling thread's instance through these hooks, set when the library loads.
[[maybe_unused]] const bool gBaseHooksRegistered = [] {
  qxlb_trace_settings_of_thread = traceSettingsOfThread;
  qxlb_trace_line_of_thread = traceLineOfThread;
  qxlb_trace_names_of_thread = traceNamesOfThread;
  qxlb_thread_stack_kb_of_thread = threadStackKBOfThread;
  qxlb_client_con_refused_of_thread = clientConRefusedOfThread;
  return true;
}();

}  // namespace
