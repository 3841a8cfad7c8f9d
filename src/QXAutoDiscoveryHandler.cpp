#include "QXAutoDiscoveryHandler.h"

#include <apr_network_io.h>
#include <apr_pools.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QXBCISettings.h"
#include "QXInstance.h"
#include "Server.h"
#include "lws_handler.h"
#include "qxcore.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"

namespace {

std::atomic<ad_callback> ad_callback_func{nullptr};
std::atomic<ad_callback_php> ad_callback_func_php{nullptr};

constexpr size_t kMaxRequest = 1023;
constexpr size_t kMaxId = 255;
constexpr size_t kMaxLine = 2047;
constexpr int kMaxPatterns = 1024;
constexpr int kSendTimeoutMs = 5000;

// One running discovery: the request copy owns the pattern texts.
struct QXAutoDiscoveryHandler_t {
  std::string request;
  std::string connId;
  std::vector<char*> methodFiltersPatternList;
  std::vector<char*> classFiltersPatternList;
  apr_pool_t* pool = nullptr;
  apr_socket_t* temp_connection = nullptr;
  bool ws = false;
  bool open = false;             // results are written while the connection is open
  bool callbacksReturned = false;
  bool finalSeen = false;
};

}  // namespace

struct QXDiscoveryState_t {
  std::mutex lock;  // the record, its connection and every send on it
  std::unique_ptr<QXAutoDiscoveryHandler_t> current;
  std::thread thread;
};

namespace {

QXDiscoveryState_t& stateOf(QXProxyInstance_t* app) {
  QXDiscoveryState_t* st = app->discoveryState.load(std::memory_order_acquire);
  if (st) return *st;
  auto* made = new QXDiscoveryState_t();
  if (app->discoveryState.compare_exchange_strong(st, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *st;
}

// The id of the first token "ID=" in any letter case; false without one.
bool idOf(const std::string& request, std::string* id) {
  size_t pos = 0;
  while (pos <= request.size()) {
    size_t end = request.find(';', pos);
    if (end == std::string::npos) end = request.size();
    const std::string_view token(request.data() + pos, end - pos);
    if (token.size() >= 3 && strncasecmp(token.data(), "ID=", 3) == 0) {
      *id = std::string(token.substr(3, kMaxId));
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// "classFilters=a,b": the patterns; "NA" and "*" as the whole value mean no filter.
void splitPatterns(char* list, std::vector<char*>* out) {
  if (std::strcmp(list, "NA") == 0 || std::strcmp(list, "*") == 0) return;
  char* save = nullptr;
  for (char* p = strtok_r(list, ",", &save); p && out->size() < static_cast<size_t>(kMaxPatterns);
       p = strtok_r(nullptr, ",", &save))
    out->push_back(p);
}

void parseFilters(QXAutoDiscoveryHandler_t& d) {
  char* save = nullptr;
  for (char* t = strtok_r(d.request.data(), ";", &save); t; t = strtok_r(nullptr, ";", &save)) {
    if (char* c = std::strstr(t, "classFilters="))
      splitPatterns(c + 13, &d.classFiltersPatternList);
    else if (char* m = std::strstr(t, "methodFilters="))
      splitPatterns(m + 14, &d.methodFiltersPatternList);
  }
}

// Caller holds the state's lock.
void sendLocked(QXAutoDiscoveryHandler_t& d, const char* bytes, size_t len) {
  if (!d.open || len == 0) return;
  char error_buf[1024] = "";
  const int rc = d.ws ? send_discovery_data_via_lws_socket(bytes, static_cast<int>(len))
                      : qxlb_send_n_bytes(d.temp_connection, bytes, static_cast<int>(len), error_buf, sizeof error_buf);
  if (rc < 0 || (d.ws && rc != 0)) QX_LOG("CONTROL_THREAD", "Error", "Discovery send failed: %s", error_buf);
}

// Caller holds the state's lock.
void closeLocked(QXDiscoveryState_t& st) {
  QXAutoDiscoveryHandler_t* d = st.current.get();
  if (!d) return;
  if (d->temp_connection) apr_socket_close(d->temp_connection);
  if (d->ws) clean_discovery_conn();
  if (d->pool) apr_pool_destroy(d->pool);
  st.current.reset();
}

bool openConnection(QXProxyInstance_t* app, QXAutoDiscoveryHandler_t& d) {
  const qxc_servers_t* e = app->active_qxc.load();
  if (!e || !e->qxc_host) return false;
  if (app->lws_active == 1) {
    d.ws = true;
    create_lws_discovery_connection(e->qxc_host, static_cast<int>(e->qxc_port));
    QXLwsState_t* lws = qxLwsStateOf(app);
    return lws && lws->temp_lws_handler.wsi;
  }
  if (apr_pool_create(&d.pool, nullptr) != APR_SUCCESS) return false;
  char error_buf[1024] = "";
  d.temp_connection = qxlb_create_client_con(e->qxc_host, static_cast<int>(e->qxc_port), error_buf, sizeof error_buf, d.pool);
  if (!d.temp_connection) {
    QX_LOG("CONTROL_THREAD", "Error", "Discovery socket was not created: %s", error_buf);
    return false;
  }
  apr_socket_timeout_set(d.temp_connection, apr_time_from_msec(kSendTimeoutMs));
  return true;
}

void discoveryThread(QXProxyInstance_t* app, QXAutoDiscoveryHandler_t* d) {
  tlqxApplication = app;
  QXDiscoveryState_t& st = stateOf(app);
  if (!openConnection(app, *d)) {
    std::lock_guard<std::mutex> guard(st.lock);
    closeLocked(st);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(st.lock);
    d->open = true;
    QX_CTRL_LOG(0, "Info", "Temp socket was created successfully");
    char line[kMaxLine + 1];
    int n = std::snprintf(line, sizeof line, "agent_post_data_req:action=discover_loaded_classes;Id=%s;Tier=%s;Server=%s;Instance=%s;\n",
                          d->connId.c_str(), getTierName(), getAppServerName(), getAppName());
    if (n > 0) sendLocked(*d, line, std::min<size_t>(static_cast<size_t>(n), kMaxLine));
  }
  char** methods = d->methodFiltersPatternList.empty() ? nullptr : d->methodFiltersPatternList.data();
  char** classes = d->classFiltersPatternList.empty() ? nullptr : d->classFiltersPatternList.data();
  const int nm = static_cast<int>(d->methodFiltersPatternList.size());
  const int nc = static_cast<int>(d->classFiltersPatternList.size());
  const char* type = app->QXBCISetting.agentType;
  if (type && strcasecmp(type, "php") == 0)
    if (ad_callback_php php = ad_callback_func_php.load()) {
      php(methods, classes, nm, nc);
      QX_CTRL_LOG(0, "Info", "called dumpdata");
    }
  if (ad_callback general = ad_callback_func.load()) general(methods, classes, nm, nc);
  std::lock_guard<std::mutex> guard(st.lock);
  d->callbacksReturned = true;
  if (d->finalSeen) closeLocked(st);
}

}  // namespace

void startLoadedClassDiscovery(const char* clientMsg) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !clientMsg) return;
  auto d = std::make_unique<QXAutoDiscoveryHandler_t>();
  d->request.assign(clientMsg, strnlen(clientMsg, kMaxRequest));
  if (!idOf(d->request, &d->connId)) return;
  parseFilters(*d);
  QXDiscoveryState_t& st = stateOf(app);
  std::thread previous;
  {
    std::lock_guard<std::mutex> guard(st.lock);
    if (st.current) {
      QX_LOG("CONTROL_THREAD", "Error", "A discovery is running: the request '%s' is refused", clientMsg);
      return;
    }
    previous.swap(st.thread);
  }
  if (previous.joinable()) previous.join();
  char ack[1024];
  std::snprintf(ack, sizeof ack, "qxc_rep:action=discover_loaded_classes;Id=%s;result=Success;\n", d->connId.c_str());
  qxSendControlText(ack);
  std::lock_guard<std::mutex> guard(st.lock);
  QXAutoDiscoveryHandler_t* record = d.get();
  st.current = std::move(d);
  try {
    st.thread = std::thread(discoveryThread, app, record);
  } catch (const std::exception& e) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in creating discover thread... '%s'", e.what());
    st.current.reset();
  }
}

void handleMessageForDiscovery(const char* discoverList) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !discoverList) return;
  QXDiscoveryState_t& st = stateOf(app);
  std::lock_guard<std::mutex> guard(st.lock);
  QXAutoDiscoveryHandler_t* d = st.current.get();
  if (!d || !d->open) {
    QX_LOG("CONTROL_THREAD", "Error", "Discovery result dropped: no discovery connection is open");
    return;
  }
  if (std::strstr(discoverList, "totalTimeTaken=")) {
    char line[kMaxLine + 1];
    int n = std::snprintf(line, sizeof line, "\nagent_post_data_req:%.*s\n", static_cast<int>(kMaxLine - 22), discoverList);
    if (n > 0) sendLocked(*d, line, std::min<size_t>(static_cast<size_t>(n), kMaxLine));
    QX_CTRL_LOG(0, "Info", "Sending the method and class counters");
    d->open = false;
    d->finalSeen = true;
    if (d->callbacksReturned) closeLocked(st);
    return;
  }
  // One write per line: over websocket each line is one message.
  std::string line(discoverList);
  line += '\n';
  sendLocked(*d, line.data(), line.size());
  QX_CTRL_LOG(2, "Info", "Method List: '%s'", discoverList);
}

void qxJoinDiscoveryThread() {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXDiscoveryState_t* st = app ? app->discoveryState.load() : nullptr;
  if (!st) return;
  std::thread t;
  {
    std::lock_guard<std::mutex> guard(st->lock);
    t.swap(st->thread);
  }
  if (t.joinable()) t.join();
}

QX_EXPORT void register_AD_callback(ad_callback callback) { ad_callback_func = callback; }
QX_EXPORT void register_AD_callback_php(ad_callback_php callback) { ad_callback_func_php = callback; }
QX_EXPORT void wraphandleMessageForDiscovery(const char* discover_list) { handleMessageForDiscovery(discover_list); }
