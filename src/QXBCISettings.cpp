#include "QXBCISettings.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QXSys.h"
#include "QXInstance.h"
#include "qx_agent_protocols.h"
#include "qx_agent_settings.h"
#include "qx_agent_tags.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

const char* qxOsReleasePath = "/etc/os-release";

static QXBCISetting_t* currentBCI() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXBCISetting : nullptr;
}

void QXBTErrorArrayInit() {
  QXBCISetting_t* bci = currentBCI();
  if (!bci) return;
  std::memset(bci->btErrorArray, 'T', 400);
  std::memset(bci->btErrorArray + 400, 'F', 200);
}

void QXBCISettingInit() {
  QXBCISetting_t* bci = currentBCI();
  if (!bci) return;
  bci->agentType = bci->tierName = bci->appServerName = bci->appName = nullptr;
  bci->encodedtierName = bci->encodedappServerName = bci->encodedappName = nullptr;
  bci->qxcHost = nullptr;
  bci->TRV_INSTANCE_AS_TIER = 0;
  bci->fileBasedKeywordMode = 0;
  bci->data_thread_running = 0;
  bci->log_thread_running = 0;
  bci->autoSensor_thread_running = 0;
  std::snprintf(bci->serverIp, sizeof bci->serverIp, "%s", "127.0.0.1");
  std::snprintf(bci->machineType, sizeof bci->machineType, "%s", "LinuxEx");
  bci->controlConnectionReqMessage[0] = 0;
  bci->tierID = bci->serverID = bci->appID = 0;
  bci->qxcPort = 443;
  bci->num_qxc_config = 0;
  bci->bciPort = 7990;
  bci->pastLog = 7;
  bci->controlConnectionReqMessage_len = bci->controlDataReqMessage_len = 0;
  bci->controlAutoSensorReqMessage_len = bci->control_conn_heartbeat_msg_len = 0;
  bci->autoScalingMode = 2;
  bci->flagForHandlingProxy = 0;
  bci->lastModifiedDate = bci->prevFileSize = 0;
  bci->tierAttr = bci->agentAppName = bci->endPointPrefix = nullptr;
  bci->saasMode = 0;
  bci->saasHost = nullptr;
  qxSetText(&bci->saasHost, QX_DEFAULT_SAAS_HOST);
  bci->saasPort = 443;
  bci->projectKey = bci->authToken = nullptr;
  bci->ProtoVer = 0;
  bci->isEnableEnvVar = 0;
  bci->qxc_TCP_Port = bci->qxc_WS_Port = bci->qxc_WSS_Port = 0;
  bci->stackSize = 512;
  bci->taglist = bci->attributelist = nullptr;
  bci->json_tag = bci->tagnew = bci->agentVersion = nullptr;
  QXBTErrorArrayInit();
}

// ---- Text setters ----

// Stores a copy of `value` in a text member of the current record.
static void setBCIText(char* QXBCISetting_t::*member, const char* value) {
  if (QXBCISetting_t* bci = currentBCI()) qxSetText(&(bci->*member), value);
}

void setAgentType(const char* value) { setBCIText(&QXBCISetting_t::agentType, value); }
void setAgentVersion(const char* value) { setBCIText(&QXBCISetting_t::agentVersion, value); }
void setAgentAppName(const char* value) { setBCIText(&QXBCISetting_t::agentAppName, value); }
void setEndPointPrefix(const char* value) { setBCIText(&QXBCISetting_t::endPointPrefix, value); }
void setTierAttr(const char* value, const char*, int) { setBCIText(&QXBCISetting_t::tierAttr, value); }
void setProjKey(const char* value) { setBCIText(&QXBCISetting_t::projectKey, value); }

void setAuthtoken(const char* value) {
  QXBCISetting_t* bci = currentBCI();
  if (!bci) return;
  // The copy is taken first: `value` may be the stored token itself.
  char* copy = strdup(value ? value : "NA");
  char* old = bci->authToken;
  bci->authToken = copy;
  qxRetireText(old);
}

// A heap copy of `name` with every "_" written "&#95;", never cut.
static char* underscoreEncodedCopy(const char* name) {
  size_t len = std::strlen(name);
  size_t underscores = 0;
  for (const char* p = name; *p; ++p) underscores += *p == '_';
  size_t size = len + 4 * underscores + 1;
  auto* out = static_cast<char*>(std::malloc(size));
  if (out) encoded_with_underscore(out, static_cast<int>(size), name);
  return out;
}

static void setEncodedTwin(char** encoded, const char* name) {
  char* old = *encoded;
  *encoded = name ? underscoreEncodedCopy(name) : nullptr;
  qxRetireText(old);
}

static void setNameWithTwin(char** name, char** encoded, const char* value) {
  if (!value) return;
  qxSetText(name, value);
  setEncodedTwin(encoded, *name);
}

void setTierName(const char* tier, const char*, int) {
  if (QXBCISetting_t* bci = currentBCI()) setNameWithTwin(&bci->tierName, &bci->encodedtierName, tier);
}

void setAppServerName(const char* server, const char*, int) {
  if (QXBCISetting_t* bci = currentBCI())
    setNameWithTwin(&bci->appServerName, &bci->encodedappServerName, server);
}

void setAppName(const char* instance, const char*, int) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBCISetting_t* bci = &app->QXBCISetting;
  if (!bci->appName) {
    if (!instance) {
      QX_LOG("CONTROL_THREAD", "Info", "Instance name is still coming NULL");
      return;
    }
    qxSetText(&bci->appName, instance);
  } else if (instance && std::strcmp(instance, bci->appName) == 0) {
    app->sameAppNameOccur = 1;
  } else if (instance) {
    qxSetText(&bci->appName, instance);
  }
  if (bci->appName) setEncodedTwin(&bci->encodedappName, bci->appName);
}

// ---- Numeric setters ----

static void setBCIInt(int32_t QXBCISetting_t::*member, int value) {
  if (QXBCISetting_t* bci = currentBCI()) bci->*member = value;
}

void setQXCPort(int port) { setBCIInt(&QXBCISetting_t::qxcPort, port); }
void setQXC_TCP_Port(int port) { setBCIInt(&QXBCISetting_t::qxcPort, port); }
void setQXC_WS_Port(int port) { setBCIInt(&QXBCISetting_t::qxc_WS_Port, port); }
void setQXC_WSS_Port(int port) { setBCIInt(&QXBCISetting_t::qxc_WSS_Port, port); }
void setStackSize(int size) { setBCIInt(&QXBCISetting_t::stackSize, size); }
void setBCIPort(int port) { setBCIInt(&QXBCISetting_t::bciPort, port); }
void setPastLogTime(const char* value) {
  if (value) setBCIInt(&QXBCISetting_t::pastLog, std::atoi(value));
}
void setProtoVer(const char* value) {
  if (value) setBCIInt(&QXBCISetting_t::ProtoVer, std::atoi(value));
}

void setLastModifiedDate(int64_t value) {
  if (QXBCISetting_t* bci = currentBCI()) bci->lastModifiedDate = value;
}

void setPrevEditedSize(int64_t value) {
  if (QXBCISetting_t* bci = currentBCI()) bci->prevFileSize = value;
}

void setAutoScalingMode(int mode) {
  QXBCISetting_t* bci = currentBCI();
  if (!bci) return;
  if (mode < 0 || mode > 3) {
    QX_LOG("CONTROL_THREAD", "Error", "AutoScalingMode value '%d' is out of range, setting its default value '%d'", mode,
           bci->autoScalingMode);
    return;
  }
  bci->autoScalingMode = mode;
}

extern "C" {
QX_EXPORT void setTierID(int id, const char*, int) { setBCIInt(&QXBCISetting_t::tierID, id); }
QX_EXPORT void setServerID(int id, const char*, int) { setBCIInt(&QXBCISetting_t::serverID, id); }
QX_EXPORT void setAppID(int id, const char*, int) { setBCIInt(&QXBCISetting_t::appID, id); }
}

// ---- Collector address ----

int validate_number(const char* text) {
  if (!text) return 0;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return 0;
  return 1;
}

// A dotted part's value, or -1 when it is not a number of 0 to 255.
static int ipPartValue(const char* part) {
  if (!validate_number(part)) return -1;
  long long v = 0;
  for (const char* p = part; *p; ++p) {
    v = v * 10 + (*p - '0');
    if (v > 255) return -1;
  }
  return static_cast<int>(v);
}

int validate_ip(char* text) {
  if (!text) return 0;
  char* parts[5] = {};
  int count = qxlb_get_tokens_with_multi_delimiter(text, parts, ".", 5);
  if (count != 4) return 0;
  for (int i = 0; i < count; ++i)
    if (ipPartValue(parts[i]) < 0) return 0;
  return 1;
}

int checkQXCHost(const char* host) {
  if (host) {
    std::string copy(host);
    if (validate_ip(copy.data())) return 0;
  }
  QX_LOG("CONTROL_THREAD", "Error", "Invalid QXC IP - %s", host ? host : "(null)");
  return 1;
}

void setQXCHost(const char* host) {
  if (checkQXCHost(host) == 0) setBCIText(&QXBCISetting_t::qxcHost, host);
}

void resetQXCHostAndPort() {
  QXBCISetting_t* bci = currentBCI();
  if (!bci) return;
  qxSetText(&bci->qxcHost, nullptr);
  bci->qxcPort = 443;
}

void setSaasHostPort(const char* text) {
  QXBCISetting_t* bci = currentBCI();
  if (!bci || !text) return;
  const char* colon = std::strchr(text, ':');
  if (colon) {
    std::string host(text, static_cast<size_t>(colon - text));
    qxSetText(&bci->saasHost, host.c_str());
    bci->saasPort = std::atoi(colon + 1);
  } else {
    qxSetText(&bci->saasHost, "127.0.0.1");
    bci->saasPort = 443;
  }
}

// ---- Machine type ----

void getMachineType() {
  QXBCISetting_t* bci = currentBCI();
  if (!bci) return;
  FILE* fp = std::fopen(qxOsReleasePath, "re");
  if (!fp) {
    std::snprintf(bci->machineType, sizeof bci->machineType, "%s", "LinuxEx");
    QX_LOG("CONTROL_THREAD", "Error", "Could not open file '%s' in read mode.So Default LinuxEx is set",
           qxOsReleasePath);
    return;
  }
  static constexpr const char* kUnixNames[] = {"Solaris", "Darwin", "AIX", "HP-UX"};
  char line[1024];
  bool isUnix = false;
  while (!isUnix && qxReadSettingsLine(fp, line, sizeof line)) {
    for (const char* name : kUnixNames)
      if (strcasestr(line, name)) isUnix = true;
  }
  std::fclose(fp);
  if (isUnix) std::snprintf(bci->machineType, sizeof bci->machineType, "%s", "UNIX");
}

// ---- Getters ----

static const char* bciText(char* QXBCISetting_t::*member) {
  QXBCISetting_t* bci = currentBCI();
  return bci ? bci->*member : nullptr;
}

static int bciInt(int32_t QXBCISetting_t::*member) {
  QXBCISetting_t* bci = currentBCI();
  return bci ? bci->*member : 0;
}

const char* getTierName() { return bciText(&QXBCISetting_t::tierName); }
const char* getencodedTierName() { return bciText(&QXBCISetting_t::encodedtierName); }
const char* getAppServerName() { return bciText(&QXBCISetting_t::appServerName); }
const char* getencodedAppServerName() { return bciText(&QXBCISetting_t::encodedappServerName); }
const char* getAppName() { return bciText(&QXBCISetting_t::appName); }
const char* getencodedAppName() { return bciText(&QXBCISetting_t::encodedappName); }
int getTierID() { return bciInt(&QXBCISetting_t::tierID); }
int getServerID() { return bciInt(&QXBCISetting_t::serverID); }
int getAppID() { return bciInt(&QXBCISetting_t::appID); }
char* getServerIP() {
  QXBCISetting_t* bci = currentBCI();
  return bci ? bci->serverIp : nullptr;
}

extern "C" {
QX_EXPORT const char* getQXHost(void) { return bciText(&QXBCISetting_t::qxcHost); }
QX_EXPORT int getQXCPort(void) { return bciInt(&QXBCISetting_t::qxcPort); }
QX_EXPORT int getBCIPort(void) { return bciInt(&QXBCISetting_t::bciPort); }
QX_EXPORT long long getLastModifiedDate(void) {
  QXBCISetting_t* bci = currentBCI();
  return bci ? bci->lastModifiedDate : 0;
}
QX_EXPORT long long getPrevEditedSize(void) {
  QXBCISetting_t* bci = currentBCI();
  return bci ? bci->prevFileSize : 0;
}
QX_EXPORT const char* getControlConnectionReqMessage(void) {
  QXBCISetting_t* bci = currentBCI();
  return bci ? bci->controlConnectionReqMessage : nullptr;
}
}

// ---- Static tag lists ----

void FREE_HASHLIST(apr_hash_t* list) {
  if (!list) return;
  std::vector<QXTag_t*> tags = qxTagsOf(list);
  iterate_hashtable_and_free_hashmap(list);
  for (QXTag_t* tag : tags) freeTag(tag);
}

void FREE_STATIC_DATA() {
  QXBCISetting_t* bci = currentBCI();
  if (!bci) return;
  FREE_HASHLIST(bci->taglist);
  FREE_HASHLIST(bci->attributelist);
}

// ---- Tags and attributes JSON ----

// Bytes that would break the agent's line and record formats.
static constexpr unsigned char kTagSeparators[] = {'\t', ' ', '"', '\'', ',', ':', ';', '{', '|', '}'};

void InitializeTagEncodeArray() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  for (int i = 0; i < 256; ++i) app->QXSys.arTagEncode[i] = i;
  for (unsigned char c : kTagSeparators) app->QXSys.arTagEncode[c] = '_';
}

void EncodeTagsandAttributes(char* text) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !text) return;
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p)
    *p = static_cast<unsigned char>(app->QXSys.arTagEncode[*p]);
}

void swapTags(char** a, char** b) {
  char* t = *a;
  *a = *b;
  *b = t;
}

// Bytewise over the shorter length: a key that is a prefix of the other compares equal.
static bool tagKeyGreater(const char* a, const char* b) {
  size_t n = std::min(std::strlen(a), std::strlen(b));
  return std::memcmp(a, b, n) > 0;
}

void sortTags(char** keys, char** values, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (tagKeyGreater(keys[i], keys[j])) {
        swapTags(&keys[i], &keys[j]);
        swapTags(&values[i], &values[j]);
      }
}

static bool isJsonText(const char* text) {
  try {
    (void)nlohmann::ordered_json(text).dump();
    return true;
  } catch (...) {
    return false;
  }
}

std::string qxTagPairsToJson(char* const* keys, char* const* values, int n) {
  try {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (int i = 0; i < n; ++i)
      if (keys[i] && values[i] && isJsonText(keys[i]) && isJsonText(values[i])) object[keys[i]] = values[i];
    return object.dump();
  } catch (...) {
    return {};
  }
}

// Puts the tags back under their (encoded) names; of two names that became
// equal the later one stays. The table was emptied before the names changed:
// a key rewritten in place can no longer be found, nor removed.
static void reinsertTags(apr_hash_t* list, const std::vector<QXTag_t*>& tags) {
  for (QXTag_t* tag : tags) {
    auto* earlier = static_cast<QXTag_t*>(search_hashmap(tag->tagName, list));
    if (earlier == tag) continue;
    if (earlier) {
      // The table keeps the key it was given first: remove the entry before its record goes.
      modify_hashmap(earlier->tagName, nullptr, list);
      freeTag(earlier);
    }
    modify_hashmap(tag->tagName, tag, list);
  }
}

constexpr int QX_MAX_STATIC_TAGS = 127;

char* convertTagsToJson(apr_hash_t* list, int adddefaulttags) {
  QXBCISetting_t* bci = currentBCI();
  if (!bci) return nullptr;
  if (adddefaulttags == 0 && (!list || apr_hash_count(list) == 0)) return nullptr;
  std::vector<QXTag_t*> tags = qxTagsOf(list);
  iterate_hashtable_and_free_hashmap(list);
  std::vector<std::string> keyText, valueText;
  keyText.reserve(QX_MAX_STATIC_TAGS + 1);
  valueText.reserve(QX_MAX_STATIC_TAGS + 1);
  for (QXTag_t* tag : tags) {
    if (keyText.size() == QX_MAX_STATIC_TAGS) break;
    if (!tag->tagName || !tag->resolvedValue) continue;
    check_and_remove_slash_n(tag->resolvedValue);
    EncodeTagsandAttributes(tag->tagName);
    EncodeTagsandAttributes(tag->resolvedValue);
    keyText.emplace_back(tag->tagName);
    valueText.emplace_back(tag->resolvedValue);
  }
  if (adddefaulttags && bci->agentType) {
    keyText.emplace_back("Technology");
    valueText.emplace_back(bci->agentType);
  }
  if (list) reinsertTags(list, tags);
  std::vector<char*> keys, values;
  for (size_t i = 0; i < keyText.size(); ++i) {
    keys.push_back(keyText[i].data());
    values.push_back(valueText[i].data());
  }
  int n = static_cast<int>(keys.size());
  sortTags(keys.data(), values.data(), n);
  std::string json = qxTagPairsToJson(keys.data(), values.data(), n);
  return json.empty() ? nullptr : strdup(json.c_str());
}

// ---- Registration lines ----

static const char* orEmpty(const char* text) { return text ? text : ""; }

// Completes a line formatted into a buffer of QX_REQ_MESSAGE_SIZE bytes: a line
// that did not fit keeps its first characters and still ends with its line feed.
static int32_t finishRequestLine(char* buf, int full) {
  if (full < 0) {
    buf[0] = 0;
    return 0;
  }
  if (full >= QX_REQ_MESSAGE_SIZE) {
    buf[QX_REQ_MESSAGE_SIZE - 2] = '\n';
    buf[QX_REQ_MESSAGE_SIZE - 1] = 0;
    return QX_REQ_MESSAGE_SIZE - 1;
  }
  return full;
}

bool qxFieldNamesKey(std::string_view field, std::string_view key) {
  return field.size() >= key.size() && strncasecmp(field.data(), key.data(), key.size()) == 0;
}

std::string qxMaskCredentials(std::string_view line) {
  static constexpr std::string_view kSecretKeys[] = {QX_SAAS_TOKEN_KEY, "projectKey"};
  constexpr std::string_view kMask = "****";
  std::string out(line);
  for (size_t pos = 0; pos < out.size(); ++pos) {
    if (pos > 0 && out[pos - 1] != ';' && out[pos - 1] != ':' && out[pos - 1] != '\n') continue;
    const std::string_view field = std::string_view(out).substr(pos);
    bool secret = false;
    for (std::string_view key : kSecretKeys) secret = secret || qxFieldNamesKey(field, key);
    if (!secret) continue;
    // The value runs from the field's first "=" to the end of the field; a ":" inside it stays masked.
    const size_t end = std::min(out.find_first_of(";\n", pos), out.size());
    const size_t eq = out.find('=', pos);
    if (eq >= end) continue;
    out.replace(eq + 1, end - eq - 1, kMask);
    pos = eq + kMask.size();
  }
  return out;
}

static int formatSaasControlLine(QXProxyInstance_t* app, char* buf) {
  const QXBCISetting_t& bci = app->QXBCISetting;
  const Server_t& srv = app->server;
  return std::snprintf(
      buf, QX_REQ_MESSAGE_SIZE,
      "trv_saas_auth_agent_msg_req:appName=%s;agentVersion=4.3.0;agentStartTime=%lld;qxHome=%s;pid=%lld;"
      "isAgentLess=N;jvmType=%s;javaVersion=1.0;javaHome=/apps/java;machineType=%s;requestType=%d;"
      "lastConnectionTimeStamp=%lld;connDuration=%lld;connDestination=%s;projectKey=%s;protoVer=1;agentType=%s;"
      "supportedProtocols=%s;agentIp=%s;tags=%s;attributes=%s;agentHostName=%s; \n",
      orEmpty(bci.appName), my_gettimeofday(), orEmpty(getQXHome()), static_cast<long long>(getPID()),
      orEmpty(bci.agentType), bci.machineType, srv.requestType, srv.lastConnectionTime.load(), srv.connDuration,
      srv.connDestination, orEmpty(bci.projectKey), orEmpty(bci.agentType),
      orEmpty(app->QXSys.supportedProtocolsString), orEmpty(bci.saasHost), bci.json_tag ? bci.json_tag : "{}",
      bci.tierAttr ? bci.tierAttr : "{}", orEmpty(app->agentName));
}

static int formatControlLine(QXProxyInstance_t* app, char* buf, const char* defaultTags) {
  const QXBCISetting_t& bci = app->QXBCISetting;
  const Server_t& srv = app->server;
  return std::snprintf(
      buf, QX_REQ_MESSAGE_SIZE,
      "qx_ctrl_msg_req:appName=%s;qxAppServerHost=%s;tierName=%s;bciVersion=%s;bciStartTime=%lld;qxHome=%s;"
      "pid=%lld;BCITimeStamp=%lld;agentType=%s;serverIp=%s;hostName=%s;isAgentLess=N;jvmType=%s;"
      "javaVersion=1.0;javaHome=/apps/java;machineType=%s;requestType=%d;lastConnectionTimeStamp=%lld;"
      "connDuration=%lld;connDestination=%s;agentName=%s;supportedProtocols=%s;authtoken=%s;tags=%s;"
      "attributes=%s;protoVer=%d; \n",
      orEmpty(bci.appName), orEmpty(bci.appServerName), orEmpty(bci.tierName), orEmpty(getQxBuild()),
      getBCIStartUpTime(), orEmpty(getQXHome()), static_cast<long long>(getPID()), my_gettimeofday(),
      orEmpty(bci.agentType), bci.serverIp, orEmpty(bci.appServerName), orEmpty(bci.agentType), bci.machineType,
      srv.requestType, srv.lastConnectionTime.load(), srv.connDuration, srv.connDestination, orEmpty(app->agentName),
      orEmpty(app->QXSys.supportedProtocolsString), orEmpty(bci.authToken), bci.json_tag ? bci.json_tag : defaultTags,
      bci.tierAttr ? bci.tierAttr : defaultTags, app->lws_active ? 1 : 0);
}

static bool talksToSaasEndpoint(const QXProxyInstance_t* app) {
  return app->QXBCISetting.saasMode && app->qxc_server_arr && app->server_arr_size > 0 &&
         app->qxc_server_arr[0].saasServer == 1;
}

std::mutex& qxConnectionIdentityLock() {
  static std::mutex lock;
  return lock;
}

void setControlConnectionReqMessage() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBCISetting_t& bci = app->QXBCISetting;
  getMachineType();
  char* buf = bci.controlConnectionReqMessage;
  int full;
  bool proxyClient = qxWorksThroughProxy(app);
  if (!proxyClient && talksToSaasEndpoint(app)) {
    full = formatSaasControlLine(app, buf);
  } else {
    setAuthtoken(bci.authToken);
    full = formatControlLine(app, buf, proxyClient ? "" : "{}");
  }
  bci.controlConnectionReqMessage_len = finishRequestLine(buf, full);
  QX_CTRL_LOG(0, "Info", "Control connection request message: %s", qxMaskCredentials(buf).c_str());
}

static int activeTransportPort(const QXProxyInstance_t* app) {
  switch (app->ActiveAgentProtocolIndex) {
    case QX_PROTOCOL_TCP: return app->QXBCISetting.qxcPort;
    case QX_PROTOCOL_WS: return app->QXBCISetting.qxc_WS_Port;
    case QX_PROTOCOL_WSS: return app->QXBCISetting.qxc_WSS_Port;
    default: return 0;
  }
}

// The data, auto-sensor and proxy discovery lines differ only in their prefix and what follows the agent name.
static int32_t buildDataLine(QXProxyInstance_t* app, char* buf, const char* prefix, std::string_view tail = "") {
  std::lock_guard<std::mutex> hold(qxConnectionIdentityLock());
  const QXBCISetting_t& bci = app->QXBCISetting;
  int full = std::snprintf(buf, QX_REQ_MESSAGE_SIZE,
                           "%sappName=%s;appID=%d;qxAppServerID=%d;qxAppServerHost=%s;tierName=%s;tierID=%d;"
                           "QXCollectorIP=%s;QXCollectorPort=%d;testIdx=%d;pid=%lld;agentName=%s%.*s\n",
                           prefix, orEmpty(bci.appName), bci.appID, bci.serverID, orEmpty(bci.appServerName),
                           orEmpty(bci.tierName), bci.tierID, orEmpty(bci.qxcHost), activeTransportPort(app),
                           app->server.TestRunIDValue.load(), static_cast<long long>(getPID()),
                           orEmpty(app->agentName), static_cast<int>(tail.size()), tail.data());
  return finishRequestLine(buf, full);
}

int32_t qxFormatProxyDiscoveryLine(char* buf, const char* connId) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buf) return 0;
  const std::string tail = std::string(";action=discover_loaded_classes;Id=") + orEmpty(connId);
  return buildDataLine(app, buf, "agent_post_data_req:", tail);
}

void setControlDataReqMessage() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->QXBCISetting.controlDataReqMessage_len =
      buildDataLine(app, app->QXBCISetting.controlDataReqMessage, "qx_data_msg_req:");
}

void setControlAutoSensorReqMessage() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->QXBCISetting.controlAutoSensorReqMessage_len =
      buildDataLine(app, app->QXBCISetting.controlAutoSensorReqMessage, "auto_sensor_thread_hotspot_data_req:");
}

bool qxAgentTypeIs(const QXProxyInstance_t* app, const char* type) {
  const char* own = app ? app->QXBCISetting.agentType : nullptr;
  return own && strcasecmp(own, type) == 0;
}
