#include "qx_agent_settings.h"

#include <apr_general.h>
#include <apr_time.h>
#include <apr_network_io.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXInstance.h"
#include "qx_agent_readers.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "QXFileBasedKeywords.h"
#include "qx_agent_env.h"
#include "qx_agent_protocols.h"
#include "qx_agent_tags.h"
#include "QXSys.h"
#include "QXCServerConfig.h"
#include "QXBCISettings.h"

// ---- Configuration readers ----

thread_local char conf_file[1024];

char* qxSettingsFilePath() { return conf_file; }

processInfoStruct_t* processInfoStruct = nullptr;
int total_process_entries = 0;
static int process_entries_capacity = 0;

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

void defaultServerNameToHostName(QXProxyInstance_t* app) {
  if (app->QXBCISetting.appServerName) return;
  char host[257] = "";
  if (apr_gethostname(host, 256, app->control_pool) == APR_SUCCESS) setAppServerName(host, nullptr, -1);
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
  bool proxy_host_named = false;  // a proxyHost line was read: proxyPort keeps it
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
       if (qxWorksThroughProxy(app)) return;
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
    {"proxyProtocol", [](QXProxyInstance_t* app, char* v, ConfReadState&) { applyProxyProtocol(app, v); }},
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

// A whole decimal number within [low, high] goes into `*out`; anything else is logged and changes nothing.
static void readBoundedProxyLimit(const char* key, const char* v, int low, int high, int* out) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v, &end, 10);
  if (end == v || *end || errno == ERANGE || n < low || n > high) {
    QX_LOG("CONTROL_THREAD", "Error", "%s must be a number from %d to %d: '%s' is ignored", key, low, high, v);
    return;
  }
  *out = static_cast<int>(n);
}

static const SettingsKey kProxySettingsKeys[] = {
    {"proxyConType",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       int type = std::atoi(v);
       QXProxy.proxyConType = static_cast<char>(type == 1 ? 0 : type);
     }},
    {"proxyPort",
     [](QXProxyInstance_t*, char* v, ConfReadState& st) {
       QXProxy.proxyPort = static_cast<uint32_t>(std::atoi(v));
       if (!st.proxy_host_named) qxSetText(&QXProxy.proxyHost, "127.0.0.1");
     }},
    {"proxyudpPort", [](QXProxyInstance_t*, char* v, ConfReadState&) { QXProxy.udpPort = static_cast<uint32_t>(std::atoi(v)); }},
    {"proxyudpTimeout", [](QXProxyInstance_t*, char* v, ConfReadState&) { QXProxy.udpTimeout = std::atoll(v); }},
    {"proxyudpAddress", [](QXProxyInstance_t*, char* v, ConfReadState&) { qxSetText(&QXProxy.udpAddress, v); }},
    {"proxyudpAllowedSenders",
     [](QXProxyInstance_t*, char* v, ConfReadState&) { qxSetText(&QXProxy.udpAllowedSenders, v); }},
    {"proxyAllowedPeers", [](QXProxyInstance_t*, char* v, ConfReadState&) { qxSetText(&QXProxy.proxyAllowedPeers, v); }},
    {"proxyInstanceRelease",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       readBoundedProxyLimit("proxyInstanceRelease", v, 1, 86400, &QXProxy.proxyInstanceReleaseSecs);
     }},
    {"proxyMaxConnectionsPerUser",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       readBoundedProxyLimit("proxyMaxConnectionsPerUser", v, 1, 2040, &QXProxy.proxyMaxConnectionsPerUser);
     }},
    {"proxyudpMaxInstances",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       readBoundedProxyLimit("proxyudpMaxInstances", v, 0, 512, &QXProxy.udpMaxInstances);
     }},
    {"proxyudpReceiveBuffer",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       readBoundedProxyLimit("proxyudpReceiveBuffer", v, 0, 256 << 20, &QXProxy.udpReceiveBufferBytes);
     }},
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
    // The proxy server's own limits and listeners.
    {"proxyHost",
     [](QXProxyInstance_t*, char* v, ConfReadState& st) {
       if (!*v) return;
       qxSetText(&QXProxy.proxyHost, v);
       st.proxy_host_named = true;
     }},
    {"proxyUnixDomainPath",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       if (v[0] != '/') {
         QX_LOG("CONTROL_THREAD", "Error", "proxyUnixDomainPath must be an absolute path: '%s' is ignored", v);
         return;
       }
       qxSetText(&QXProxy.qxProxyUnixDomainPath, v);
       QXProxy.proxyConType = 2;
     }},
    {"proxyUnixGroup", [](QXProxyInstance_t*, char* v, ConfReadState&) { if (*v) qxSetText(&QXProxy.proxyUnixGroup, v); }},
    {"proxyRegistrationTimeout",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       readBoundedProxyLimit("proxyRegistrationTimeout", v, 1, 3600, &QXProxy.proxyRegistrationTimeoutSecs);
     }},
    {"proxyMaxInstances",
     [](QXProxyInstance_t*, char* v, ConfReadState&) {
       readBoundedProxyLimit("proxyMaxInstances", v, 1, 512, &QXProxy.proxyMaxInstances);
     }},
    {"proxyWebsocket",
     [](QXProxyInstance_t*, char* v, ConfReadState&) { readBoundedProxyLimit("proxyWebsocket", v, 0, 1, &QXProxy.proxyWebsocket); }},
    {"proxyCertDir", [](QXProxyInstance_t*, char* v, ConfReadState&) { if (*v) qxSetText(&QXProxy.proxyCertDir, v); }},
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
