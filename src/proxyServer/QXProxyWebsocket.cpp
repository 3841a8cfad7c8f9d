#include "proxyServer/QXProxyWebsocket.h"

#include <fcntl.h>
#include <libwebsockets.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "QXInstance.h"
#include "QXPrivateFile.h"
#include "lws_handler.h"
#include "proxyServer/QXProxyPeer.h"
#include "qxlb_mt_log.h"

namespace {

constexpr lws_usec_t kServiceTickUs = 200 * LWS_US_PER_MS;

struct WsServer {
  lws_context* context = nullptr;
  lws_sorted_usec_list_t tick{};
  std::unordered_map<lws*, ProxyConnPtr> conns;  // poll thread
};

WsServer gWs;
std::mutex gWakeLock;                 // the context stays while a wake uses it
lws_context* gWakeTarget = nullptr;   // under gWakeLock

ProxyConnPtr connOf(lws* wsi) {
  auto it = gWs.conns.find(wsi);
  return it == gWs.conns.end() ? nullptr : it->second;
}

// Connections with queued messages, or closed on our side, want a writable callback.
void requestWrites() {
  for (auto& [wsi, c] : gWs.conns) {
    bool want;
    {
      std::lock_guard<std::mutex> g(c->outLock);
      want = !c->messages.empty() || !c->wsOpen;
    }
    if (want) lws_callback_on_writable(wsi);
  }
}

// One message per writable callback, as the library asks; -1 closes a connection closed on our side.
int writeNext(lws* wsi, ProxyConn& c) {
  {
    std::lock_guard<std::mutex> g(c.outLock);
    if (!c.wsOpen) return -1;
  }
  std::string message;
  if (!qxProxyConnNextMessage(c, message)) return 0;
  std::vector<unsigned char> buf(LWS_PRE + message.size());
  std::copy(message.begin(), message.end(), buf.begin() + LWS_PRE);
  if (lws_write(wsi, buf.data() + LWS_PRE, message.size(), LWS_WRITE_TEXT) < static_cast<int>(message.size())) {
    QX_LOG("CONTROL_THREAD", "Error", "Websocket send to '%s:%d' failed. Closing the connection.", c.peer, c.peerPort);
    return -1;
  }
  std::lock_guard<std::mutex> g(c.outLock);
  if (!c.messages.empty()) lws_callback_on_writable(wsi);
  return 0;
}

// A handshake is refused before it is answered when it carries an Origin header (agents send
// none; a browser always does, so a web page cannot reach the proxy) or when its peer is not let
// in by the rule of every listener. Non-zero refuses.
int filterHandshake(lws* wsi) {
  char peer[64] = "";
  lws_get_peer_simple(wsi, peer, sizeof peer);
  if (lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) > 0) {
    char origin[256] = "";
    lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN);
    QX_LOG("CONTROL_THREAD", "Error", "Websocket handshake refused from '%s': it carries the Origin '%s' of a web page",
           peer, origin);
    return -1;
  }
  const QXProxyPeer who = qxProxyTcpPeer(lws_get_socket_fd(wsi));
  if (!who.allowed) {
    QX_LOG("CONTROL_THREAD", "Error", "Websocket handshake refused from '%s': %s", peer, who.why);
    return -1;
  }
  return 0;
}

void opened(lws* wsi) {
  char peer[64] = "";
  lws_get_peer_simple(wsi, peer, sizeof peer);
  ProxyConnPtr c = qxProxyConnMakeWebsocket(peer, 0);
  c->wsi = wsi;
  const QXProxyPeer who = qxProxyTcpPeer(lws_get_socket_fd(wsi));
  c->peerUid = who.uid;
  gWs.conns.emplace(wsi, c);
  if (!who.allowed) {
    QX_LOG("CONTROL_THREAD", "Error", "Connection refused from '%s': %s", peer, who.why);
    qxProxyWebsocketClose(*c);
    return;
  }
  if (!qxProxyConnOpened(c)) qxProxyWebsocketClose(*c);
}

void closed(lws* wsi) {
  ProxyConnPtr c = connOf(wsi);
  if (!c) return;
  gWs.conns.erase(wsi);
  c->wsi = nullptr;
  qxProxyConnReceived(c, nullptr, 0);  // the end of its stream
}

int callbackProxyWs(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: return filterHandshake(wsi);
    case LWS_CALLBACK_ESTABLISHED: opened(wsi); break;
    case LWS_CALLBACK_RECEIVE:
      if (ProxyConnPtr c = connOf(wsi)) qxProxyConnReceived(c, static_cast<const char*>(in), len);
      break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
      if (ProxyConnPtr c = connOf(wsi)) return writeNext(wsi, *c);
      break;
    case LWS_CALLBACK_CLOSED: closed(wsi); break;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: requestWrites(); break;
    default: break;
  }
  return 0;
}

// At most this much of what a raw client sends goes into the log line.
constexpr size_t kRawLogBytes = 256;

// Clients of the raw sub-protocols are accepted; what they send is logged (the start of it) and ignored.
int callbackProxyRaw(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
  if (reason == LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION) return filterHandshake(wsi);
  if (reason == LWS_CALLBACK_RECEIVE)
    QX_LOG("CONTROL_THREAD", "Info", "wsi:%p control callback reason:%d: in:%.*s size:%zu", static_cast<void*>(wsi),
           static_cast<int>(reason), static_cast<int>(std::min(len, kRawLogBytes)), static_cast<const char*>(in), len);
  if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) requestWrites();
  return 0;
}

// A handshake that names no sub-protocol comes here: it is held to the same checks.
int callbackProxyHttp(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  if (reason == LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION) return filterHandshake(wsi);
  return lws_callback_http_dummy(wsi, reason, user, in, len);
}

constexpr size_t kReceiveBuffer = 102400;

const lws_protocols kProtocols[] = {
    {"http", callbackProxyHttp, 0, 0, 0, nullptr, 0},
    {"QX_tcp", callbackProxyRaw, 0, 0, 0, nullptr, 0},
    {"QX_ws", callbackProxyWs, 0, kReceiveBuffer, 0, nullptr, 0},
    {"raw_control", callbackProxyRaw, 0, 0, 0, nullptr, 0},
    {"ws_control", callbackProxyWs, 0, kReceiveBuffer, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

void onTick(lws_sorted_usec_list_t* sul) {
  if (gWs.context) lws_sul_schedule(gWs.context, 0, sul, onTick, kServiceTickUs);
}

// ---- Agent-facing TLS ----

constexpr const char* kCertName = "proxy.cert";
constexpr const char* kKeyName = "proxy.key";
constexpr off_t kMaxPemBytes = 1 << 20;

// The server's certificate chain and private key as read from the certificate folder; the key's
// bytes are wiped once the library has taken them.
struct ServerTls {
  std::string cert, key;
  ServerTls() = default;
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
  ~ServerTls() {
    volatile char* p = key.data();
    for (size_t i = 0; i < key.size(); ++i) p[i] = 0;
  }
};

// Reads the regular file `name` under the folder (a link of that name is not followed). With
// `ownerOnly` the file must be ours and closed to group and others.
bool readPem(const QXDirHandle& dir, const char* name, bool ownerOnly, std::string& out, char* err, size_t errLen) {
  const char* folder = QXProxy.proxyCertDir;
  int fd = openat(dir.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::snprintf(err, errLen, "'%s/%s' cannot be opened: %s", folder, name, std::strerror(errno));
    return false;
  }
  QXDirHandle file(fd);  // closes it
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxPemBytes) {
    std::snprintf(err, errLen, "'%s/%s' is not a regular file of at most %lld bytes", folder, name,
                  static_cast<long long>(kMaxPemBytes));
    return false;
  }
  if (ownerOnly && (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
    std::snprintf(err, errLen,
                  "the private key '%s/%s' is refused: it must belong to uid %u and be readable by it alone "
                  "(it belongs to uid %u, mode %03o)",
                  folder, name, static_cast<unsigned>(geteuid()), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 0777));
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (got == 0) std::snprintf(err, errLen, "'%s/%s' cannot be read", folder, name);
  return got > 0;
}

bool readServerTls(ServerTls& tls, char* err, size_t errLen) {
  QXDirHandle dir = qxOpenDir(QXProxy.proxyCertDir);
  if (!dir.valid()) {
    std::snprintf(err, errLen, "the certificate folder '%s' cannot be opened", QXProxy.proxyCertDir);
    return false;
  }
  return readPem(dir, kCertName, false, tls.cert, err, errLen) && readPem(dir, kKeyName, true, tls.key, err, errLen);
}

}  // namespace

bool qxProxyWebsocketTls() { return QXProxy.proxyCertDir && *QXProxy.proxyCertDir; }

bool qxProxyWebsocketCreate(const char* host, uint32_t* port, char* err, size_t errLen) {
  lws_set_log_level(LLL_ERR, nullptr);
  ServerTls tls;
  if (qxProxyWebsocketTls() && !readServerTls(tls, err, errLen)) return false;
  lws_context_creation_info info{};
  info.port = static_cast<int>(*port & 0xFFFF);
  info.iface = host;
  info.protocols = kProtocols;
  info.gid = -1;
  info.uid = -1;
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  info.fd_limit_per_thread = 4096;
  if (qxProxyWebsocketTls()) {
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.server_ssl_cert_mem = tls.cert.data();
    info.server_ssl_cert_mem_len = static_cast<unsigned int>(tls.cert.size());
    info.server_ssl_private_key_mem = tls.key.data();
    info.server_ssl_private_key_mem_len = static_cast<unsigned int>(tls.key.size());
  }
  lws_context* ctx = qxLwsCreateContextBesideClients(info, qxProxyWebsocketTls());
  if (!ctx) {
    std::snprintf(err, errLen, "the websocket server cannot be created on '%s:%u'%s", host ? host : "", *port,
                  qxProxyWebsocketTls() ? " with the certificate and key of the certificate folder" : "");
    return false;
  }
  lws_vhost* vhost = lws_get_vhost_by_name(ctx, "default");
  if (vhost) *port = static_cast<uint32_t>(lws_get_vhost_listen_port(vhost));
  gWs.context = ctx;
  {
    std::lock_guard<std::mutex> g(gWakeLock);
    gWakeTarget = ctx;
  }
  lws_sul_schedule(ctx, 0, &gWs.tick, onTick, kServiceTickUs);
  return true;
}

bool qxProxyWebsocketRunning() { return gWs.context != nullptr; }

void qxProxyWebsocketService() {
  if (gWs.context) lws_service(gWs.context, 0);
}

void qxProxyWebsocketWake() {
  // The one call the library allows from other threads.
  std::lock_guard<std::mutex> g(gWakeLock);
  if (gWakeTarget) lws_cancel_service(gWakeTarget);
}

void qxProxyWebsocketClose(ProxyConn& conn) {
  {
    std::lock_guard<std::mutex> g(conn.outLock);
    conn.wsOpen = false;
  }
  if (conn.wsi) lws_callback_on_writable(static_cast<lws*>(conn.wsi));
}

void qxProxyWebsocketStop() {
  lws_context* ctx = gWs.context;
  if (!ctx) return;
  {
    std::lock_guard<std::mutex> g(gWakeLock);
    gWakeTarget = nullptr;
  }
  gWs.context = nullptr;
  lws_sul_cancel(&gWs.tick);
  qxLwsDestroyContext(ctx);
  gWs.conns.clear();
}
