#include "qx_agent.h"

#include "QXExceptionRecords.h"

#include "QXLogThread.h"

#include <apr_general.h>
#include <apr_signal.h>
#include <apr_atomic.h>
#include <apr_time.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <apr_network_io.h>
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QXAutoDiscoveryHandler.h"
#include "QXDataDispatcher.h"
#include "QXDigest.h"
#include "QXFileBasedKeywords.h"
#include "QXManageTIdToTLocal.h"
#include "QXManageTierCallOut.h"
#include "QXMetaDataResend.h"
#include "QXMonitorCommon.h"
#include "Server.h"
#include "QXCallMonitor.h"
#include "bt/QXBTManager.h"
#include "bt/QXBTMonitor.h"
#include "bt/QXBTMonitorDataCounters.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxbt/qxbt_rule_parser.h"
#include "bt/QXBTTags.h"
#include "control_thread.h"
#include "http/QXHttpHeaderDictionary.h"
#include "http/QXHttpReqRespCaptureSettings.h"
#include "qx_agent_env.h"
#include "qx_agent_settings.h"
#include "qxlb_codec.h"
#include "proxyServer/QXProxySocketManager.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_thread_handle.h"
#include "qxlb_utiles.h"
#include "QXSys.h"
#include "QXBCISettings.h"
#include "QXExceptionMonitor.h"
#include "flowpath/QXFlowpathGenerator.h"

extern "C" {
QX_EXPORT int startedWithExc = 0;
}

void initializeQXApplicationGlobal() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxInstanceDefaults(app);
  qxCreateExceptionIdMaps(app);
  qxCreateExceptionMonitor(app);
}

void QXTraceInit(const char* process_name, const char* pool_name_local) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const char* home = app && app->QXSys.qxHomePath ? app->QXSys.qxHomePath : QXProxy.qxHomePath;
  char dir[1024];
  std::snprintf(dir, sizeof dir, "%s/logs/", home ? home : "");
  mkdir_ex(dir);
  char name[128];
  const char* when = qxlb_get_cur_date_time();
  if (pool_name_local)
    std::snprintf(name, sizeof name, "qx_trace_%s_%s_%s_%d.log", process_name, pool_name_local, when, qxlb_get_pid());
  else
    std::snprintf(name, sizeof name, "qx_trace_%s_%s_%d.log", process_name, when, qxlb_get_pid());
  // A second start-up in the process keeps the key: threads of the earlier run may still be writing.
  if (trace_log_key)
    qxlb_retarget_mt_trace_log(trace_log_key, dir, name);
  else
    trace_log_key = qxlb_init_mt_trace_log_ex(dir, name, 1, 100);
}

int get_Previous_Date() {
  QXProxyInstance_t* app = qxCurrentInstance();
  int days = app ? app->QXBCISetting.pastLog : 7;
  time_t now = static_cast<time_t>(my_gettimeofday() / 1000);
  struct tm tm{};
  if (!localtime_r(&now, &tm)) return 0;
  // Step back at noon so that a daylight-saving change cannot move the date.
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  if (mktime(&tm) == static_cast<time_t>(-1)) return 0;
  int date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  QX_CTRL_LOG(1, "Info", "final date - %d", date);
  return date;
}

// The YYYYMMDD of a 14-digit date-time token, or -1.
static long long dateOfToken(const char* token) {
  if (std::strlen(token) != 14) return -1;
  for (const char* p = token; *p; ++p)
    if (*p < '0' || *p > '9') return -1;
  return std::atoll(token) / 1000000;
}

static void removeIfExpired(int dirfd, const char* name, int cutoff) {
  char copy[1024];
  std::snprintf(copy, sizeof copy, "%s", name);
  char* tokens[1025] = {};
  int count = qxlb_get_tokens_with_multi_delimiter(copy, tokens, "_", 1024);
  if (count < 4) {
    QX_CTRL_LOG(1, "Info", "not a log file and %d", count);
    return;
  }
  long long date = dateOfToken(tokens[count - 3]);
  if (date < 0 || date > cutoff) return;
  if (unlinkat(dirfd, name, 0) == 0) QX_CTRL_LOG(1, "Info", "removed file name :%s", name);
}

void qx_check_log_file() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && app->QXBCISetting.pastLog < 1) app->QXBCISetting.pastLog = 7;
  const char* home = QXProxy.proxyServerFlag || !app ? QXProxy.qxHomePath : app->QXSys.qxHomePath;
  char dir[1024];
  std::snprintf(dir, sizeof dir, "%s/logs/", home ? home : "");
  DIR* d = opendir(dir);
  if (!d) {
    QX_LOG("CONTROL_THREAD", "Info", "Log Directory unable to open");
    return;
  }
  int cutoff = get_Previous_Date();
  int dirfd = ::dirfd(d);
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    // Only plain files are ours to remove; a planted link is left alone.
    if (!S_ISREG(st.st_mode)) continue;
    if (cutoff > 0) removeIfExpired(dirfd, e->d_name, cutoff);
  }
  closedir(d);
}

static QXProxyInstance_t* allocateInstances(int count) {
  auto* records = static_cast<QXProxyInstance_t*>(std::calloc(count, sizeof(QXProxyInstance_t)));
  return records;
}

static void copyName(char* dst, const char* src, const char* fallback) {
  std::snprintf(dst, 256, "%s", src ? src : fallback);
}

static void applyNames(QXProxyInstance_t* app, const char* pool, const char* process_name) {
  if (pool) {
    pool_name = strdup(pool);
    app->agentName = strdup(pool);
    setAppName(pool_name, nullptr, -1);
  }
  if (process_name) {
    proc_name = strdup(process_name);
    if (!pool) {
      app->agentName = strdup(process_name);
      setAppName(process_name, nullptr, -1);
    }
  }
}

static void startControlThread(QXProxyInstance_t* app) {
  QX_CTRL_LOG(0, "Info", "Going to start control thread ...");
  char err[1024] = "";
  // Counted as running from here: a shutdown that comes before the thread's first step still waits for it.
  app->controlThreadRunning = 1;
  if (qxlb_thread_create(&app->control_thread_id, control_thread_entry_fun, app, err,
                         sizeof err, app->control_pool) == 0) {
    QX_CTRL_LOG(0, "Info", "Control thread created successfully... '%lld'",
                static_cast<long long>(reinterpret_cast<intptr_t>(app->control_thread_id)));
  } else {
    app->controlThreadRunning = 0;
    QX_CTRL_LOG(0, "Error", "Error in creating control thread... '%s'", err);
  }
}

namespace {

constexpr QXMonitorReleases kMonitorReleases{qxReleaseCallCounters, releaseBTCounterRecord,
                                             static_cast<void (*)(QXMonitorDataModel*)>(Free_BTPerThreadArray)};
constexpr QXBTRegistryHooks kBTRegistryHooks{checkAndIncrementAggrBTDataArray, QXBTMonitorInit, qxbt_reset_rule_store,
                                             parse_global_rule};

}  // namespace

void agent_init(const char* pool, int connect_qxc, const char* process_name, const char* agentType,
                const char* agentVersion) {
  // APR is not terminated at exit: the control, data and auto-sensor threads may
  // still be logging or locking while the process ends, and terminating APR
  // would destroy their pools and mutexes under them. The pools, like the
  // instance record, are left to the process's end.
  if (apr_initialize() != APR_SUCCESS) return;
  // What the lower layers hand up, before any of them runs.
  qxControlChannelRegisterHooks();
  qxSetMonitorReleases(&kMonitorReleases);
  qxSetBTRegistryHooks(&kBTRegistryHooks);
  qxSetHeaderCaptureOnHook(initHttpHashMapNode);

  int count = startedWithExc ? QX_MAX_PROXY_INSTANCES : 1;
  QXProxyInstance_t* records = allocateInstances(count);
  if (!records) return;
  // Built as the calling thread's instance; other threads see it once complete.
  tlqxApplication = records;
  QXProxyInstance_t* app = records;

  app->agentLogBuffer = static_cast<char*>(std::calloc(1, QX_AGENT_LOG_BUFFER_SIZE));
  app->sendLogsToProxy = 1;
  qxCreateControlPool(app);
  qxEnsureInstanceMutex(app, &app->agentLogLock);
  qxEnsureInstanceMutex(app, &app->controlWriteLock);

  copyName(gPool, pool, "DefaultPool");
  copyName(gProcessName, process_name, "DefaultProcess");

  QXSysInit(agentType);
  initKeywordQXCStaticScaling();
  controlSockBufInit();
  QXFlowpathGeneratorInit();
  initDataBufferLocks();
  qxStatePoolFlush = flushCommonData;
  qxDataConnectionUpHook = dumpALLMetaDataOnTestStart;
  QXTraceInit(gProcessName, gPool);
  QXDigestPercentileInit();
  QXBCISettingInit();
  if (!startedWithExc) {
    initializeQXApplicationGlobal();
  } else {
    initializeProxyStruct();
    QXProxy.proxyServerFlag = 1;
    setProxyQXHome(agentType);
    readQXProxyConfig();
  }
  applyNames(app, pool, process_name);
  setAgentType(agentType ? agentType : "PHP");
  setAgentVersion(agentVersion ? agentVersion : "v1.0.0");
  if (read_env_var() != 0) read_conf_file();

  qx_check_log_file();
  app->QXSys.proxyServerFlag = QXProxy.proxyServerFlag;
  QX_CTRL_LOG(3, "Info", "Method called");
  if (connect_qxc <= 0) {
    QXProxyInstance = app;
    return;
  }

  apr_signal_init(app->control_pool);
  signal(SIGPIPE, SIG_IGN);
  qxEnsureInstanceMutex(app, &app->controlThreadTmpLock);
  if (app->QXSys.proxyMode == 0) {
    QX_CTRL_LOG(0, "Info", "Going to create hashMap of flowpath instance to TLS");
    app->fpiToTLS = qxCreateInstanceMap(app);
    initThreadBasedModelMap();
  }
  if (!QXProxy.proxyServerFlag) qxPrepareStatePool();
  if (app->QXSys.proxyMode == 0) initQXManageTIdToTLocal();
  initTierCallers();
  apr_atomic_init(app->control_pool);
  app->QXSys.rSeq.store(0);
  app->processID = qxlb_get_pid();
  qxEnsureInstanceMutex(app, &app->methodEntryLock);
  qxEnsureInstanceMutex(app, &app->qxenableResourceLock);
  // Host threads add to it at every new callout URL: its storage is its own, under qxenableResourceLock.
  if (!app->resourceHashMap) app->resourceHashMap = qxCreateInstanceMap(app);
  app->lws_active = 0;
  app->proxy_lws_active = 0;
  QXProxyInstance = app;

  if (QXProxy.proxyServerFlag) {
    QX_CTRL_LOG(0, "Info", "Proxy is running ...");
    qxProxyInitWrapper();
  } else {
    startControlThread(app);
  }
  QX_CTRL_LOG(3, "Info", "Method exit");
}

namespace {

// The data thread ends the run on its way out: what the pool still holds is dropped and its count
// logged. A thread that does not end within the shutdown's steps (held in a send) has its count
// logged here.
void awaitDataThreadEnd(QXProxyInstance_t* app) {
  const apr_time_t until = apr_time_now() + apr_time_from_msec(6LL * qxShutdownStepMs.load());
  while (app->QXBCISetting.data_thread_running.load() && apr_time_now() < until) apr_sleep(apr_time_from_msec(5));
  if (!app->QXBCISetting.data_thread_running.load()) return;
  QX_LOG("CONTROL_THREAD", "Warning", "The data thread did not end at shutdown: records dropped so far = %d",
         app->QXSys.discardCount.exchange(0));
}

}  // namespace

extern "C" QX_EXPORT void agent_shutdown(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QX_CTRL_LOG(0, "Info", "closing all connections");
  toStopASThread = 1;
  app->QXSys.closeCtrlConFlag = 1;
  checkAllConnectionsReadyToClose();
  awaitDataThreadEnd(app);
  qxEndDiscovery();
  qxStopLogThread();
  QX_CTRL_LOG(1, "Info", "closing all connections done");
}

extern "C" QX_EXPORT void lws_log(int level, const char* log) {
  if (!log) log = "";
  int ctrl = QX_SYS_LEVEL(controlTraceLevel);
  switch (level) {
    case 1: QX_LOG("CONTROL_THREAD", "Info", "log from lws:%s", log); break;
    case 2: if (ctrl > 0) QX_LOG("CONTROL_THREAD", "Info", "log from lws:%s", log); break;
    case 4: if (ctrl > 1) QX_LOG("CONTROL_THREAD", "Info", "log from lws:%s", log); break;
    case 8: if (ctrl > 2) QX_LOG("CONTROL_THREAD", "Info", "log from lws:%s", log); break;
    default: QX_LOG("CONTROL_THREAD", "Info", "log from lws level:%d log:%s", level, log); break;
  }
}

extern "C" QX_EXPORT char* kylb_encode_text_to_base64(const char* text_input, int text_len, int* enc_len) {
  const long long len = qxlb_base64_length(text_len);
  if (!text_input || len < 0) return nullptr;  // a text whose encoding has no int length is refused
  auto* out = static_cast<char*>(std::calloc(1, static_cast<size_t>(len) + 1));
  if (!out) return nullptr;
  kylb_encode_base64_ex(reinterpret_cast<const unsigned char*>(text_input), text_len,
                        reinterpret_cast<unsigned char*>(out), static_cast<int>(len));
  if (enc_len) *enc_len = static_cast<int>(len);
  return out;
}
