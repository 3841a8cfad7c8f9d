#include "proxyServer/QXProxyConnection.h"

#include <apr_portable.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qxlb_mt_log.h"
#include "qxlb_sock.h"

// The queue holds the largest cached file (8 MiB) with its header.
QXProxyConnLimits qxProxyConnLimits{131072, (8u << 20) + 65536, 30000};

void QueuedFile::reset() {
  if (fd >= 0) close(fd);
  fd = -1;
  at = 0;
  left = 0;
}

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
// from a socket that takes no more for now; `more` tells the kernel that more bytes follow at
// once, so a header goes out in one segment with the start of its file. Caller holds outLock.
size_t sendNow(ProxyConn& c, std::string_view bytes, bool& failed, bool more = false) {
  size_t sent = 0;
  failed = false;
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (sent < bytes.size()) {
    if (!c.skt || c.fd < 0) {
      failed = true;
      break;
    }
    const ssize_t n = ::send(c.fd, bytes.data() + sent, bytes.size() - sent, flags);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      c.taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    break;
  }
  return sent;
}

// Sends the queued file part straight from the file while the socket takes it. False on a send
// error, or when the file ends before the bytes its header promised. Caller holds outLock.
bool sendFileNow(ProxyConn& c) {
  if (!c.skt || c.fd < 0) return false;
  while (c.file.left > 0) {
    off_t at = static_cast<off_t>(c.file.at);
    const ssize_t n = sendfile(c.fd, c.file.fd, &at, c.file.left);
    if (n > 0) {
      c.file.at = at;
      c.file.left -= static_cast<size_t>(n);
      c.taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n == 0)
      QX_LOG("CONTROL_THREAD", "Error", "A file sent to '%s:%d' ended %zu bytes before the size in its header", c.peer,
             c.peerPort, c.file.left);
    return false;
  }
  c.file.reset();
  return true;
}

// Sends from the front of the queue while the socket takes bytes: the bytes ahead of a queued
// file, the file, then what waited behind it. Caller holds outLock.
bool drainLocked(ProxyConn& c) {
  for (;;) {
    bool failed = false;
    c.outHead += sendNow(c, std::string_view(c.out).substr(c.outHead), failed, c.file.left > 0);
    if (failed) return false;
    if (c.outHead < c.out.size()) {
      if (c.outHead > c.out.size() / 2) {
        c.out.erase(0, c.outHead);
        c.outHead = 0;
      }
      return true;
    }
    c.out.clear();
    c.outHead = 0;
    if (c.file.fd < 0) return true;
    if (!sendFileNow(c)) return false;
    if (c.file.fd >= 0 || c.behind.empty()) return true;
    c.out.swap(c.behind);
  }
}

// Where bytes queued now go: behind a file that waits, else at the end of `out`.
std::string& queueEnd(ProxyConn& c) { return c.file.fd >= 0 ? c.behind : c.out; }

size_t queuedLocked(const ProxyConn& c) {
  return c.out.size() - c.outHead + c.file.left + c.behind.size() + c.messageBytes;
}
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
    if (!q.websocket && queuedLocked(q) == 0) bytes.remove_prefix(sendNow(q, bytes, failed));
    queueEnd(q).append(bytes);
  });
}

bool qxProxyConnSend(ProxyConn& c, std::string&& bytes) {
  return sendQueued(c, bytes.size(), [&](ProxyConn& q) {
    std::string& end = queueEnd(q);
    if (end.empty())
      end = std::move(bytes);
    else
      end.append(bytes);
  });
}

bool qxProxyConnTakesFile(ProxyConn& c) {
  std::lock_guard<std::mutex> g(c.outLock);
  return !c.websocket && c.file.fd < 0;
}

bool qxProxyConnSendFile(ProxyConn& c, std::string_view header, int fd, size_t size) {
  QueuedFile given;  // closed here unless the queue takes it
  given.fd = fd;
  given.left = size;
  // Only the poll thread queues files, so what qxProxyConnTakesFile told it still holds.
  if (!qxProxyConnTakesFile(c)) return false;
  return sendQueued(c, header.size() + size, [&](ProxyConn& q) {
    q.out.append(header);
    std::swap(q.file.fd, given.fd);
    q.file.at = 0;
    q.file.left = size;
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
  c.file.reset();
  c.behind.clear();
  c.messages.clear();
  c.messageBytes = 0;
}

namespace {

std::atomic<const QXProxyPollServices*> gPollServices{nullptr};

const QXProxyPollServices* pollServices() { return gPollServices.load(std::memory_order_acquire); }

}  // namespace

void qxProxySetPollServices(const QXProxyPollServices* services) {
  gPollServices.store(services, std::memory_order_release);
}

void qxProxyWakePoll() {
  if (const QXProxyPollServices* p = pollServices()) p->wake();
}

bool qxProxyPollAdd(const ProxyConnPtr& conn) {
  const QXProxyPollServices* p = pollServices();
  return p && p->add(conn);
}

void qxProxyCloseConn(ProxyConn* conn, const char* why) {
  if (const QXProxyPollServices* p = pollServices()) p->close(conn, why);
}

bool qxProxyConnOpened(const ProxyConnPtr& conn) {
  const QXProxyPollServices* p = pollServices();
  return p && p->opened(conn);
}

void qxProxyConnReceived(const ProxyConnPtr& conn, const char* bytes, size_t len) {
  if (const QXProxyPollServices* p = pollServices()) p->received(conn, bytes, len);
}

gid_t qxProxyAllowedGroup() {
  const QXProxyPollServices* p = pollServices();
  return p ? p->allowedGroup() : static_cast<gid_t>(-1);
}
