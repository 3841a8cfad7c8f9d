#include "qx_sdk.h"

#include <apr_general.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "QXAutoSensorUsingStackTrace.h"
#include "QXFileBasedKeywords.h"
#include "QXLogDispatcher.h"
#include "QXManageTierCallOut.h"
#include "QXSys.h"
#include "flowpath/QXDebugTrail.h"
#include "flowpath/QXSessionCookie.h"
#include "http/QXHttpCapture.h"
#include "http/QXTraceContext.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

extern "C" {
QX_EXPORT int initializeSDK = 0;
}

apr_pool_t* sdk_pool = nullptr;
apr_thread_mutex_t* bt_lock = nullptr;
apr_hash_t* g_bt_hash = nullptr;
std::atomic<int> qxInitWaitMs{30000};

namespace {

bool isEmpty(const char* s) { return !s || !*s; }

const char* shortProgramName() { return program_invocation_short_name; }

}  // namespace

static bool homeExists(const char* home) {
  struct stat st{};
  return home && ::stat(home, &st) == 0;
}

static const char* chooseAgentName(const char* agent_name) {
  if (!isEmpty(agent_name)) return agent_name;
  const char* prog = shortProgramName();
  return isEmpty(prog) ? "cppAgent" : prog;
}

extern "C" QX_EXPORT void qx_init2(const char* agent_type, const char* logfile_name, const char* agent_Version,
                                   const char* agent_name) {
  const char* home = std::getenv("QXHOME");
  if (!homeExists(home)) return;
  if (initializeSDK == 1) return;
  if (g_qx_sdk_log_init == 0) {
    g_qx_sdk_log_init = 1;
    char dir[1024];
    if (!isEmpty(agent_type))
      std::snprintf(dir, sizeof dir, "%s/%s", home, agent_type);
    else
      std::snprintf(dir, sizeof dir, "%s", home);
    qx_sdk_log_init(dir);
  }
  agent_init(chooseAgentName(agent_name), 1, isEmpty(logfile_name) ? nullptr : logfile_name,
             isEmpty(agent_type) ? nullptr : agent_type, isEmpty(agent_Version) ? nullptr : agent_Version);
  apr_pool_create(&sdk_pool, nullptr);
  QX_SDK_LOG(QX_SDK_INFO, "Method Called, sdk_pool created");
  qxEnsureNestedMutex(&bt_lock, sdk_pool);
  g_bt_hash = apr_hash_make(sdk_pool);
  QX_SDK_LOG(QX_SDK_INFO, "Method End");
  initializeSDK = 1;
  apr_sleep(static_cast<apr_interval_time_t>(qxInitWaitMs.load()) * 1000);
  if (QXProxyInstance_t* app = qxCurrentInstance()) app->server.lastHeartBeatRcvTime = my_gettimeofday();
}

extern "C" QX_EXPORT void qx_init(void) { qx_init2("cppAgent", "trvgolib", nullptr, nullptr); }

extern "C" QX_EXPORT void qx_init_sdk(const char* logfile_name) { qx_init2("cppAgent", logfile_name, nullptr, nullptr); }

extern "C" QX_EXPORT void qx_free(void) {
  QX_SDK_LOG(QX_SDK_INFO, "Method Called");
  if (bt_lock) apr_thread_mutex_destroy(bt_lock);
  if (g_bt_hash) apr_hash_clear(g_bt_hash);
  if (sdk_pool) apr_pool_destroy(sdk_pool);
  QX_SDK_LOG(QX_SDK_INFO, "Method End");
  if (qxSDKLog* log = qx_sdk_log.exchange(nullptr, std::memory_order_acq_rel)) {
    if (log->file_fp) std::fclose(log->file_fp);
    delete log;
  }
  bt_lock = nullptr;
  g_bt_hash = nullptr;
  sdk_pool = nullptr;
}

extern "C" QX_EXPORT void dumpLog(const char* text) {
  if (trace_log_key && QX_SYS_LEVEL(controlTraceLevel) > 0) QX_LOG("CONTROL_THREAD", "Error", "%s", text ? text : "");
}

extern "C" QX_EXPORT void sdk_free_memory(void* text) { std::free(text); }

// ---- Transactions, methods and callouts ----

namespace {

const char* orNull(const char* text) { return text ? text : "(null)"; }

bool isTestRunActive(const QXProxyInstance_t* app) {
  return app->server.testRunRunning.load() != 0 && app->server.gettingstopInstrumenatation.load() == 0;
}

// The argument check that method entry and exit share: the held state of a valid handle and method, or null.
QXPerThreadData_t* holdForMethodCall(const char* caller, qxBTHandle bt_handle, const char* method) {
  QXPerThreadData_t* state = qxAcquireState(bt_handle);
  if (state && !isEmpty(method)) {
    QX_SDK_LOG_AS(QX_SDK_INFO, caller, "Method Called, bt_handle = [%p], method = [%s]", bt_handle, method);
    return state;
  }
  qxReleaseState(state);
  QX_SDK_LOG_AS(QX_SDK_ERROR, caller, "ERROR: Invalid Arguments, bt_handle = [%p], method = [%s]", bt_handle,
                orNull(method));
  return nullptr;
}

}  // namespace

extern "C" {
QX_EXPORT qxBTHandle qx_bt_begin(const char* bt_name, const char* correlation_header, const char* qxcookie,
                                 const char* yvcookie, const char* btHeaderValue, const char* fpinstance) {
  if (!qxCurrentInstance()) return nullptr;
  QX_SDK_LOG(QX_SDK_INFO, "Method Called, bt_name, correlation_header");
  if (isEmpty(bt_name)) {
    QX_SDK_LOG(QX_SDK_ERROR, "ERROR: Invalid Argument Passed, bt_name = [%s]", orNull(bt_name));
    return nullptr;
  }
  // The request's correlation value is looked up under the configured header name, not the host's.
  const char* correlationName = getCorrelationIdHeader();
  QX_SDK_LOG(QX_SDK_INFO, "Method Called, bt_name = [%s], correlation_header = [%p]", bt_name,
             static_cast<const void*>(correlationName));
  QXPerThreadData_t* state =
      startFP(fpinstance, bt_name, btHeaderValue, nullptr, qxcookie, yvcookie, correlationName, 0, 0);
  qxBTHandle handle = qxHandleOfState(state);
  qxReleaseState(state);
  QX_SDK_LOG(QX_SDK_DEBUG, "Method End, bt_handle = [%p]", handle);
  return handle;
}

QX_EXPORT int qx_bt_end(qxBTHandle bt_handle, int status_code, int tracerequest, char** strSpan) {
  if (!qxCurrentInstance()) return 0;
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state) {
    QX_SDK_LOG(QX_SDK_ERROR, "ERROR: Invalid Argument Passed, bt_handle = [%p]", bt_handle);
    return -1;
  }
  QX_SDK_LOG(QX_SDK_INFO, "Method Called, bt_handle = [%p]", bt_handle);
  endFP(hold.state, status_code == 0 ? 200 : status_code, nullptr, my_gettimeofday(), 0, tracerequest, strSpan);
  reset(hold.state);
  QX_SDK_LOG(QX_SDK_INFO, "Method End");
  return 0;
}

QX_EXPORT void qx_method_entry(qxBTHandle bt_handle, const char* method) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXStateHold hold(holdForMethodCall(__func__, bt_handle, method));
  if (!hold.state) return;
  qxMethodEntryOn(app, nullptr, hold.state, method, "/test", nullptr, 0, nullptr, nullptr, 0, nullptr);
  QX_SDK_LOG(QX_SDK_INFO, "Method End");
}

QX_EXPORT void qx_method_exit(qxBTHandle bt_handle, const char* method, char** strSpan) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXStateHold hold(holdForMethodCall(__func__, bt_handle, method));
  if (!hold.state) return;
  qxMethodExitOn(app, nullptr, hold.state, method, 0, 200, nullptr, 0, 0, 0, nullptr, 1, nullptr, my_gettimeofday(),
                 strSpan);
  QX_SDK_LOG(QX_SDK_INFO, "Method End");
}

QX_EXPORT int qx_ip_db_callout_begin(const char* mName, qxBTHandle bt_handle, const char* db_query,
                                     const char* DBQueryParam) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  QX_CTRL_LOG(3, "Info", "data coming with:%s", orNull(mName));
  if (!isTestRunActive(app)) return 0;
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state || isEmpty(db_query)) {
    QX_SDK_LOG(QX_SDK_ERROR, "Error: Invalid argument passed. bt_handle = [%p], mName = [%s], db_query = [%s]",
               bt_handle, orNull(mName), orNull(db_query));
    return 0;
  }
  QX_CTRL_LOG(3, "Info", "Method Called, bt_handle = [%p], mName = [%s], db_query = [%s]", bt_handle, orNull(mName),
              db_query);
  QX_SDK_LOG(QX_SDK_INFO, "Method Called, bt_handle = [%p], mName = [%s], db_query = [%s]", bt_handle, orNull(mName),
             db_query);
  qxMethodEntry(nullptr, hold.state, mName, db_query, nullptr, qxlb_gettid(), nullptr, nullptr, 0, DBQueryParam);
  return 0;
}

QX_EXPORT int qx_ip_db_callout_end(const char* mName, const char* backendName, qxBTHandle bt_handle,
                                   char** strSpan) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !isTestRunActive(app)) return 0;
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state || isEmpty(backendName)) {
    QX_SDK_LOG(QX_SDK_ERROR, "Error: Invalid argument passed. bt_handle = [%p]", bt_handle);
    return -1;
  }
  qxMethodExit(nullptr, hold.state, mName, 0, 200, backendName, 0, qxlb_gettid(), 1, nullptr, 1, nullptr, 0, strSpan);
  return 0;
}

QX_EXPORT int qx_ip_http_callout_begin(const char* mName, qxBTHandle bt_handle, const char* url) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !isTestRunActive(app)) return 0;
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state || isEmpty(url)) {
    QX_SDK_LOG(QX_SDK_ERROR, "Error: Invalid argument passed. bt_handle = [%p], name = [%s], url = [%s]", bt_handle,
               orNull(mName), orNull(url));
    return 0;
  }
  QX_SDK_LOG(QX_SDK_INFO, "Method Called, bt_handle = [%p], name = [%s], url = [%s]", bt_handle, orNull(mName), url);
  qxMethodEntry(nullptr, hold.state, mName, url, nullptr, qxlb_gettid(), nullptr, nullptr, 0, nullptr);
  return 0;
}

QX_EXPORT int qx_ip_http_callout_end(const char* mName, const char* backendName, qxBTHandle bt_handle,
                                     char** strSpan) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !isTestRunActive(app)) return 0;
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state || isEmpty(backendName)) {
    QX_SDK_LOG(QX_SDK_ERROR, "Error: Invalid argument passed.bt_handle = [%p]", bt_handle);
    return -1;
  }
  QX_SDK_LOG(QX_SDK_INFO, "Method Called, bt_handle = [%p]", bt_handle);
  qxMethodExit(nullptr, hold.state, mName, 0, 200, backendName, 0, qxlb_gettid(), 1, nullptr, 1, nullptr, 0, strSpan);
  return 0;
}

QX_EXPORT void qx_bt_store(qxBTHandle bt_handle, const char* unique_bt_id) {
  if (!qxCurrentInstance() || !g_bt_hash) return;
  if (!bt_handle || isEmpty(unique_bt_id)) {
    QX_SDK_LOG(QX_SDK_ERROR, "ERROR: Invalid Arguments Passed, bt_handle = [%p], unique_bt_id = [%s]", bt_handle,
               orNull(unique_bt_id));
    return;
  }
  {
    QXMutexGuard lock(bt_lock);
    if (apr_hash_get(g_bt_hash, unique_bt_id, APR_HASH_KEY_STRING)) {
      QX_SDK_LOG(QX_SDK_ERROR, "ERROR: Business transaction already exists. unique_bt_id = [%s]", unique_bt_id);
      return;
    }
    apr_hash_set(g_bt_hash, apr_pstrdup(sdk_pool, unique_bt_id), APR_HASH_KEY_STRING, bt_handle);
    QX_SDK_LOG(QX_SDK_DEBUG, "Business transaction stored successfully.");
  }
  QX_SDK_LOG(QX_SDK_INFO, "Method END");
}

QX_EXPORT qxBTHandle qx_bt_get(const char* unique_bt_id) {
  if (!qxCurrentInstance()) return nullptr;
  if (isEmpty(unique_bt_id)) {
    QX_SDK_LOG(QX_SDK_ERROR, "ERROR: Invalid Argument Passed, unique_bt_id = [%s]", orNull(unique_bt_id));
    return nullptr;
  }
  QX_SDK_LOG(QX_SDK_INFO, "Method Called, unique_bt_id = [%s]", unique_bt_id);
  qxBTHandle handle = nullptr;
  {
    QXMutexGuard lock(bt_lock);
    if (g_bt_hash) handle = apr_hash_get(g_bt_hash, unique_bt_id, APR_HASH_KEY_STRING);
  }
  QX_SDK_LOG(QX_SDK_INFO, "Method End, bt_handle = [%p]", handle);
  return handle;
}

QX_EXPORT void sdk_dumpLogMessage(qxBTHandle bt_handle, const char* log_message) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !isTestRunActive(app)) return;
  // Only the suffix reads the transaction's state: without it a look at the handle is enough.
  if (!app->QXSys.enableUpdateLogMsgForKL.load(std::memory_order_relaxed)) {
    if (qxHandleIsLive(bt_handle)) dumpLogMessage(app, nullptr, log_message);
    return;
  }
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state) return;
  dumpLogMessage(app, hold.state, log_message);
}

QX_EXPORT char* sdk_getTopoFpStr(qxBTHandle bt_handle) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !isTestRunActive(app)) return nullptr;
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state) return nullptr;
  auto* text = static_cast<char*>(std::calloc(1, QX_KL_SUFFIX_SIZE));
  if (text && getTopoFpStr(hold.state, text) != 0) {
    std::free(text);
    text = nullptr;
  }
  return text;
}

// ---- Trace context, correlation and session cookie ----

QX_EXPORT void sdk_httpReqRespWrapper(qxBTHandle bt_handle, const char* buffer, const char* type, int status_code) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !isTestRunActive(app)) return;
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state) return;
  httpReqRespWrapper(hold.state, buffer, type, status_code);
}

QX_EXPORT char* sdk_get_otl_traceparent(qxBTHandle bt_handle) {
  if (!qxCurrentInstance()) return nullptr;
  QXStateHold hold(qxAcquireState(bt_handle));
  return hold.state ? get_otl_traceparent_header(hold.state) : nullptr;
}

QX_EXPORT const char* sdk_get_otl_tracestate(qxBTHandle bt_handle) {
  if (!qxCurrentInstance()) return nullptr;
  QXStateHold hold(qxAcquireState(bt_handle));
  return hold.state ? get_otl_tracestate_header(hold.state) : nullptr;
}

QX_EXPORT char* sdk_get_propagation_header(qxBTHandle bt_handle) {
  if (!qxCurrentInstance()) return nullptr;
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state) return nullptr;
  auto* block = static_cast<char*>(std::calloc(QX_PROPAGATION_HEADER_SIZE, 1));
  if (block) get_propagation_header(hold.state, block);
  return block;
}

QX_EXPORT const char* get_custom_qx_header(qxBTHandle bt_handle) {
  if (!qxCurrentInstance()) return nullptr;
  QXStateHold hold(qxAcquireState(bt_handle));
  return hold.state ? getTierCallOut(hold.state, nullptr) : nullptr;
}

QX_EXPORT char* sdk_getQXSessionCookie(qxBTHandle bt_handle) {
  if (!qxCurrentInstance()) return nullptr;
  QXStateHold hold(qxAcquireState(bt_handle));
  if (!hold.state) {
    QX_SDK_LOG(QX_SDK_ERROR, "ERROR: Invalid Arguments, bt_handle = [%p], ", bt_handle);
    return nullptr;
  }
  return getQXSessionCookie(hold.state);
}

QX_EXPORT void dumpStackTraceData(const char* stacktrace) {
  if (qxCurrentInstance()) dumpStackTraceText(stacktrace);
}

QX_EXPORT int qx_bt_add_error(qxBTHandle bt_handle, int err_level, const char* message, int mark_bt_as_error) {
  return 0;
}
QX_EXPORT uintptr_t bt_handle_to_int(qxBTHandle handle) { return reinterpret_cast<uintptr_t>(handle); }
QX_EXPORT uintptr_t ip_handle_to_int(qxIPCallOutHandle handle) { return reinterpret_cast<uintptr_t>(handle); }
QX_EXPORT qxBTHandle bt_int_to_handle(uintptr_t value) { return reinterpret_cast<qxBTHandle>(value); }
QX_EXPORT qxIPCallOutHandle ip_int_to_handle(uintptr_t value) { return reinterpret_cast<qxIPCallOutHandle>(value); }
}

// ---- Callback registration and the getters of the host ----

namespace {

// Called after start-up: the host's cache folder, not open to others.
void makeCacheFolder(const QXProxyInstance_t* app) {
  const char* home = app->QXSys.qxHomePath;
  if (!home || !*home) return;
  char dir[4096];
  std::snprintf(dir, sizeof dir, "%s/.cache/", home);
  if (!mkdir_ex(home) || (mkdir(dir, 0750) != 0 && errno != EEXIST))
    QX_LOG("CONTROL_THREAD", "Error", "Unable to create '%s': %s", dir, std::strerror(errno));
}

template <class F>
void store(std::atomic<F>& slot, F callback) {
  slot.store(callback, std::memory_order_release);
}

}  // namespace

extern "C" {

QX_EXPORT int register_callback_for_agent(callback_func callback) {
  store(agent_callback_func, callback);
  return 0;
}

QX_EXPORT int register_test_status_for_agent(test_status callback) {
  store(test_status_func, callback);
  if (const QXProxyInstance_t* app = qxCurrentInstance()) makeCacheFolder(app);
  return 0;
}

QX_EXPORT int register_Goroutines_status_for_agent(Goroutine_status callback) {
  store(Goroutine_status_func, callback);
  return 0;
}

QX_EXPORT void register_mutex_lock_callback(mtx_lock_func callback) { store(mtx_lock_callback_func, callback); }
QX_EXPORT void register_heap_dump_callback(heap_dump_func callback) { store(heap_dump_callback_func, callback); }

QX_EXPORT int register_GC_status_for_agent(GC_status callback) {
  store(GC_status_func, callback);
  return 0;
}

QX_EXPORT void register_thread_dump_callback(thread_dump_func callback) {
  store(thread_dump_callback_func, callback);
  const QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  const QXSys_t& s = app->QXSys;
  if (qx_cookie_func cookie = qx_cookie_callback_func.load(std::memory_order_acquire))
    cookie(s.qxSessionCookieName, s.cookieDomainName, s.headerInResponse, getCookieMethodPosition(),
           s.qxSessionIdleTimeOutSecs);
  if (yv_cookie_func yv = yv_cookie_callback_func.load(std::memory_order_acquire)) yv(s.YVCookieName);
  if (qxMonitorStatusFunc status = test_status_func.load(std::memory_order_acquire))
    status(app->server.testRunRunning.load() == 1 ? 1 : 0);
}

QX_EXPORT const char* sdk_getAppName(void) { return program_invocation_short_name; }

QX_EXPORT const char* sdk_getQxBuild(void) { return qxCurrentInstance() ? getQxBuild() : nullptr; }

QX_EXPORT void sdk_sendGCReport(int record_id, const char* report) {
  if (!qxCurrentInstance()) return;
  QX_CTRL_LOG(3, "Info", "method called");
  if (!report || !*report) {
    QX_LOG("CONTROL_THREAD", "Info", "GC_report null");
    return;
  }
  sendGCReport(record_id, report);
}

}  // extern "C"
