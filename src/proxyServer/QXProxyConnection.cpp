#include "proxyServer/QXProxyConnection.h"

#include <apr_portable.h>

#include "qxlb_sock.h"

QXProxyConnLimits qxProxyConnLimits{131072, 4u << 20};

ProxyConn::~ProxyConn() {
  if (skt) apr_socket_close(skt);
  if (pool) apr_pool_destroy(pool);
}

ProxyConnPtr qxProxyConnMake(apr_socket_t* skt, apr_pool_t* pool) {
  auto c = std::make_shared<ProxyConn>();
  c->skt = skt;
  c->pool = pool;
  apr_os_sock_t fd = -1;
  if (apr_os_sock_get(&fd, skt) == APR_SUCCESS) c->fd = fd;
  apr_socket_timeout_set(skt, 0);
  c->acceptedAt = apr_time_now();
  if (get_dst_addr(skt, c->peer, sizeof c->peer, &c->peerPort) != 0) c->peer[0] = 0;
  return c;
}

namespace {

// Sends from the front of the queue while the socket takes bytes. Caller holds outLock.
bool drainLocked(ProxyConn& c) {
  while (!c.out.empty()) {
    if (!c.skt) return false;
    apr_size_t len = c.out.size();
    apr_status_t rv = apr_socket_send(c.skt, c.out.data(), &len);
    if (len > 0) c.out.erase(0, len);
    if (rv == APR_SUCCESS) continue;
    if (APR_STATUS_IS_EAGAIN(rv) || APR_STATUS_IS_TIMEUP(rv)) return true;
    return false;
  }
  return true;
}

}  // namespace

bool qxProxyConnSend(ProxyConn& c, std::string_view bytes) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(c.outLock);
    if (!c.skt || c.broken.load()) return false;
    if (c.out.size() + bytes.size() > qxProxyConnLimits.maxQueued) {
      c.broken = true;
      wake = true;
    } else {
      c.out.append(bytes);
      if (!drainLocked(c)) c.broken = true;
      wake = c.broken.load() || !c.out.empty();
    }
  }
  if (wake) qxProxyWakePoll();
  return !c.broken.load();
}

bool qxProxyConnFlush(ProxyConn& c) {
  std::lock_guard<std::mutex> g(c.outLock);
  if (!drainLocked(c)) c.broken = true;
  return !c.broken.load();
}

bool qxProxyConnHasOutput(ProxyConn& c) {
  std::lock_guard<std::mutex> g(c.outLock);
  return !c.out.empty();
}

void qxProxyConnClose(ProxyConn& c) {
  std::lock_guard<std::mutex> g(c.outLock);
  if (c.skt) apr_socket_close(c.skt);
  c.skt = nullptr;
  c.out.clear();
}
