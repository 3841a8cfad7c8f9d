#include "qx_agent.h"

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

#include "QXDataDispatcher.h"
#include "QXDigest.h"
#include "QXFileBasedKeywords.h"
#include "QXManageTIdToTLocal.h"
#include "QXMonitorCommon.h"
#include "control_thread.h"
#include "proxyServer/QXProxySocketManager.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_thread_handle.h"
#include "qxlb_utiles.h"

extern "C" {
QX_EXPORT int startedWithExc = 0;
QX_EXPORT int qx_mem_trace_level = 0;
}

std::atomic<int> qxShutdownStepMs{1000};
std::atomic<bool> qxProxyClientModeAvailable{false};

void initializeQXApplicationGlobal() {
  QXProxyInstance_t* app = qxCurrentInstance();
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
  if (trace_log_key) {
    MTTraceLogKey* old = trace_log_key;
    trace_log_key = nullptr;
    qxlb_close_mt_trace_log(old);
  }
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

void agent_init(const char* pool, int connect_qxc, const char* process_name, const char* agentType,
                const char* agentVersion) {
  // APR is not terminated at exit: the control, data and auto-sensor threads may
  // still be logging or locking while the process ends, and terminating APR
  // would destroy their pools and mutexes under them. The pools, like the
  // instance record, are left to the process's end.
  if (apr_initialize() != APR_SUCCESS) return;

  int count = startedWithExc ? QX_MAX_PROXY_INSTANCES : 1;
  QXProxyInstance_t* records = allocateInstances(count);
  if (!records) return;
  // Built as the calling thread's instance; other threads see it once complete.
  tlqxApplication = records;
  QXProxyInstance_t* app = records;

  app->agentLogBuffer = static_cast<char*>(std::calloc(1, QX_AGENT_LOG_BUFFER_SIZE));
  app->sendLogsToProxy = 1;
  apr_pool_create(&app->control_pool, nullptr);
  apr_thread_mutex_create(&app->agentLogLock, APR_THREAD_MUTEX_NESTED, app->control_pool);

  copyName(gPool, pool, "DefaultPool");
  copyName(gProcessName, process_name, "DefaultProcess");

  QXSysInit(agentType);
  QXFlowpathGeneratorInit();
  initDataBufferLocks();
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
  qxEnsureNestedMutex(&app->controlThreadTmpLock, app->control_pool);
  if (app->QXSys.proxyMode == 0) {
    QX_CTRL_LOG(0, "Info", "Going to create hashMap of flowpath instance to TLS");
    app->fpiToTLS = create_hashmap(app->control_pool);
    initThreadBasedModelMap();
  }
  if (!QXProxy.proxyServerFlag) app->gFreeTLSHead = create_tls_pool(app->gBusyTLSCnt);
  if (app->QXSys.proxyMode == 0) initQXManageTIdToTLocal();
  apr_atomic_init(app->control_pool);
  app->QXSys.rSeq.store(0);
  app->processID = qxlb_get_pid();
  qxEnsureNestedMutex(&app->methodEntryLock, app->control_pool);
  qxEnsureNestedMutex(&app->qxenableResourceLock, app->control_pool);
  if (!app->resourceHashMap) app->resourceHashMap = apr_hash_make(app->control_pool);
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

extern "C" QX_EXPORT void agent_shutdown(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QX_CTRL_LOG(0, "Info", "closing all connections");
  toStopASThread = 1;
  app->QXSys.closeCtrlConFlag = 1;
  checkAllConnectionsReadyToClose();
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

static constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int kylb_encode_base64_ex(const unsigned char* input, int input_length, unsigned char* output, int output_size) {
  if (input_length < 0) return -1;
  int needed = 4 * ((input_length + 2) / 3);
  if (output_size < needed) return -1;
  int o = 0;
  for (int i = 0; i < input_length; i += 3) {
    unsigned v = static_cast<unsigned>(input[i]) << 16;
    if (i + 1 < input_length) v |= static_cast<unsigned>(input[i + 1]) << 8;
    if (i + 2 < input_length) v |= input[i + 2];
    output[o++] = kBase64Alphabet[(v >> 18) & 63];
    output[o++] = kBase64Alphabet[(v >> 12) & 63];
    output[o++] = i + 1 < input_length ? kBase64Alphabet[(v >> 6) & 63] : '=';
    output[o++] = i + 2 < input_length ? kBase64Alphabet[v & 63] : '=';
  }
  return o;
}

extern "C" QX_EXPORT char* kylb_encode_text_to_base64(const char* text_input, int text_len, int* enc_len) {
  if (!text_input || text_len < 0) return nullptr;
  int len = 4 * ((text_len + 2) / 3);
  auto* out = static_cast<char*>(std::calloc(1, static_cast<size_t>(len) + 1));
  if (!out) return nullptr;
  kylb_encode_base64_ex(reinterpret_cast<const unsigned char*>(text_input), text_len,
                        reinterpret_cast<unsigned char*>(out), len);
  if (enc_len) *enc_len = len;
  return out;
}

// ---- Configuration readers ----

char conf_file[1024];
processInfoStruct_t* processInfoStruct = nullptr;
int total_process_entries = 0;
static int process_entries_capacity = 0;

static const char* orEmptyText(const char* text) { return text ? text : ""; }

struct FileCloser {
  void operator()(FILE* fp) const { std::fclose(fp); }
};
using QXFile = std::unique_ptr<FILE, FileCloser>;

static QXFile openForReading(const char* path) { return QXFile(path ? std::fopen(path, "re") : nullptr); }

// The value of an environment variable (the environment's own text), or null.
static const char* envValue(const char* name) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const char* value = nullptr;
  if (qxlb_get_env_var_value(&value, name, nullptr, 0, app ? app->control_pool : nullptr) != 0) return nullptr;
  return value;
}

static void cutAtLineEnd(char* line) {
  char* end = std::strchr(line, '\r');
  if (!end) end = std::strchr(line, '\n');
  if (end) *end = 0;
}

char* qxReadSettingsLine(FILE* fp, char* line, int size) {
  while (std::fgets(line, size, fp)) {
    if (line[0] == 0 || std::strchr("# \t\n\r", line[0])) continue;
    cutAtLineEnd(line);
    return line;
  }
  return nullptr;
}

char* search_keyword(char* buf, const char* keyword) {
  if (!buf || !keyword) return nullptr;
  if (strncasecmp(buf, keyword, std::strlen(keyword)) != 0) return nullptr;
  char* eq = std::strchr(buf, '=');
  if (!eq || eq[1] == 0) return nullptr;
  return eq + 1;
}

int isValidStackSize(int size) { return size == 256 || size == 512 || size == 1024 ? 1 : 0; }

// The parameter texts are the table's own copies.
void FREE_PROPFILELIST(apr_hash_t* propfilelist) {
  if (!propfilelist) return;
  std::vector<void*> keys;
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, propfilelist); hi; hi = apr_hash_next(hi)) {
    const void* key = nullptr;
    apr_hash_this(hi, &key, nullptr, nullptr);
    keys.push_back(const_cast<void*>(key));
  }
  iterate_hashtable_and_free_hashmap(propfilelist);
  for (void* key : keys) std::free(key);
}

static void defaultServerNameToHostName(QXProxyInstance_t* app) {
  if (app->QXBCISetting.appServerName) return;
  char host[257] = "";
  if (apr_gethostname(host, 256, app->control_pool) == APR_SUCCESS) setAppServerName(host, nullptr, -1);
}

// ---- Collector protocol list ----

struct ProtocolWord {
  const char* word;
  int code;
  void (*setPort)(int);
};

static constexpr ProtocolWord kProtocolWords[] = {
    {"TCP", QX_PROTOCOL_TCP, setQXC_TCP_Port},
    {"WS", QX_PROTOCOL_WS, setQXC_WS_Port},
    {"WSS", QX_PROTOCOL_WSS, setQXC_WSS_Port},
};

constexpr int QX_PROTOCOL_TEXT_SIZE = 50;
constexpr int QX_MAX_PROTOCOL_ITEMS = 10;

void setSupportedProtocolArray(int code) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || code < QX_PROTOCOL_TCP || code > QX_PROTOCOL_WSS) return;
  for (int i = 0; i < 3; ++i)
    if (app->supportedProtocolArray[i] == 0) {
      app->supportedProtocolArray[i] = code;
      return;
    }
}

char* split_key_value_colon(char* field, char* name) {
  if (!field || !name) return nullptr;
  char* colon = std::strchr(field, ':');
  if (!colon) return nullptr;
  size_t n = std::min<size_t>(static_cast<size_t>(colon - field), 1023);
  std::memcpy(name, field, n);
  name[n] = 0;
  return colon + 1;
}

static void appendProtocolWord(QXSys_t& sys, const char* word) {
  if (!sys.supportedProtocolsString) {
    sys.supportedProtocolsString = static_cast<char*>(std::calloc(1, QX_PROTOCOL_TEXT_SIZE));
    if (!sys.supportedProtocolsString) {
      if (qx_mem_trace_level > 0)
        QX_LOG("MEMORY", nullptr, "Out of Memory (size = %d): %s for index %d\n", QX_PROTOCOL_TEXT_SIZE,
               "supportedProtocolsString", -1);
      return;
    }
    std::snprintf(sys.supportedProtocolsString, QX_PROTOCOL_TEXT_SIZE, "%s", word);
    return;
  }
  size_t len = std::strlen(sys.supportedProtocolsString);
  std::snprintf(sys.supportedProtocolsString + len, QX_PROTOCOL_TEXT_SIZE - len, ",%s", word);
}

void upDateAgentSupportedProtocolData(char* list) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxSetText(&app->QXSys.supportedProtocolsString, nullptr);
  if (!list) return;
  char* items[QX_MAX_PROTOCOL_ITEMS] = {};
  int count = qxlb_get_tokens_with_multi_delimiter(list, items, ",", QX_MAX_PROTOCOL_ITEMS);
  for (int i = 0; i < count; ++i) {
    char name[1024];
    char* portText = split_key_value_colon(items[i], name);
    const char* word = portText ? name : items[i];
    int port = portText ? std::atoi(portText) : 0;
    for (const ProtocolWord& p : kProtocolWords) {
      if (std::strcmp(word, p.word) != 0) continue;
      setSupportedProtocolArray(p.code);
      p.setPort(port);
      appendProtocolWord(app->QXSys, p.word);
    }
  }
}

void updateANYAgentSupportedProtocolData(int code) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBCISetting_t& bci = app->QXBCISetting;
  qxSetText(&app->QXSys.supportedProtocolsString, nullptr);
  if (code == QX_PROTOCOL_TCP) {
    setQXC_TCP_Port(bci.qxcPort ? bci.qxcPort : 7892);
    setSupportedProtocolArray(QX_PROTOCOL_TCP);
    qxSetText(&app->QXSys.supportedProtocolsString, "TCP");
  } else if (code == QX_PROTOCOL_WSS) {
    setQXC_WSS_Port(bci.qxc_WSS_Port ? bci.qxc_WSS_Port : 443);
    setSupportedProtocolArray(QX_PROTOCOL_WSS);
    qxSetText(&app->QXSys.supportedProtocolsString, "WSS");
  }
}

// A protocol list from the environment or the settings file (left unchanged).
static void applyProtocolList(QXProxyInstance_t* app, const char* list) {
  std::string copy(list);
  app->supportedProtocolArray[0] = 0;
  upDateAgentSupportedProtocolData(copy.data());
}

static void activateListedProtocol(QXProxyInstance_t* app) {
  app->ActiveAgentProtocolIndex = app->supportedProtocolArray[0];
  if (app->ActiveAgentProtocolIndex > QX_PROTOCOL_TCP) app->lws_active = 1;
}

// ---- Static tag lists of the readers ----

// Parses and resolves `definitions` into the list while it is absent or empty.
static bool fillTagList(QXProxyInstance_t* app, apr_hash_t** list, const char* definitions) {
  if (*list && apr_hash_count(*list) > 0) return false;
  if (!*list) *list = create_hashmap(app->control_pool);
  if (!app->propfilelist) app->propfilelist = create_hashmap(app->control_pool);
  if (!*list) return false;
  std::string copy(definitions);
  ParseTags(copy.data(), *list, app->propfilelist);
  processTags(*list);
  return true;
}

static void storeTagJson(char** target, apr_hash_t* list, int adddefaulttags) {
  char* text = convertTagsToJson(list, adddefaulttags);
  if (!text) return;
  qxSetText(target, text);
  std::free(text);
}

// ---- Environment ----

static void readIdentityFromEnv(QXProxyInstance_t* app) {
  QXBCISetting_t& bci = app->QXBCISetting;
  const char* v = envValue("TRV_INSTANCE_AS_TIER");
  if (v && v[0] == '1') {
    setTierName(bci.appName, nullptr, -1);
    bci.TRV_INSTANCE_AS_TIER = 1;
  }
  if ((v = envValue("TRV_APP_AGENT_TIER")) && !bci.TRV_INSTANCE_AS_TIER) setTierName(v, nullptr, -1);
  if (!bci.tierName) setTierName("Default", nullptr, -1);
  if ((v = envValue("QX_LOG_RETENTION_DAYS"))) setPastLogTime(v);
  if ((v = envValue("TRV_APP_AGENT_SERVER"))) setAppServerName(v, nullptr, -1);
  else defaultServerNameToHostName(app);
  if ((v = envValue("TRV_APP_AGENT_INSTANCE"))) setAppName(v, nullptr, -1);
}

// The configured proxy mode. Handing the data to a local proxy server is not available yet: an agent
// configured for it says so once and traces and reports to the collector itself.
static void applyProxyMode(QXProxyInstance_t* app, const char* value) {
  int mode = std::atoi(value);
  app->qxProxyMode = mode;
  if (mode != 0 && !QXProxy.proxyServerFlag && !qxProxyClientModeAvailable.load()) {
    if (!app->proxyModeRefusalLogged)
      QX_LOG("CONTROL_THREAD", "Error",
             "Proxy-client mode (proxyMode %d) is not available yet: the agent traces and sends its data to the "
             "collector itself",
             mode);
    app->proxyModeRefusalLogged = 1;
    mode = 0;
  }
  app->QXSys.proxyMode = mode;
}

static void readProxyClientFromEnv(QXProxyInstance_t* app) {
  QXSys_t& sys = app->QXSys;
  const char* v;
  if ((v = envValue("TRV_APP_AGENT_PROXYMODE"))) applyProxyMode(app, v);
  if (envValue("TRV_APP_AGENT_PROXYCONTYPE")) sys.proxyConType = 0;  // only connection type 0 exists
  if ((v = envValue("TRV_APP_AGENT_PROXYIP"))) qxSetText(&sys.proxyIP, v);
  if ((v = envValue("TRV_APP_AGENT_PROXYPORT"))) sys.proxyPort = std::atoi(v);
}

int read_env_var() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  QXBCISetting_t& bci = app->QXBCISetting;
  readIdentityFromEnv(app);
  if (!reserve_qxc_server_entry(app, 0)) QX_LOG("CONTROL_THREAD", "Error", "Could not create the collector list");
  const char* v = envValue("TRV_APP_AGENT_STACK_SIZE");
  if (v && isValidStackSize(std::atoi(v))) setStackSize(std::atoi(v));

  if (!(v = envValue("TRV_APP_AGENT_QXCHOST"))) return 1;
  bci.num_qxc_config++;
  setQXCHost(v);
  if (!bci.qxcHost || !app->qxc_server_arr) return 1;
  set_qxc_server_host(app->qxc_server_arr[0], bci.qxcHost);
  app->qxc_server_arr[0].state = 1;
  v = envValue("TRV_APP_AGENT_QXCPORT");
  setQXCPort(v ? std::atoi(v) : 443);
  app->qxc_server_arr[0].qxc_port = static_cast<uint32_t>(bci.qxcPort);
  bci.isEnableEnvVar = 1;

  readProxyClientFromEnv(app);
  bool protocolListGiven = false;
  if (app->QXSys.proxyMode == 0 || QXProxy.proxyServerFlag) {
    if ((v = envValue("TRV_APP_AGENT_QXC_COMM_PROTOCOL"))) {
      protocolListGiven = true;
      applyProtocolList(app, v);
    }
  }
  if ((v = envValue("TRV_APP_AGENT_TAGS")) && fillTagList(app, &bci.taglist, v))
    storeTagJson(&bci.json_tag, bci.taglist, 1);
  if ((v = envValue("TRV_APP_AGENT_ATTRIBUTES")) && fillTagList(app, &bci.attributelist, v))
    storeTagJson(&bci.tierAttr, bci.attributelist, 0);
  if ((v = envValue("TRV_APP_AGENT_TIERATTRIBUTES"))) setTierAttr(v, nullptr, -1);
  if ((v = envValue("TRV_APP_AGENT_APPNAME"))) setAgentAppName(v);
  setEndPointPrefix((v = envValue("TRV_APP_AGENT_ENDPOINTPREFIX")) ? v : "collector");
  if ((v = envValue("TRV_APP_AGENT_QXSAASURL"))) {
    setSaasHostPort(v);
    app->qxc_server_arr[0].qxc_port = static_cast<uint32_t>(bci.saasPort);
  }
  if ((v = envValue("TRV_APP_AGENT_QXPROJECTKEY"))) {
    setProjKey(v);
    bci.saasMode = 1;
  }

  if (protocolListGiven)
    activateListedProtocol(app);
  else
    updateANYAgentSupportedProtocolData(QX_PROTOCOL_WSS);
  FREE_PROPFILELIST(app->propfilelist);
  return 0;
}

// ---- Settings file ----

// State of one reading of qxsettings.conf.
struct ConfReadState {
  uint32_t server_idx = 1;
  bool found_backup_host = false;
  bool QXC_PORT_FLAG = false;
  bool QXC_SP_FLAG = false;
  bool flag_for_appname = false;
  std::optional<std::string> temp_tier;
};

using SettingsKeyFn = void (*)(QXProxyInstance_t* app, char* value, ConfReadState& st);

struct SettingsKey {
  const char* key;
  SettingsKeyFn apply;
};

// Applies the first key of `table` that the line begins with; false when none does.
template <size_t N>
static bool applyFirstMatchingKey(const SettingsKey (&table)[N], QXProxyInstance_t* app, char* line,
                                  ConfReadState& st) {
  for (const SettingsKey& k : table)
    if (char* value = search_keyword(line, k.key)) {
      k.apply(app, value, st);
      return true;
    }
  return false;
}

static qxc_servers_t& primaryCollector(QXProxyInstance_t* app) { return app->qxc_server_arr[0]; }

static void makePrimaryTheSaasEndpoint(QXProxyInstance_t* app) {
  qxc_servers_t& e = primaryCollector(app);
  e.qxc_port = static_cast<uint32_t>(app->QXBCISetting.saasPort);
  set_qxc_server_host(e, app->QXBCISetting.saasHost);
  e.saasServer = 1;
  e.state = 1;
  app->QXBCISetting.num_qxc_config++;
}

static const SettingsKey kSettingsFileKeys[] = {
    {"QX_LOG_RETENTION_DAYS", [](QXProxyInstance_t*, char* v, ConfReadState&) { setPastLogTime(v); }},
    {"qxcHost",
     [](QXProxyInstance_t* app, char* v, ConfReadState&) {
       app->QXBCISetting.num_qxc_config++;
       setQXCHost(v);
       if (app->QXBCISetting.qxcHost) set_qxc_server_host(primaryCollector(app), app->QXBCISetting.qxcHost);
       primaryCollector(app).state = 1;
     }},
    {"qxcPort",
     [](QXProxyInstance_t* app, char* v, ConfReadState& st) {
       setQXCPort(std::atoi(v));
       st.QXC_PORT_FLAG = true;
       primaryCollector(app).qxc_port = static_cast<uint32_t>(app->QXBCISetting.qxcPort);
     }},
    {"stackSize",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       if (isValidStackSize(std::atoi(v))) setStackSize(std::atoi(v));
     }},
    {"QXC_COMM_PROTOCOL",
     [](QXProxyInstance_t* app, char* v, ConfReadState& st) {
       if (app->QXSys.proxyMode != 0 && !QXProxy.proxyServerFlag) return;
       st.QXC_SP_FLAG = true;
       applyProtocolList(app, v);
     }},
    {"backupQxcHostName",
     [](QXProxyInstance_t* app, char* v, ConfReadState& st) {
       app->QXBCISetting.num_qxc_config++;
       set_qxc_server_host(app->qxc_server_arr[st.server_idx], v);
       st.found_backup_host = true;
     }},
    {"backupQxcPort",
     [](QXProxyInstance_t* app, char* v, ConfReadState& st) {
       app->qxc_server_arr[st.server_idx].qxc_port = static_cast<uint32_t>(std::atoi(v));
     }},
    {"autoScalingMode", [](QXProxyInstance_t*, char* v, ConfReadState&) { setAutoScalingMode(std::atoi(v)); }},
    {"agentTraceLevel", [](QXProxyInstance_t* app, char* v, ConfReadState&) { app->QXSys.agentTraceLevel = std::atoi(v); }},
    {"agentPCTraceLevel",
     [](QXProxyInstance_t* app, char* v, ConfReadState&) { app->QXSys.agentPCTraceLevel = std::atoi(v); }},
    {"instrumentSleep", [](QXProxyInstance_t* app, char* v, ConfReadState&) { app->instrumentSleep = std::atoi(v); }},
    {"proxyMode", [](QXProxyInstance_t* app, char* v, ConfReadState&) { applyProxyMode(app, v); }},
    {"proxyConType",
     [](QXProxyInstance_t* app, char* v, ConfReadState&) {
       app->QXSys.proxyConType = std::atoi(v);
       if (app->QXSys.proxyConType != 0) app->QXSys.proxyConType = 0;  // only connection type 0 exists
     }},
    {"proxyIP", [](QXProxyInstance_t* app, char* v, ConfReadState&) { qxSetText(&app->QXSys.proxyIP, v); }},
    {"proxyPort", [](QXProxyInstance_t* app, char* v, ConfReadState&) { app->QXSys.proxyPort = std::atoi(v); }},
    {"qxAgentDebugLogging", [](QXProxyInstance_t* app, char* v, ConfReadState&) { app->sendLogsToProxy = std::atoi(v); }},
    {"qxProjectKey",
     [](QXProxyInstance_t* app, char* v, ConfReadState&) {
       setProjKey(v);
       app->QXBCISetting.saasMode = 1;
       makePrimaryTheSaasEndpoint(app);
       QX_CTRL_LOG(0, "Info", "SaaS project key set; SaaS endpoint '%s:%d'", app->QXBCISetting.saasHost,
                   app->QXBCISetting.saasPort);
     }},
    {"qxSaasURL",
     [](QXProxyInstance_t* app, char* v, ConfReadState& st) {
       if (!app->QXBCISetting.saasMode) return;
       setSaasHostPort(v);
       st.QXC_PORT_FLAG = true;
       makePrimaryTheSaasEndpoint(app);
       if (!st.QXC_SP_FLAG) updateANYAgentSupportedProtocolData(QX_PROTOCOL_WSS);
       QX_CTRL_LOG(0, "Info", "SaaS endpoint '%s:%d'", app->QXBCISetting.saasHost, app->QXBCISetting.saasPort);
     }},
};

// The identity keys of an agent process; true when the line is taken.
static bool applyIdentityLine(QXProxyInstance_t* app, char* line, ConfReadState& st) {
  QXBCISetting_t& bci = app->QXBCISetting;
  char* v;
  if ((v = search_keyword(line, "endPointPrefix"))) {
    setEndPointPrefix(v);
    return true;
  }
  if (!bci.endPointPrefix) setEndPointPrefix("collector");
  if ((v = search_keyword(line, "TRV_INSTANCE_AS_TIER"))) {
    if (v[0] == '1') {
      if (bci.appName) setTierName(bci.appName, nullptr, -1);
      bci.TRV_INSTANCE_AS_TIER = 1;
      st.flag_for_appname = true;
    } else {
      bci.TRV_INSTANCE_AS_TIER = 0;
      st.flag_for_appname = false;
      if (st.temp_tier) setTierName(st.temp_tier->c_str(), nullptr, -1);
    }
    return true;
  }
  char* tier = search_keyword(line, "tier");
  if (tier && !st.flag_for_appname && !bci.TRV_INSTANCE_AS_TIER) {
    st.temp_tier = tier;
    setTierName(tier, nullptr, -1);
    return true;
  }
  if (!bci.tierName) {
    setTierName("Default", nullptr, -1);
  } else if (tier) {
    st.temp_tier = tier;
    return true;
  }
  if ((v = search_keyword(line, "server"))) {
    setAppServerName(v, nullptr, -1);
    return true;
  }
  defaultServerNameToHostName(app);
  if ((v = search_keyword(line, "instance"))) {
    setAppName(v, nullptr, -1);
    return true;
  }
  if (strncasecmp(line, "tags=", 5) == 0) {
    if (fillTagList(app, &bci.taglist, line + 5)) storeTagJson(&bci.json_tag, bci.taglist, 1);
  } else if ((v = search_keyword(line, "attributes"))) {
    if (fillTagList(app, &bci.attributelist, v)) storeTagJson(&bci.tierAttr, bci.attributelist, 0);
  }
  return false;
}

// Makes room for the backup entry being filled, moving on once it has a host and a port.
static bool prepareBackupEntry(QXProxyInstance_t* app, ConfReadState& st) {
  if (!reserve_qxc_server_entry(app, st.server_idx)) return false;
  if (app->qxc_server_arr[st.server_idx].qxc_port && st.found_backup_host) {
    st.server_idx++;
    st.found_backup_host = false;
    return reserve_qxc_server_entry(app, st.server_idx);
  }
  return true;
}

static void defaultInstanceName(QXProxyInstance_t* app) {
  if (!pool_name) {
    if (proc_name) setAppName(proc_name, nullptr, -1);
    return;
  }
  char name[512];
  switch (app->QXBCISetting.autoScalingMode) {
    case 3: std::snprintf(name, sizeof name, "%s", pool_name); break;
    case 0: std::snprintf(name, sizeof name, "%s*", pool_name); break;
    case 1: std::snprintf(name, sizeof name, "%s_%lld", pool_name, static_cast<long long>(app->processID)); break;
    default: return;
  }
  setAppName(name, nullptr, -1);
}

// End-of-file steps of a reading that has not returned yet.
static int finishSettingsFile(QXProxyInstance_t* app, ConfReadState& st) {
  QXBCISetting_t& bci = app->QXBCISetting;
  if (bci.saasMode && primaryCollector(app).saasServer) return 0;
  if (!st.QXC_PORT_FLAG) {
    setQXCPort(443);
    primaryCollector(app).qxc_port = 443;
  }
  if (!st.QXC_SP_FLAG)
    updateANYAgentSupportedProtocolData(QX_PROTOCOL_WSS);
  else
    activateListedProtocol(app);
  if (QXProxy.proxyServerFlag && app->qxProxyMode && !bci.qxcHost) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in content of file %s.\n qxchost field is mandatory.Please check...",
           conf_file);
    return 1;
  }
  if (app->server_arr_size > 1 && app->qxc_server_arr[1].qxc_port && app->qxc_server_arr[1].qxc_host)
    app->qx_dr_state = 1;
  if (!QXProxy.proxyServerFlag && !bci.appName) defaultInstanceName(app);
  return 0;
}

int read_conf_file() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  if (app->server.isClusterMode || app->QXBCISetting.isEnableEnvVar) return 0;
  if (check_file_size_of_qxsetting_files(0) == 1) return 1;
  QXFile fp = openForReading(conf_file);
  if (!fp) {
    QX_LOG("CONTROL_THREAD", "Error", "Could not open file '%s' in read mode.", conf_file);
    return -1;
  }
  ConfReadState st;
  char line[2048];
  while (qxReadSettingsLine(fp.get(), line, sizeof line)) {
    if (!prepareBackupEntry(app, st)) continue;
    if (!QXProxy.proxyServerFlag && applyIdentityLine(app, line, st)) continue;
    applyFirstMatchingKey(kSettingsFileKeys, app, line, st);
  }
  fp.reset();
  if (!app->qxc_server_arr && !reserve_qxc_server_entry(app, 0)) return 1;
  int result = finishSettingsFile(app, st);
  // The parameter list goes on every way out: its texts outlive no reading.
  FREE_PROPFILELIST(app->propfilelist);
  return result;
}

int check_file_size_of_qxsetting_files(int flag) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  std::snprintf(conf_file, sizeof conf_file, "%s/config/qxsettings.conf", orEmptyText(app->QXSys.qxHomePath));
  apr_finfo_t info{};
  if (qx_stat(conf_file, &info, app->control_pool) != 0) {
    QX_CTRL_LOG(0, "Info", "%s is not present, so returning", conf_file);
    return 1;
  }
  if (flag) return info.mtime != app->QXBCISetting.lastModifiedDate || info.size != app->QXBCISetting.prevFileSize;
  if (info.size == 0) {
    QX_CTRL_LOG(0, "Info", "%s was of 0 size", conf_file);
    return 1;
  }
  setLastModifiedDate(info.mtime);
  setPrevEditedSize(info.size);
  return 0;
}

// ---- Process list ----

static void releaseProcessList() {
  for (int i = 0; i < process_entries_capacity; ++i) std::free(processInfoStruct[i].processName);
  std::free(processInfoStruct);
  processInfoStruct = nullptr;
  process_entries_capacity = total_process_entries = 0;
}

static bool reserveProcessEntry(int idx) {
  if (idx < process_entries_capacity) return true;
  int grown = process_entries_capacity == 0 ? 50 : process_entries_capacity + 10;
  auto* arr = static_cast<processInfoStruct_t*>(std::realloc(processInfoStruct, grown * sizeof(processInfoStruct_t)));
  if (!arr) return false;
  std::memset(arr + process_entries_capacity, 0, (grown - process_entries_capacity) * sizeof(processInfoStruct_t));
  processInfoStruct = arr;
  process_entries_capacity = grown;
  return true;
}

void readProcessConfFile() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  std::snprintf(conf_file, sizeof conf_file, "%s/config/processes.conf", orEmptyText(app->QXSys.qxHomePath));
  apr_finfo_t info{};
  if (qx_stat(conf_file, &info, app->control_pool) != 0) {
    QX_CTRL_LOG(0, "Info", "%s is not present, so returning", conf_file);
    return;
  }
  QXFile fp = openForReading(conf_file);
  if (!fp) {
    QX_LOG("CONTROL_THREAD", "Error", "Could not open file '%s' in read mode.", conf_file);
    return;
  }
  releaseProcessList();
  char line[1024];
  while (qxReadSettingsLine(fp.get(), line, sizeof line)) {
    if (!reserveProcessEntry(total_process_entries)) break;
    processInfoStruct_t& entry = processInfoStruct[total_process_entries++];
    char* bar = std::strchr(line, '|');
    if (!bar) continue;
    *bar = 0;
    if (char* dot = std::strchr(line, '.')) *dot = 0;
    entry.processName = strdup(line);
    entry.type = std::atoi(bar + 1);
  }
}

int checkProcessNameInfo(const char* pool_name_local) {
  if (!pool_name_local) return 0;
  size_t len = std::strlen(pool_name ? pool_name : pool_name_local);
  for (int i = 0; i < total_process_entries; ++i) {
    const char* name = processInfoStruct[i].processName;
    if (name && strncasecmp(name, pool_name_local, len) == 0) return processInfoStruct[i].type;
  }
  return 0;
}

// ---- Proxy settings ----

static const SettingsKey kProxySettingsKeys[] = {
    {"proxyConType",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       int type = std::atoi(v);
       QXProxy.proxyConType = static_cast<char>(type == 1 ? 0 : type);
     }},
    {"proxyPort",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       QXProxy.proxyPort = static_cast<uint32_t>(std::atoi(v));
       qxSetText(&QXProxy.proxyHost, "127.0.0.1");
     }},
    {"proxyudpPort", [](QXProxyInstance_t*, char* v, ConfReadState&) { QXProxy.udpPort = static_cast<uint32_t>(std::atoi(v)); }},
    {"proxyudpTimeout", [](QXProxyInstance_t*, char* v, ConfReadState&) { QXProxy.udpTimeout = std::atoll(v); }},
    {"qxcHost",
     [](QXProxyInstance_t* app, char* v, ConfReadState&) {
       app->QXBCISetting.num_qxc_config++;
       qxSetText(&QXProxy.qxcHost, v);
       set_qxc_server_host(primaryCollector(app), v);
       primaryCollector(app).state = 1;
     }},
    {"qxcPort",
     [](QXProxyInstance_t* app, char* v, ConfReadState&) {
       QXProxy.qxcPort = static_cast<uint32_t>(std::atoi(v));
       primaryCollector(app).qxc_port = QXProxy.qxcPort;
     }},
    {"tier", [](QXProxyInstance_t*, char* v, ConfReadState&) { qxSetText(&QXProxy.tierName, v); }},
    {"server", [](QXProxyInstance_t*, char* v, ConfReadState&) { qxSetText(&QXProxy.serverName, v); }},
    {"instance", [](QXProxyInstance_t*, char* v, ConfReadState&) { qxSetText(&QXProxy.appName, v); }},
};

int readQXProxyConfig() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return -1;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/config/proxysetting.conf", orEmptyText(app->QXSys.qxHomePath));
  apr_finfo_t info{};
  QXFile fp;
  if (qx_stat(path, &info, app->control_pool) == 0) fp = openForReading(path);
  if (!fp) {
    QX_LOG("CONTROL_THREAD", "Info", "%s is not present, so returning.", path);
    return -1;
  }
  ConfReadState st;
  char line[1024];
  while (qxReadSettingsLine(fp.get(), line, sizeof line)) {
    if (!reserve_qxc_server_entry(app, 0)) continue;
    if (!applyFirstMatchingKey(kProxySettingsKeys, app, line, st))
      QX_CTRL_LOG(0, "Info", "Found unknown keyword<%s>. Ignored :D :P", line);
  }
  return 0;
}

// ---- Tags and attributes ----

void freeTag(QXTag_t* tag) {
  if (!tag) return;
  std::free(tag->tagName);
  std::free(tag->tagField);
  std::free(tag->name_space);
  std::free(tag->tagParam);
  std::free(tag->resolvedValue);
  std::free(tag);
}

std::vector<QXTag_t*> qxTagsOf(apr_hash_t* list) {
  std::vector<QXTag_t*> tags;
  if (!list) return tags;
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, list); hi; hi = apr_hash_next(hi)) {
    void* value = nullptr;
    apr_hash_this(hi, nullptr, nullptr, &value);
    if (value) tags.push_back(static_cast<QXTag_t*>(value));
  }
  return tags;
}

static void setResolvedValue(QXTag_t* tag, const char* value) {
  std::free(tag->resolvedValue);
  tag->resolvedValue = value ? strndup(value, QX_TAG_TEXT_MAX) : nullptr;
}

// Takes over a value made by a resolver.
static void takeResolvedValue(QXTag_t* tag, char* value) {
  if (!value) return;
  setResolvedValue(tag, value);
  std::free(value);
}

int searchTagKey(const char* name, apr_hash_t* list) {
  return name && list && search_hashmap(name, list) ? 1 : 0;
}

int TagExistsinStaticList(const char* name) {
  if (!name || !*name) return 1;
  if (strcasecmp(name, "Technology") == 0) {
    QX_CTRL_LOG(0, "Info", "Tag %s exists in the fixed tag list.", name);
    return 1;
  }
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  if (searchTagKey(name, app->QXBCISetting.taglist)) {
    QX_CTRL_LOG(0, "Info", "Tag %s exists in the static tag list.", name);
    return 1;
  }
  if (searchTagKey(name, app->QXBCISetting.attributelist)) {
    QX_CTRL_LOG(0, "Info", "Tag %s exists in the static attribute list.", name);
    return 1;
  }
  return 0;
}

// A written name and the code it stands for.
struct QXNamedCode {
  const char* name;
  int code;
};

// The code of `text` in `table`, or `fallback`.
template <size_t N>
static int codeOfName(const QXNamedCode (&table)[N], const char* text, bool ignoreCase, int fallback) {
  if (!text) return fallback;
  for (const QXNamedCode& n : table)
    if ((ignoreCase ? strcasecmp(text, n.name) : std::strcmp(text, n.name)) == 0) return n.code;
  return fallback;
}

static constexpr QXNamedCode kNamespaceNames[] = {
    {"inline", namespace_inline}, {"json", namespace_json},       {"env", namespace_enviournment},
    {"qxs", namespace_qxs},       {"prop", namespace_propfile},   {"k8s", namespace_kubernetes},
    {"aws", namespace_aws},       {"gcp", namespace_gcp},         {"azure", namespace_ms_azure},
    {"sys", namespace_system},
};

qx_tag_namespace getnamespace(const char* text) {
  return static_cast<qx_tag_namespace>(codeOfName(kNamespaceNames, text, false, namespace_notused1));
}

// Notes the tag's parameter in the reading's list: c_file 1 when an earlier tag named it.
static void markTagParameter(QXTag_t* tag, apr_hash_t* propfilelist) {
  tag->c_file = 0;
  if (!propfilelist) return;
  if (search_hashmap(tag->tagParam, propfilelist)) {
    tag->c_file = 1;
    return;
  }
  if (char* key = strdup(tag->tagParam)) modify_hashmap(key, "1", propfilelist);
}

constexpr int QX_MAX_TAG_DEFINITIONS = 1024;

static QXTag_t* makeTag(const char* name, char** parts, int count) {
  auto* tag = static_cast<QXTag_t*>(std::calloc(1, sizeof(QXTag_t)));
  if (!tag) return nullptr;
  tag->tagName = strdup(name);
  tag->name_space = count > 0 ? strdup(parts[0]) : nullptr;
  tag->tagField = count > 1 ? strdup(parts[1]) : nullptr;
  tag->tagParam = count > 2 ? strdup(parts[count - 1]) : nullptr;
  if (!tag->tagName) {
    freeTag(tag);
    return nullptr;
  }
  return tag;
}

void ParseTags(char* text, apr_hash_t* list, apr_hash_t* propfilelist) {
  if (!text || !list) return;
  std::vector<char*> definitions(QX_MAX_TAG_DEFINITIONS);
  std::vector<char*> parts(QX_MAX_TAG_DEFINITIONS);
  int count = qxlb_get_tokens_with_multi_delimiter(text, definitions.data(), ",", QX_MAX_TAG_DEFINITIONS);
  for (int i = 0; i < count; ++i) {
    char* name = definitions[i];
    char* eq = std::strchr(name, '=');
    if (!eq) continue;
    *eq = 0;
    // The stored name is cut, so the clash check looks at the cut name too.
    if (std::strlen(name) > QX_TAG_TEXT_MAX) name[QX_TAG_TEXT_MAX] = 0;
    int nparts = qxlb_get_tokens_with_multi_delimiter(eq + 1, parts.data(), ":", QX_MAX_TAG_DEFINITIONS);
    if (TagExistsinStaticList(name)) continue;
    QXTag_t* tag = makeTag(name, parts.data(), nparts);
    if (!tag) continue;
    if (tag->tagParam) markTagParameter(tag, propfilelist);
    modify_hashmap(tag->tagName, tag, list);
  }
}

void QXInlineResolve(QXTag_t* tag) {
  if (tag->tagField) setResolvedValue(tag, tag->tagField);
}

void QXEnvTagResolve(QXTag_t* tag) {
  if (!tag->tagField) return;
  if (const char* v = envValue(tag->tagField)) setResolvedValue(tag, v);
}

void QXPQXSResolve(QXTag_t* tag) {
  // Before the settings file is first looked at, the tag names the file to read.
  if (!conf_file[0]) {
    if (!tag->tagParam) return;
    std::snprintf(conf_file, sizeof conf_file, "%s", tag->tagParam);
  }
  if (!tag->tagField) return;
  QXFile fp = openForReading(conf_file);
  if (!fp) return;
  char line[1024];
  while (std::fgets(line, sizeof line, fp.get())) {
    cutAtLineEnd(line);
    if (char* value = search_keyword(line, tag->tagField)) {
      setResolvedValue(tag, value);
      return;
    }
  }
}

char* search_keyword_propfile(const char* text, const char* key) {
  if (!text || !key || !*key) return nullptr;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t pos = line.find(key);
    if (pos == std::string_view::npos) continue;
    if (pos > 0 && line[pos - 1] != ' ' && line[pos - 1] != '\t') continue;
    size_t sep = line.find(':', pos);
    if (sep == std::string_view::npos) sep = line.find('=', pos);
    if (sep == std::string_view::npos) continue;
    size_t start = line.find_first_not_of(" \t", sep + 1);
    if (start == std::string_view::npos) continue;
    std::string_view value = line.substr(start, QX_TAG_TEXT_MAX);
    return strndup(value.data(), value.size());
  }
  return nullptr;
}

static bool resolveFromProperties(QXTag_t* tag, const char* text) {
  char* value = search_keyword_propfile(text, tag->tagField);
  if (!value) return false;
  takeResolvedValue(tag, value);
  tag->c_file = 2;
  return true;
}

constexpr size_t QX_PROPFILE_BUFFER = 1024 * 1024;

void QXPropfileResolve(QXTag_t* tag, apr_hash_t* list) {
  if (!tag->tagParam) return;
  QXFile fp = openForReading(tag->tagParam);
  if (!fp) return;
  std::vector<char> text(QX_PROPFILE_BUFFER, 0);
  (void)std::fread(text.data(), 1, QX_PROPFILE_BUFFER - 1, fp.get());
  if (tag->tagField) resolveFromProperties(tag, text.data());
  // One read serves every tag of the list that names the same file.
  for (QXTag_t* other : qxTagsOf(list))
    if (other->c_file == 1 && other->tagField && other->tagParam && std::strcmp(other->tagParam, tag->tagParam) == 0)
      resolveFromProperties(other, text.data());
}

char* OSTag() {
  QXFile fp = openForReading(qxOsReleasePath);
  if (!fp) return nullptr;
  static constexpr std::string_view kPrettyName = "PRETTY_NAME=";
  char line[1024];
  while (std::fgets(line, sizeof line, fp.get())) {
    if (std::strncmp(line, kPrettyName.data(), kPrettyName.size()) != 0) continue;
    char* value = line + kPrettyName.size();
    if (*value == '"') ++value;
    value[std::strcspn(value, "\"\n")] = 0;
    return strdup(value);
  }
  return nullptr;
}

int hasAPI(QXTag_t* tag) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !tag->tagField) return 0;
  const char* field = tag->tagField;
  if (strcasecmp(field, "agentType") == 0) {
    setResolvedValue(tag, app->QXBCISetting.agentType);
  } else if (strcasecmp(field, "machineType") == 0) {
    setResolvedValue(tag, "Linux");
  } else if (strcasecmp(field, "OS") == 0) {
    takeResolvedValue(tag, OSTag());
  } else if (strcasecmp(field, "version") == 0) {
    setResolvedValue(tag, app->QXBCISetting.agentVersion);
  } else {
    return 0;
  }
  return 1;
}

// ---- Tag scripts ----

struct ProvidedScript {
  qx_tag_script script;
  const char* path;  // under the agent home
};

static constexpr ProvidedScript kProvidedScripts[] = {
    {QX_SCRIPT_SYSTEM, "/scripts/script.sh"},
    {QX_SCRIPT_AWS, "/scripts/awsmetadataresolver.sh"},
    {QX_SCRIPT_GCP, "/scripts/gcpmetadataresolve.sh"},
    {QX_SCRIPT_AZURE, "/scripts/azuremetadataresolve.sh"},
};

static constexpr const char* kJsonScript = "/scripts/jsonfilemetadataresolve.sh";

static std::string homeFile(const char* relative) { return std::string(orEmptyText(getQXHome())) + relative; }

// The real path of `script` when it is a regular file inside the agent's own
// scripts folder; empty otherwise. Tag definitions come from the environment
// and settings files, and may name nothing else to run.
static std::string agentScriptPath(const char* script) {
  char folder[PATH_MAX];
  char real[PATH_MAX];
  if (!getQXHome() || !realpath(homeFile("/scripts").c_str(), folder) || !realpath(script, real)) return {};
  std::string_view path(real);
  std::string prefix = std::string(folder) + "/";
  struct stat st{};
  if (!path.starts_with(prefix) || stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return real;
}

// The last line of a file (pieces of at most 1,023 characters), cut at its LF.
static char* lastLineOf(FILE* fp) {
  char line[1024];
  char last[1024] = "";
  while (std::fgets(line, sizeof line, fp)) std::memcpy(last, line, sizeof line);
  last[std::strcspn(last, "\n")] = 0;
  return last[0] ? strndup(last, QX_TAG_TEXT_MAX) : nullptr;
}

static bool waitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return true;
}

// Runs `script` through /bin/bash with an empty environment and returns the
// last line it printed, or null. The arguments go to the script as they are:
// no shell reads them.
static char* runTagScript(const char* script, const std::vector<std::string>& args) {
  std::string path = script ? agentScriptPath(script) : std::string();
  if (path.empty()) {
    QX_LOG("CONTROL_THREAD", "Error", "Script '%s' is not a file of the agent's scripts folder; not run",
           script ? script : "(null)");
    return nullptr;
  }
  if (access(path.c_str(), R_OK) != 0) return nullptr;
  std::error_code ec;
  std::string outName = (std::filesystem::temp_directory_path(ec) / "qx_tag_XXXXXX").string();
  if (ec) outName = "/tmp/qx_tag_XXXXXX";
  int fd = mkostemp(outName.data(), O_CLOEXEC);
  if (fd < 0) {
    QX_LOG("CONTROL_THREAD", "Error", "Could not create the output file of script '%s': %s", path.c_str(),
           std::strerror(errno));
    return nullptr;
  }
  std::vector<char*> argv{const_cast<char*>("bash"), path.data()};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  char* value = nullptr;
  if (rc != 0) {
    QX_LOG("CONTROL_THREAD", "Error", "Could not start script '%s': %s", path.c_str(), std::strerror(rc));
  } else if (!waitForChild(pid)) {
    QX_LOG("CONTROL_THREAD", "Error", "Could not wait for script '%s': %s", path.c_str(), std::strerror(errno));
  } else if (lseek(fd, 0, SEEK_SET) == 0) {
    if (FILE* out = fdopen(dup(fd), "r")) {
      value = lastLineOf(out);
      std::fclose(out);
    }
  }
  close(fd);
  unlink(outName.c_str());
  return value;
}

char* scriptRes(const char* script, const char* argument, int passEnvName) {
  std::vector<std::string> args{argument ? argument : ""};
  if (passEnvName)
    if (const char* env = envValue("TRV_APP_AGENT_ENV_NAME")) args.emplace_back(env);
  return runTagScript(script, args);
}

void resolveScript(QXTag_t* tag, qx_tag_script script) {
  if (!tag->tagField) return;
  std::string path;
  if (script == QX_SCRIPT_PARAM) {
    if (!tag->tagParam) return;
    path = tag->tagParam;
  } else {
    for (const ProvidedScript& p : kProvidedScripts)
      if (p.script == script) path = homeFile(p.path);
  }
  takeResolvedValue(tag, scriptRes(path.c_str(), tag->tagField, script == QX_SCRIPT_AWS));
}

void resolvejson(QXTag_t* tag) {
  if (!tag->tagParam || !tag->tagField || access(tag->tagParam, R_OK) != 0) return;
  char* value = runTagScript(homeFile(kJsonScript).c_str(), {tag->tagParam, tag->tagField});
  if (value && std::strcmp(value, "null") == 0) {
    std::free(value);
    value = nullptr;
  }
  takeResolvedValue(tag, value);
}

void QXSystemResolve(QXTag_t* tag) {
  if (!tag->tagField) return;
  if (tag->tagParam) {
    resolveScript(tag, QX_SCRIPT_PARAM);
    return;
  }
  if (!hasAPI(tag)) resolveScript(tag, QX_SCRIPT_SYSTEM);
}

// ---- Parameter files ----

int ColPresent(FILE* fp) {
  if (!fp) return 0;
  std::rewind(fp);
  char line[256];
  int looked = 0;
  while (looked < 4 && std::fgets(line, sizeof line, fp)) {
    if (line[0] == 0 || std::strchr("\t\n\r #", line[0])) continue;
    ++looked;
    if (!std::strchr(line, ':') && !std::strchr(line, '=')) return 0;
  }
  return 1;
}

static constexpr QXNamedCode kSuffixKinds[] = {
    {".txt", QX_FILE_PROPERTIES}, {".prop", QX_FILE_PROPERTIES}, {".properties", QX_FILE_PROPERTIES},
    {".conf", QX_FILE_PROPERTIES}, {".sh", QX_FILE_SCRIPT},       {".bat", QX_FILE_SCRIPT},
    {".json", QX_FILE_JSON},
};

int filetype(const char* path) {
  QXFile fp = openForReading(path);
  if (!fp) return QX_FILE_UNKNOWN;
  if (const char* dot = std::strrchr(path, '.')) return codeOfName(kSuffixKinds, dot, true, QX_FILE_UNKNOWN);
  char line[1024];
  if (!std::fgets(line, sizeof line, fp.get())) return QX_FILE_UNKNOWN;
  if (line[0] == '{') return QX_FILE_JSON;
  if (std::strncmp(line, "#!", 2) == 0 || std::strncmp(line, "@echo", 5) == 0) return QX_FILE_SCRIPT;
  return ColPresent(fp.get()) ? QX_FILE_PROPERTIES : QX_FILE_UNKNOWN;
}

static void resolveByParameterKind(QXTag_t* tag, apr_hash_t* list) {
  switch (filetype(tag->tagParam)) {
    case QX_FILE_PROPERTIES: QXPropfileResolve(tag, list); break;
    case QX_FILE_JSON: resolvejson(tag); break;
    case QX_FILE_SCRIPT: resolveScript(tag, QX_SCRIPT_PARAM); break;
    default: break;
  }
}

static void resolveCloudTag(QXTag_t* tag, apr_hash_t* list, qx_tag_script script) {
  if (tag->tagParam)
    resolveByParameterKind(tag, list);
  else
    resolveScript(tag, script);
}

void QXawsResolve(QXTag_t* tag, apr_hash_t* list) { resolveCloudTag(tag, list, QX_SCRIPT_AWS); }
void QXCloudGCPResolver(QXTag_t* tag, apr_hash_t* list) { resolveCloudTag(tag, list, QX_SCRIPT_GCP); }
void QXAZUREResolver(QXTag_t* tag, apr_hash_t* list) { resolveCloudTag(tag, list, QX_SCRIPT_AZURE); }

void QXk8sResolve(QXTag_t* tag, apr_hash_t* list) {
  if (!tag->tagParam) {
    QX_LOG("CONTROL_THREAD", "Error", "other field is mandatory while resolving k8s");
    return;
  }
  resolveByParameterKind(tag, list);
}

static void resolveTag(QXTag_t* tag, apr_hash_t* list) {
  switch (getnamespace(tag->name_space)) {
    case namespace_inline: QXInlineResolve(tag); break;
    case namespace_enviournment: QXEnvTagResolve(tag); break;
    case namespace_qxs: QXPQXSResolve(tag); break;
    case namespace_propfile:
      if (tag->tagParam && *tag->tagParam) QXPropfileResolve(tag, list);
      break;
    case namespace_system: QXSystemResolve(tag); break;
    case namespace_aws: QXawsResolve(tag, list); break;
    case namespace_gcp: QXCloudGCPResolver(tag, list); break;
    case namespace_ms_azure: QXAZUREResolver(tag, list); break;
    case namespace_kubernetes: QXk8sResolve(tag, list); break;
    case namespace_json: resolvejson(tag); break;
    default: break;
  }
  if (tag->resolvedValue) QX_CTRL_LOG(1, "Info", "Tag '%s' resolved to '%s'", tag->tagName, tag->resolvedValue);
}

void processTags(apr_hash_t* list) {
  for (QXTag_t* tag : qxTagsOf(list)) {
    if (tag->c_file == 2 || !tag->name_space) continue;
    resolveTag(tag, list);
  }
}
