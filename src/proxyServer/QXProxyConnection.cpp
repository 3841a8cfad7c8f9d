#include "proxyServer/QXProxyConnection.h"

#include <apr_portable.h>

#include <cstdio>

#include "qxlb_sock.h"

// The queue holds the largest cached file (8 MiB) with its header.
QXProxyConnLimits qxProxyConnLimits{131072, (8u << 20) + 65536, 30000};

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

ProxyConnPtr qxProxyConnMakeWebsocket(const char* peer, int peerPort) {
  auto c = std::make_shared<ProxyConn>();
  c->websocket = true;
  c->wsOpen = true;
  c->acceptedAt = apr_time_now();
  std::snprintf(c->peer, sizeof c->peer, "%s", peer ? peer : "");
  c->peerPort = peerPort;
  return c;
}

bool qxProxyConnNextMessage(ProxyConn& c, std::string& message) {
  std::lock_guard<std::mutex> g(c.outLock);
  if (c.messages.empty()) return false;
  message = std::move(c.messages.front());
  c.messages.pop_front();
  c.messageBytes -= message.size();
  return true;
}

namespace {

// Sends from `bytes` while the socket takes them; the count sent. `failed` tells a send error
// from a socket that takes no more for now. Caller holds outLock.
size_t sendNow(ProxyConn& c, std::string_view bytes, bool& failed) {
  size_t sent = 0;
  failed = false;
  while (sent < bytes.size()) {
    if (!c.skt) {
      failed = true;
      break;
    }
    apr_size_t len = bytes.size() - sent;
    apr_status_t rv = apr_socket_send(c.skt, bytes.data() + sent, &len);
    sent += len;
    c.taken += len;
    if (rv == APR_SUCCESS) continue;
    failed = !APR_STATUS_IS_EAGAIN(rv) && !APR_STATUS_IS_TIMEUP(rv);
    break;
  }
  return sent;
}

// Sends from the front of the queue while the socket takes bytes. Caller holds outLock.
bool drainLocked(ProxyConn& c) {
  bool failed = false;
  c.outHead += sendNow(c, std::string_view(c.out).substr(c.outHead), failed);
  if (failed) return false;
  if (c.outHead == c.out.size()) {
    c.out.clear();
    c.outHead = 0;
  } else if (c.outHead > c.out.size() / 2) {
    c.out.erase(0, c.outHead);
    c.outHead = 0;
  }
  return true;
}

size_t queuedLocked(const ProxyConn& c) { return c.out.size() - c.outHead + c.messageBytes; }
bool openLocked(const ProxyConn& c) { return c.websocket ? c.wsOpen : c.skt != nullptr; }

// Queues what `put` adds and sends what the socket takes now.
template <typename Put>
bool sendQueued(ProxyConn& c, size_t size, Put put) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(c.outLock);
    if (!openLocked(c) || c.broken.load()) return false;
    if (queuedLocked(c) + size > qxProxyConnLimits.maxQueued) {
      c.broken = true;
      wake = true;
    } else if (c.websocket) {
      put(c);  // into `out`: it becomes one message
      c.messages.push_back(std::move(c.out));
      c.messageBytes += c.messages.back().size();
      c.out.clear();
      wake = true;
    } else {
      put(c);
      if (!drainLocked(c)) c.broken = true;
      wake = c.broken.load() || queuedLocked(c) > 0;
    }
  }
  if (wake) qxProxyWakePoll();
  return !c.broken.load();
}

}  // namespace

bool qxProxyConnSend(ProxyConn& c, std::string_view bytes) {
  return sendQueued(c, bytes.size(), [&](ProxyConn& q) {
    // With nothing queued ahead, what the socket takes now is sent from the caller's bytes and
    // only the rest is copied into the queue. A send error is met again by the queue's drain.
    bool failed = false;
    if (!q.websocket && q.outHead == q.out.size()) bytes.remove_prefix(sendNow(q, bytes, failed));
    q.out.append(bytes);
  });
}

bool qxProxyConnSend(ProxyConn& c, std::string&& bytes) {
  return sendQueued(c, bytes.size(), [&](ProxyConn& q) {
    if (q.out.empty())
      q.out = std::move(bytes);
    else
      q.out.append(bytes);
  });
}

bool qxProxyConnFlush(ProxyConn& c) {
  std::lock_guard<std::mutex> g(c.outLock);
  if (c.websocket) return !c.broken.load();  // the websocket service writes its messages
  if (!drainLocked(c)) c.broken = true;
  return !c.broken.load();
}

size_t qxProxyConnQueued(ProxyConn& c) {
  std::lock_guard<std::mutex> g(c.outLock);
  return queuedLocked(c);
}

size_t qxProxyConnTaken(ProxyConn& c) {
  std::lock_guard<std::mutex> g(c.outLock);
  return c.taken;
}

bool qxProxyConnHasOutput(ProxyConn& c) {
  std::lock_guard<std::mutex> g(c.outLock);
  return queuedLocked(c) > 0;
}

void qxProxyConnClose(ProxyConn& c) {
  std::lock_guard<std::mutex> g(c.outLock);
  if (c.skt) apr_socket_close(c.skt);
  c.skt = nullptr;
  c.wsOpen = false;
  c.out.clear();
  c.outHead = 0;
  c.messages.clear();
  c.messageBytes = 0;
}
