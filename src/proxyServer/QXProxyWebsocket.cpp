#include "proxyServer/QXProxyWebsocket.h"

#include <libwebsockets.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

void opened(lws* wsi) {
  char peer[64] = "";
  lws_get_peer_simple(wsi, peer, sizeof peer);
  ProxyConnPtr c = qxProxyConnMakeWebsocket(peer, 0);
  c->wsi = wsi;
  gWs.conns.emplace(wsi, c);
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

// Clients of the raw sub-protocols are accepted; what they send is logged and ignored.
int callbackProxyRaw(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
  if (reason == LWS_CALLBACK_RECEIVE)
    QX_LOG("CONTROL_THREAD", "Info", "wsi:%p control callback reason:%d: in:%.*s size:%zu", static_cast<void*>(wsi),
           static_cast<int>(reason), static_cast<int>(len), static_cast<const char*>(in), len);
  if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) requestWrites();
  return 0;
}

constexpr size_t kReceiveBuffer = 102400;

const lws_protocols kProtocols[] = {
    {"http", lws_callback_http_dummy, 0, 0, 0, nullptr, 0},
    {"QX_tcp", callbackProxyRaw, 0, 0, 0, nullptr, 0},
    {"QX_ws", callbackProxyWs, 0, kReceiveBuffer, 0, nullptr, 0},
    {"raw_control", callbackProxyRaw, 0, 0, 0, nullptr, 0},
    {"ws_control", callbackProxyWs, 0, kReceiveBuffer, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

void onTick(lws_sorted_usec_list_t* sul) {
  if (gWs.context) lws_sul_schedule(gWs.context, 0, sul, onTick, kServiceTickUs);
}

}  // namespace

bool qxProxyWebsocketCreate(const char* host, uint32_t* port, char* err, size_t errLen) {
  lws_set_log_level(LLL_ERR, nullptr);
  lws_context_creation_info info{};
  info.port = static_cast<int>(*port & 0xFFFF);
  info.iface = host;
  info.protocols = kProtocols;
  info.gid = -1;
  info.uid = -1;
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  info.fd_limit_per_thread = 4096;
  lws_context* ctx = lws_create_context(&info);
  if (!ctx) {
    std::snprintf(err, errLen, "the websocket server cannot be created on '%s:%u'", host ? host : "", *port);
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
  lws_context_destroy(ctx);
  gWs.conns.clear();
}
