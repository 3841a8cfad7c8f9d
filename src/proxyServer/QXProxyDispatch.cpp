#include "proxyServer/QXProxyDispatch.h"

#include <apr_network_io.h>
#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NIODataDispatcher.h"
#include "QXPrivateFile.h"
#include "QXAutoSensorUsingStackTrace.h"
#include "QXMetaDataResend.h"
#include "proxyServer/QXProxyRegister.h"
#include "proxyServer/QXProxyRegistry.h"
#include "proxyServer/QXProxySocketManager.h"
#include "lws_handler.h"
#include "qx_agent.h"
#include "qxlb_mt_log.h"

namespace {

constexpr size_t kMaxCachedFile = 8u << 20;  // a cached file larger than this is refused
constexpr size_t kMaxDiscoveryPending = 1u << 20;
constexpr int kDiscoveryConnectMs = 5000;

bool begins(std::string_view line, std::string_view key) { return line.substr(0, key.size()) == key; }

// Writes an agent's line into the proxy's own trace log.
void agentLog(std::string_view line) {
  QX_LOG("AGENT-LOG", "Info", "\n<agentLogs>\n%.*s\n</agentLogs>", static_cast<int>(line.size()), line.data());
}

// ---- Cached files ----

bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' ||
          ch == '-'))
      return false;
  return true;
}

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

// Opens the instance's cached file `name` and reports its size and
// modification time; -1 when it is missing, not a plain file or too large.
// Every step refuses links.
int openCachedFile(const char* agentName, std::string_view name, size_t& size, long long& lmdMicros) {
  std::string_view agent(agentName);
  if (!QXProxy.qxHomePath || agent.empty() || agent == "." || agent == ".." || agent.find('/') != std::string_view::npos ||
      !plainName(name))
    return -1;
  // Both folders must be the proxy user's own and writable by no one else: a file another user
  // could put there is not served as the collector's.
  bool refused = false;
  QXDirHandle cache = qxOpenOwnedSubdir(qxOpenDir(QXProxy.qxHomePath), ".cache", false, &refused);
  QXDirHandle folder;
  if (cache.valid()) folder = qxOpenOwnedSubdir(cache, agentName, false, &refused);
  if (refused)
    QX_LOG("CONTROL_THREAD", "Error",
           "Cache folder '%s/.cache%s%s' is refused: it is a link, another user's, or writable by others",
           QXProxy.qxHomePath, cache.valid() ? "/" : "", cache.valid() ? agentName : "");
  if (!folder.valid()) return -1;
  std::string file(name);
  FdGuard f{openat(folder.fd(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st{};
  if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxCachedFile)
    return -1;
  size = static_cast<size_t>(st.st_size);
  lmdMicros = static_cast<long long>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
  int fd = f.fd;
  f.fd = -1;
  return fd;
}

// Appends at most `size` bytes of `fd` to `out`; the count appended.
size_t appendFile(int fd, size_t size, std::string& out) {
  size_t at = out.size();
  out.resize(at + size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, out.data() + at + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(at + got);
  return got;
}

ProxyConnPtr controlOf(int appIndex, int processIndex) {
  QXProxyApp_t* app = qxProxyApp(appIndex);
  if (!app) return nullptr;
  std::lock_guard<std::mutex> g(app->lock);
  if (processIndex < 0 || processIndex >= app->processCount) return nullptr;
  return app->processInfo[processIndex].ctrl;
}

void statAndSendFileContent(const ProxyConn& from, std::string_view name, bool profile) {
  QXProxyApp_t* app = qxProxyApp(from.appIndex);
  ProxyConnPtr ctrl = controlOf(from.appIndex, from.processIndex);
  if (!app || !ctrl || ctrl->broken.load()) return;
  const std::string_view asked = name;  // a refusal names the file only as the peer asked for it
  long long owner;
  {
    std::lock_guard<std::mutex> g(app->lock);
    owner = app->ownerUid;
  }
  // The cache holds what the collector sent for the instance's user: no one else reads it.
  const bool ownersPeer = from.peerUid == owner && ctrl->peerUid == owner;
  if (!ownersPeer)
    QX_LOG("CONTROL_THREAD", "Error", "File '%.*s' refused to '%s:%d': peer uid %lld is not the user of the application",
           static_cast<int>(asked.size()), asked.data(), from.peer, from.peerPort, from.peerUid);
  if (profile) {
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
  }
  char path[2048];
  std::snprintf(path, sizeof path, "%s/.cache/%s/%.*s", QXProxy.qxHomePath ? QXProxy.qxHomePath : "", app->agentName,
                static_cast<int>(name.size()), name.data());
  size_t size = 0;
  long long lmd = 0;
  FdGuard file{ownersPeer ? openCachedFile(app->agentName, name, size, lmd) : -1};
  bool found = file.fd >= 0;
  // A peer whose queue cannot take the file is not read for.
  if (found && qxProxyConnQueued(*ctrl) + size > qxProxyConnLimits.maxQueued) {
    ctrl->broken = true;
    qxProxyWakePoll();
    return;
  }
  char header[2048];
  int n = 0;
  if (!found && profile)
    n = std::snprintf(header, sizeof header, "qx_control_rep:action=FailedInstrumentationProfile - %.*s\n",
                      static_cast<int>(asked.size()), asked.data());
  else if (!found)
    n = std::snprintf(header, sizeof header, "qx_control_rep:action=Failed%.*s - %.*s\n", static_cast<int>(name.size()),
                      name.data(), static_cast<int>(asked.size()), asked.data());
  else if (profile)
    n = std::snprintf(header, sizeof header, "qx_control_rep:action=instrumentation_profile;instrProfile=%.*s;size=%zu;lmd=%lld;\n",
                      static_cast<int>(name.size()), name.data(), size, lmd);
  else
    n = std::snprintf(header, sizeof header, "qx_control_rep:action=file;keyword=%.*s%%3Bsize%%3D%zu%%3Blmd%%3D%lld;\n",
                      static_cast<int>(name.size()), name.data(), size, lmd);
  const size_t headerLen = static_cast<size_t>(n < 0 ? 0 : n >= static_cast<int>(sizeof header) ? sizeof header - 1 : n);
  bool sent = false;
  if (found && size > 0 && qxProxyConnTakesFile(*ctrl)) {
    // A file goes to a socket peer from the file itself: no byte of it is read into memory here.
    const int fd = file.fd;
    file.fd = -1;
    sent = qxProxyConnSendFile(*ctrl, std::string_view(header, headerLen), fd, size);
  } else {
    // One buffer kept by the thread, copied into the peer's queue: a fresh buffer for each file
    // costs the first touch of all its pages again, on the poll thread, for every file.
    static thread_local std::string reply;
    reply.assign(header, headerLen);
    // The size in the header is what follows it: a file cut short while it is read is not sent.
    if (found && appendFile(file.fd, size, reply) != size) {
      QX_LOG("CONTROL_THREAD", "Error", "Cached file %s changed while it was read: not sent", path);
      return;
    }
    sent = qxProxyConnSend(*ctrl, std::string_view(reply));
  }
  if (!sent) {
    QX_LOG("CONTROL_THREAD", "Error", "Send Failed, Control Connection Closed. Unable to send file - %s, connection fd = %d",
           path, ctrl->fd);
    return;
  }
  if (found) QX_CTRL_LOG(0, "Info", "Sent file - %s and filesize is [%zu]", path, size);
}

// The text after `key` in `line` up to the next ';' (or the end), at most `max` characters.
std::string_view valueAfter(std::string_view line, std::string_view key, bool toSemicolon, size_t max) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view v = line.substr(at + key.size());
  if (toSemicolon) v = v.substr(0, v.find(';'));
  return v.substr(0, max);
}

// ---- Auto-sensor relay ----

std::vector<int> gAutoSensorToFlush;  // instances with reports queued since the last flush (poll thread)

// Queued now; handed to the instance's auto-sensor thread by qxProxyFlushAutoSensor once the lines
// of this wait are handled.
void relayToAutoSensor(int appIndex, std::string_view text) {
  QXProxyInstance_t* rec = qxProxyInstanceRecord(appIndex);
  if (!rec) return;
  std::string line(text);
  line += "\n";
  QXProxyInstance_t* previous = tlqxApplication;
  tlqxApplication = rec;
  dumpAndSendDataToQXC(line.data(), static_cast<int>(line.size()), 0);
  tlqxApplication = previous;
  if (std::find(gAutoSensorToFlush.begin(), gAutoSensorToFlush.end(), appIndex) == gAutoSensorToFlush.end())
    gAutoSensorToFlush.push_back(appIndex);
}

// ---- Discovery relay ----

bool discoveryRunning(QXProxyApp_t& app) { return app.disState.load() != 0; }

// Queues bytes for the instance's discovery connection to the collector.
void queueDiscovery(QXProxyApp_t& app, std::string_view bytes) {
  std::lock_guard<std::mutex> g(app.disLock);
  if (app.disPending.size() + bytes.size() > kMaxDiscoveryPending) {
    QX_LOG("CONTROL_THREAD", "Error", "Discovery relay of '%s' is behind: %zu bytes dropped", app.appName, bytes.size());
    return;
  }
  app.disPending.append(bytes);
  app.disWake.notify_all();
}

void closeDiscoveryLocked(QXProxyApp_t& app) {
  if (app.disSkt) apr_socket_close(app.disSkt);
  if (app.disPool) apr_pool_destroy(app.disPool);
  app.disSkt = nullptr;
  app.disPool = nullptr;
  app.disPending.clear();
  app.disEnding = false;
  app.disState = 0;
}

// Connects off the poll thread, bounded; the poll loop sends what is queued once it is open.
void connectDiscovery(QXProxyApp_t* app, std::string host, int port) {
  apr_pool_t* pool = nullptr;
  apr_socket_t* s = nullptr;
  apr_sockaddr_t* sa = nullptr;
  bool ok = apr_pool_create(&pool, nullptr) == APR_SUCCESS &&
            apr_sockaddr_info_get(&sa, host.c_str(), APR_INET, static_cast<apr_port_t>(port), 0, pool) == APR_SUCCESS &&
            apr_socket_create(&s, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool) == APR_SUCCESS &&
            apr_socket_timeout_set(s, apr_time_from_msec(kDiscoveryConnectMs)) == APR_SUCCESS &&
            apr_socket_connect(s, sa) == APR_SUCCESS;
  std::lock_guard<std::mutex> g(app->disLock);
  if (!ok || app->disState.load() != 1) {
    if (pool) apr_pool_destroy(pool);
    if (!ok) {
      QX_LOG("CONTROL_THREAD", "Error", "Discovery socket was not created connextion error");
      closeDiscoveryLocked(*app);
    }
    return;
  }
  apr_socket_timeout_set(s, 0);
  app->disPool = pool;
  app->disSkt = s;
  app->disState = 2;
  QX_CTRL_LOG(0, "Info", "Discovery socket was created successfully");
  qxProxyWakePoll();
}

// Sends the queued bytes as websocket messages of at most one payload each; false when one fails.
// Runs with the instance current: its websocket state carries the connection.
bool sendOverWebsocket(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t piece = std::min<size_t>(bytes.size(), QX_LWS_PAYLOAD_SIZE);
    if (send_discovery_data_via_lws_socket(bytes.data(), static_cast<int>(piece)) != 0) return false;
    bytes.remove_prefix(piece);
  }
  return true;
}

// The relay to a collector reached over websocket: the instance's websocket discovery connection,
// made and served on this thread (the library's websocket calls wait), never on the poll thread.
void relayDiscoveryOverWebsocket(QXProxyApp_t* app, QXProxyInstance_t* rec, std::string host, int port) {
  tlqxApplication = rec;
  create_lws_discovery_connection(host.c_str(), port);
  QXLwsState_t* lws = qxLwsStateOf(rec);
  const bool ok = lws && lws->temp_lws_handler.wsi;
  {
    std::lock_guard<std::mutex> g(app->disLock);
    if (!ok || app->disState.load() != 1) {
      if (!ok) QX_LOG("CONTROL_THREAD", "Error", "Discovery socket was not created connextion error");
      if (ok) clean_discovery_conn();
      closeDiscoveryLocked(*app);
      return;
    }
    app->disState = 3;
    QX_CTRL_LOG(0, "Info", "Discovery socket was created successfully");
  }
  bool sent = true;
  std::unique_lock<std::mutex> l(app->disLock);
  while (sent && app->disState.load() == 3) {
    if (app->disPending.empty()) {
      if (app->disEnding) break;
      app->disWake.wait_for(l, std::chrono::milliseconds(200));
      continue;
    }
    std::string bytes;
    bytes.swap(app->disPending);
    l.unlock();
    sent = sendOverWebsocket(bytes);
    l.lock();
  }
  if (!sent) QX_LOG("CONTROL_THREAD", "Error", "Discovery relay of '%s' ended: the collector took no more", app->appName);
  l.unlock();
  clean_discovery_conn();
  l.lock();
  if (app->disState.load() == 3) closeDiscoveryLocked(*app);  // the proxy's stop may have closed it
}

void startDiscovery(const ProxyConn& conn, const std::string& action) {
  QXProxyApp_t* app = qxProxyApp(conn.appIndex);
  if (!app) return;
  char line[2048];
  std::snprintf(line, sizeof line, "agent_post_data_req:action=%s;Tier=%s;Server=%s;Instance=%s;\n", action.c_str(),
                app->tierName, app->appServerName, app->appName);
  int expected = 0;
  if (app->disState.compare_exchange_strong(expected, 1)) {
    std::string host;
    int port = 0;
    bool websocket = false;
    {
      std::lock_guard<std::mutex> g(app->lock);
      host = app->qxcHost;
      port = app->qxcPort;
      websocket = app->collectorWebsocket;
    }
    QXProxyInstance_t* rec = qxProxyInstanceRecord(conn.appIndex);
    if (host.empty() || port <= 0 || (websocket && !rec)) {
      QX_LOG("CONTROL_THREAD", "Error", "Discovery socket was not created connextion error");
      app->disState = 0;
      return;
    }
    if (websocket)
      std::thread(relayDiscoveryOverWebsocket, app, rec, host, port).detach();
    else
      std::thread(connectDiscovery, app, host, port).detach();
  }
  queueDiscovery(*app, line);
}

void relayDiscoveryLine(QXProxyApp_t& app, std::string_view line) {
  std::string bytes(line);
  bytes += "\n";
  queueDiscovery(app, bytes);
  if (line.find("totalTimeTaken=") != std::string_view::npos) {
    QX_CTRL_LOG(0, "Info", "Sending the method and class counters.");
    std::lock_guard<std::mutex> g(app.disLock);
    app.disEnding = true;
    app.disWake.notify_all();
  }
}

// ---- Line tables ----

bool registerLine(const ProxyConnPtr& conn, char* line) {
  struct Reg {
    std::string_view key;
    ProxyConnKind kind;
  };
  static constexpr Reg kRegs[] = {
      {"qx_ctrl_msg_req:", ProxyConnKind::Control},
      {"qx_data_msg_req:", ProxyConnKind::Data},
      {"auto_sensor_thread_hotspot_data_req:", ProxyConnKind::AutoSensor},
      {"agent_post_data_req:", ProxyConnKind::Discovery},
  };
  std::string_view l(line);
  for (const Reg& r : kRegs) {
    if (!begins(l, r.key)) continue;
    std::string action;
    if (r.kind == ProxyConnKind::Discovery) {
      size_t at = l.find("discover_loaded_classes");
      if (at != std::string_view::npos) action = std::string(l.substr(at, 1023));
    }
    if (!parseProxyMsgReq(conn, line + r.key.size(), r.kind) || !qxProxyPollAdd(conn)) return false;
    if (r.kind == ProxyConnKind::Discovery) startDiscovery(*conn, action);
    return true;
  }
  QX_LOG("CONTROL_THREAD", "Error", "First line from '%s:%d' registers nothing. Closing the connection.", conn->peer,
         conn->peerPort);
  return false;
}

// An agent asks for the ids of methods: the instance's method table answers on the agent's connection.
void answerMetaRequest(const ProxyConnPtr& conn, char* line) {
  QXProxyInstance_t* rec = qxProxyInstanceRecord(conn->appIndex);
  if (!rec) return;
  QXProxyInstance_t* previous = tlqxApplication;
  tlqxApplication = rec;
  processAgentMessage(
      line,
      [](void* ctx, const char* text, int len) {
        ProxyConn& c = *static_cast<ProxyConn*>(ctx);
        if (qxProxyConnSend(c, std::string_view(text, static_cast<size_t>(len)))) return true;
        QX_LOG("CONTROL_THREAD", "Error", "%s",
               c.websocket ? "Error while sending metadata" : "Getting error while send metadata");
        return false;
      },
      conn.get());
  tlqxApplication = previous;
}

}  // namespace

bool processReceivedMsg(const ProxyConnPtr& conn, char* line) {
  if (!conn || !line) return false;
  if (conn->appIndex < 0) return registerLine(conn, line);
  std::string_view l(line);
  QXProxyApp_t* app = qxProxyApp(conn->appIndex);
  if (!app) return false;
  if (begins(l, "qx_ctrl_msg_rep:result")) {
    QX_CTRL_LOG(0, "Info", "'%s' received, '%s:%d'", line, conn->peer, conn->peerPort);
  } else if (begins(l, "qx_control_req:action=send_file;keyword=")) {
    statAndSendFileContent(*conn, valueAfter(l, "keyword=", true, 511), false);
  } else if (begins(l, "qx_control_req:action=send_instrumentation_profile;")) {
    if (l.find("instrProfile=") != std::string_view::npos)
      statAndSendFileContent(*conn, valueAfter(l, "instrProfile=", false, 1023), true);
  } else if (begins(l, "qx_meta_data_req:action=send_meta_data;")) {
    answerMetaRequest(conn, line);
  } else if (begins(l, "qxc_rep:action=discover_loaded_classes;Id=1;result=Success;")) {
    agentLog(l);
  } else if (discoveryRunning(*app)) {
    relayDiscoveryLine(*app, l);
  } else if (begins(l, "auto_sensor_GCDump:")) {
    relayToAutoSensor(conn->appIndex, l.substr(19));
  } else if (begins(l, "auto_sensor_GoRoutineDump:")) {
    relayToAutoSensor(conn->appIndex, l.substr(26));
  } else {
    agentLog(l);
  }
  return true;
}

bool qxProxyRequestMustWait(const ProxyConn& conn, std::string_view line) {
  if (conn.appIndex < 0 || conn.websocket) return false;
  if (!begins(line, "qx_control_req:action=send_file;keyword=") &&
      !begins(line, "qx_control_req:action=send_instrumentation_profile;"))
    return false;
  ProxyConnPtr ctrl = controlOf(conn.appIndex, conn.processIndex);
  return ctrl && !ctrl->websocket && !ctrl->broken.load() && qxProxyConnHasOutput(*ctrl);
}

void qxProxyDiscoveryEnded(const ProxyConn& conn, std::string_view tail) {
  QXProxyApp_t* app = qxProxyApp(conn.appIndex);
  if (!app || !discoveryRunning(*app)) return;
  if (!tail.empty()) relayDiscoveryLine(*app, tail);
  std::lock_guard<std::mutex> g(app->disLock);
  app->disEnding = true;
  app->disWake.notify_all();
}

// The instance's auto-sensor thread sends: a collector that stops reading one instance's
// connection never holds up the poll thread.
void qxProxyFlushAutoSensor() {
  for (int appIndex : gAutoSensorToFlush)
    if (QXProxyInstance_t* rec = qxProxyInstanceRecord(appIndex)) qxWakeAutoSensor(rec);
  gAutoSensorToFlush.clear();
}

void qxProxyServiceDiscovery() {
  for (int i = 0; i < qxProxyAppCount(); ++i) {
    QXProxyApp_t* app = qxProxyApp(i);
    if (!app || app->disState.load() != 2) continue;  // a websocket relay serves itself
    std::lock_guard<std::mutex> g(app->disLock);
    while (!app->disPending.empty() && app->disSkt) {
      apr_size_t len = app->disPending.size();
      apr_status_t rv = apr_socket_send(app->disSkt, app->disPending.data(), &len);
      app->disPending.erase(0, len);
      if (rv == APR_SUCCESS) continue;
      if (!APR_STATUS_IS_EAGAIN(rv)) closeDiscoveryLocked(*app);
      break;
    }
    if (app->disEnding && app->disPending.empty()) closeDiscoveryLocked(*app);
  }
}

void qxProxyCloseDiscoveries() {
  for (int i = 0; i < qxProxyAppCount(); ++i)
    if (QXProxyApp_t* app = qxProxyApp(i)) {
      std::lock_guard<std::mutex> g(app->disLock);
      closeDiscoveryLocked(*app);
    }
}
