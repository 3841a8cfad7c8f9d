#include "proxyServer/QXProxySocketManager.h"

#include <apr_poll.h>
#include <apr_portable.h>
#include <apr_signal.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "NIODataDispatcher.h"
#include "control_thread.h"
#include "lws_handler.h"
#include "proxyServer/QXMirexRelay.h"
#include "proxyServer/QXProxyDispatch.h"
#include "proxyServer/QXProxyPeer.h"
#include "proxyServer/QXProxyRegister.h"
#include "proxyServer/QXProxyRegistry.h"
#include "proxyServer/QXProxyRelay.h"
#include "proxyServer/QXTransactionReplay.h"
#include "proxyServer/QXProxyWebsocket.h"
#include "proxyServer/QXUdpGateway.h"
#include "proxyServer/QXUdpRegistry.h"
#include "qx_agent.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"
#include "QXSys.h"

QXProxyServerSettings qxProxyServerSettings{5000, 2040, 1020, 10000, ""};

namespace {

constexpr int kPollSize = 2048;
constexpr apr_size_t kReadSize = 131072;

struct ProxyServer {
  apr_pool_t* pool = nullptr;
  apr_pollset_t* pollset = nullptr;
  apr_socket_t* listener = nullptr;
  bool unixListener = false;
  std::unordered_map<ProxyConn*, ProxyConnPtr> conns;
  std::vector<char> readBuf;
};

ProxyServer gServer;
std::atomic<apr_pollset_t*> gWakeable{nullptr};
std::atomic<bool> gStopAsked{false};
std::atomic<int> gStopSignal{0};
int gSignalPipe[2] = {-1, -1};

// ---- Signals: the handler only hands the number to the watcher thread ----

void onSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  if (gSignalPipe[1] >= 0) {
    ssize_t ignored = write(gSignalPipe[1], &b, 1);
    (void)ignored;
  }
}

// The stop and ignore signals the proxy answers.
sigset_t answeredSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGUSR1, SIGHUP, SIGTERM}) sigaddset(&set, sig);
  return set;
}

void watchSignals() {
  sigset_t set = answeredSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    // Waiting in poll rather than in read lets a sanitizer runtime that defers signals
    // run the handler while this thread waits.
    struct pollfd pfd{gSignalPipe[0], POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char b = 0;
    ssize_t n = read(gSignalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    int sig = b;
    if (sig == SIGHUP) {
      QX_LOG("CONTROL_THREAD", "Info", "SIGHUP received, ignoring...");
    } else if (sig == SIGTERM) {
      QX_LOG("CONTROL_THREAD", "Info", "SIGTERM received, ignoring...");
    } else if (!gStopAsked.load()) {
      QX_LOG("CONTROL_THREAD", "Info", "Received (kill -%d) request to stop Proxy. Closing the connections", sig);
      gStopSignal = sig;
      qxProxyRequestStop();
    }
  }
}

void installSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  if (gSignalPipe[0] < 0) {
    if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
    std::thread(watchSignals).detach();
  }
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGUSR1, SIGHUP, SIGTERM}) sigaction(sig, &sa, nullptr);
  // The poll loop and the threads it starts leave these signals to the watcher, so a
  // signal never waits on a thread that is busy or asleep in a call it does not end.
  sigset_t set = answeredSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- Listening sockets ----

apr_socket_t* tcpListener(const char* host, uint32_t port, char* err, size_t errLen, apr_pool_t* pool) {
  apr_sockaddr_t* sa = nullptr;
  apr_socket_t* s = nullptr;
  apr_status_t rv = apr_sockaddr_info_get(&sa, host, APR_INET, static_cast<apr_port_t>(port & 0xFFFF), 0, pool);
  if (rv == APR_SUCCESS) rv = apr_socket_create(&s, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool);
  if (rv == APR_SUCCESS) rv = apr_socket_bind(s, sa);
  if (rv == APR_SUCCESS) rv = apr_socket_listen(s, 4096);
  if (rv == APR_SUCCESS) return s;
  apr_strerror(rv, err, errLen);
  if (s) apr_socket_close(s);
  return nullptr;
}

// The directory of the unix socket must be ours and private (0700, or 0750 with a named group).
// Only a folder the proxy makes here gets that mode; an existing folder keeps its own and is used
// only when it already is private, since changing it would lock others out of a shared folder.
bool privateDirectory(const std::string& dir, gid_t group, char* err, size_t errLen) {
  const bool grouped = group != static_cast<gid_t>(-1);
  mode_t mode = grouped ? 0750 : 0700;
  if (mkdir(dir.c_str(), mode) == 0) {
    if (grouped && chown(dir.c_str(), static_cast<uid_t>(-1), group) != 0) {
      std::snprintf(err, errLen, "cannot give '%s' to the group: %s", dir.c_str(), std::strerror(errno));
      return false;
    }
    if (chmod(dir.c_str(), mode) != 0) {  // the umask does not narrow what the group needs
      std::snprintf(err, errLen, "cannot restrict '%s': %s", dir.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }
  if (errno != EEXIST) {
    std::snprintf(err, errLen, "cannot create '%s': %s", dir.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    std::snprintf(err, errLen, "'%s' is not a directory of this user", dir.c_str());
    return false;
  }
  const mode_t bits = st.st_mode & 07777;
  if ((bits & 0007) || (bits & 0020) || (!grouped && (bits & 0070)) || (grouped && st.st_gid != group)) {
    std::snprintf(err, errLen,
                  "'%s' (mode %04o) is not a private folder of this user%s: its mode is left as it is; name a socket "
                  "path in a folder of its own (a missing one is made private)",
                  dir.c_str(), static_cast<unsigned>(bits), grouped ? " and the named group" : "");
    return false;
  }
  return true;
}

// An old file at the path is replaced only when it is a socket of ours.
bool clearOldSocket(const char* path, char* err, size_t errLen) {
  struct stat st{};
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
    std::snprintf(err, errLen, "'%s' exists and is not a socket of this user", path);
    return false;
  }
  return unlink(path) == 0;
}

}  // namespace

apr_socket_t* qxProxyUnixListener(const char* path, char* err, size_t errLen, apr_pool_t* pool) {
  if (!path || !*path || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) {
    std::snprintf(err, errLen, "no usable unix socket path");
    return nullptr;
  }
  std::string p(path);
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  gid_t group = qxProxyAllowedGroup();
  if (!privateDirectory(dir, group, err, errLen) || !clearOldSocket(path, err, errLen)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
  const bool grouped = group != static_cast<gid_t>(-1);
  // The named group's members connect through the socket's group bits.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (grouped && chown(path, static_cast<uid_t>(-1), group) != 0) || chmod(path, grouped ? 0660 : 0600) != 0 ||
      listen(fd, 4096) != 0) {
    std::snprintf(err, errLen, "%s", std::strerror(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  apr_socket_t* s = nullptr;
  apr_os_sock_t os = fd;
  if (apr_os_sock_put(&s, &os, pool) != APR_SUCCESS) {
    close(fd);
    std::snprintf(err, errLen, "cannot wrap the unix socket");
    return nullptr;
  }
  return s;
}

namespace {

void noteBoundAddress(apr_socket_t* s) {
  apr_sockaddr_t* local = nullptr;
  if (apr_socket_addr_get(&local, APR_LOCAL, s) != APR_SUCCESS) return;
  char* ip = nullptr;
  if (apr_sockaddr_ip_get(&ip, local) == APR_SUCCESS && ip) qxSetText(&QXProxy.proxyHost, ip);
  QXProxy.proxyPort = local->port;
}

bool obtainListener() {
  while (!gStopAsked.load()) {
    char err[1024] = "";
    apr_socket_t* s = nullptr;
    if (QXProxy.proxyWebsocket) {
      if (qxProxyWebsocketCreate(QXProxy.proxyHost ? QXProxy.proxyHost : "127.0.0.1", &QXProxy.proxyPort, err,
                                 sizeof err))
        return true;
    } else if (QXProxy.proxyConType == 0) {
      s = tcpListener(QXProxy.proxyHost ? QXProxy.proxyHost : "127.0.0.1", QXProxy.proxyPort, err, sizeof err,
                      gServer.pool);
      if (s) noteBoundAddress(s);
    } else {
      s = qxProxyUnixListener(QXProxy.qxProxyUnixDomainPath, err, sizeof err, gServer.pool);
      gServer.unixListener = s != nullptr;
    }
    if (s) {
      apr_socket_timeout_set(s, 0);
      gServer.listener = s;
      return true;
    }
    QX_LOG("CONTROL_THREAD", "Error", "Proxy Server Failed to Start '%s'", err);
    QX_LOG("CONTROL_THREAD", "Error", "Retry in %d seconds.", qxProxyServerSettings.listenRetryMs / 1000);
    for (int waited = 0; waited < qxProxyServerSettings.listenRetryMs && !gStopAsked.load(); waited += 100)
      apr_sleep(apr_time_from_msec(100));
  }
  return false;
}

// ---- Connections ----

bool addToPoll(apr_socket_t* s, void* data) {
  apr_pollfd_t pfd{};
  pfd.p = gServer.pool;
  pfd.desc_type = APR_POLL_SOCKET;
  pfd.reqevents = APR_POLLIN | APR_POLLERR | APR_POLLHUP | APR_POLLNVAL;
  pfd.desc.s = s;
  pfd.client_data = data;
  apr_status_t rv = apr_pollset_add(gServer.pollset, &pfd);
  if (rv != APR_SUCCESS) {
    char err[256];
    apr_strerror(rv, err, sizeof err);
    QX_LOG("CONTROL_THREAD", "Error", "Could not add socket to poll. Error: %s", err);
    return false;
  }
  return true;
}

void removeFromPoll(ProxyConn& c) {
  if (!c.polled || !c.skt) return;
  apr_pollfd_t pfd{};
  pfd.desc_type = APR_POLL_SOCKET;
  pfd.desc.s = c.skt;
  if (apr_pollset_remove(gServer.pollset, &pfd) != APR_SUCCESS)
    QX_LOG("CONTROL_THREAD", "Error", "Unable to remove '%s:%d' from epoll", c.peer, c.peerPort);
  c.polled = false;
}

const char* kindLabel(ProxyConnKind k) {
  switch (k) {
    case ProxyConnKind::Control: return "Control";
    case ProxyConnKind::Data: return "Data";
    case ProxyConnKind::AutoSensor: return "AS";
    case ProxyConnKind::Discovery: return "DISCOVERY";
    default: return "New";
  }
}

bool peerAllowed(ProxyConn& c) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  c.peerUid = cred.uid;
  c.peerPid = cred.pid;
  return qxProxyPeerAllowed(cred.uid, cred.gid, geteuid(), qxProxyAllowedGroup());
}

// Connections are capped in all and per peer user, so that no one user, nor one misbehaving agent,
// takes every connection the proxy has.
bool roomFor(const ProxyConn& c) {
  if (static_cast<int>(gServer.conns.size()) >= qxProxyServerSettings.maxConnections) {
    QX_LOG("CONTROL_THREAD", "Error", "Connection refused from '%s:%d': %zu agent connections are open", c.peer,
           c.peerPort, gServer.conns.size());
    return false;
  }
  int ofUser = 0;
  for (auto& [raw, other] : gServer.conns)
    if (other->peerUid == c.peerUid) ++ofUser;
  if (ofUser >= qxProxyServerSettings.maxConnectionsPerUser) {
    QX_LOG("CONTROL_THREAD", "Error",
           "Connection refused from '%s:%d': user %lld has %d agent connections open, as many as one user may",
           c.peer, c.peerPort, c.peerUid, ofUser);
    return false;
  }
  return true;
}

void acceptConnections() {
  for (int i = 0; i < 64; ++i) {
    apr_pool_t* pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return;
    apr_socket_t* s = nullptr;
    apr_status_t rv = apr_socket_accept(&s, gServer.listener, pool);
    if (rv != APR_SUCCESS) {
      apr_pool_destroy(pool);
      if (!APR_STATUS_IS_EAGAIN(rv)) {
        char err[256];
        apr_strerror(rv, err, sizeof err);
        QX_LOG("CONTROL_THREAD", "Error", "Error in accepting connection : rv = %d , Error msg - '%s'", rv, err);
      }
      return;
    }
    ProxyConnPtr c = qxProxyConnMake(s, pool);
    if (gServer.unixListener) std::snprintf(c->peer, sizeof c->peer, "unix");
    if (gServer.unixListener && !peerAllowed(*c)) {
      QX_LOG("CONTROL_THREAD", "Error", "Connection refused: peer uid %lld is not allowed", c->peerUid);
      continue;
    }
    // A TCP peer is held to the same rule by the user that owns its socket.
    if (!gServer.unixListener) {
      const QXProxyPeer who = qxProxyTcpPeer(c->fd);
      c->peerUid = who.uid;
      if (!who.allowed) {
        QX_LOG("CONTROL_THREAD", "Error", "Connection refused from '%s:%d': %s", c->peer, c->peerPort, who.why);
        continue;
      }
    }
    if (!roomFor(*c)) continue;
    QX_CTRL_LOG(2, "Info", "Connection received from '%s:%d' ", c->peer, c->peerPort);
    if (!addToPoll(c->skt, c.get())) continue;
    c->polled = true;
    gServer.conns.emplace(c.get(), c);
  }
}

// Frames dropped by the current scan of this thread.
thread_local long long tDroppedFrames = 0;

// A frame that arrives while its instance's collector data connection is not up: dropped, counted.
int dropFrame(const char*, long long, int, int, int, int, const char*) {
  ++tDroppedFrames;
  return 0;
}

// The frames of an agent's data connection replay under its instance. Until the instance's own
// collector data connection is up there is nowhere for their records to go: they are dropped and
// counted, and the agent's connection stays open. Either way a frame cut by the end of a read waits
// for the rest of its bytes.
void decodeData(const ProxyConnPtr& c, const char* bytes, size_t len) {
  if (len == 0) return;
  QXProxyInstance_t* rec = qxProxyInstanceRecord(c->appIndex);
  const bool up = rec && rec->dataConnUp.load() == 1;
  if (up && c->droppedFrames > 0) {
    QX_LOG("CONTROL_THREAD", "Warning", "%lld frames from '%s:%d' were dropped before the collector data connection was up",
           c->droppedFrames, c->peer, c->peerPort);
    c->droppedFrames = 0;
  }
  tDroppedFrames = 0;
  QXProxyInstance_t* previous = tlqxApplication;
  if (rec) tlqxApplication = rec;
  decodeMessage(c->frames, bytes, static_cast<int>(len), c->appIndex, c->processIndex, 0, nullptr,
                up ? readDataMessage : dropFrame);
  tlqxApplication = previous;
  if (!up) {
    const long long dropped = tDroppedFrames;
    qxReplayDroppedBeforeConnection.fetch_add(dropped, std::memory_order_relaxed);
    if (c->droppedFrames == 0 && dropped > 0)
      QX_LOG("CONTROL_THREAD", "Warning", "Data from '%s:%d' dropped: the collector data connection is not up",
             c->peer, c->peerPort);
    c->droppedFrames += dropped;
  }
}

// Cuts the complete lines off the connection's tail and dispatches them.
// False when the connection must be closed.
bool cutLines(const ProxyConnPtr& c) {
  size_t start = 0;
  std::string& t = c->tail;
  // An unfinished line was searched up to its end at the earlier reads: only what came since is.
  const size_t searched = std::min(c->tailSearched, t.size());
  c->tailSearched = 0;
  while (start < t.size()) {
    // Behind a line of a registered connection, a marker starts frames: they go to the decoder
    // whole, and the lines behind them are cut as before.
    if (t[start] == '^' && c->kind != ProxyConnKind::Unregistered) {
      const QXFrameRun run = qxFrameRunAt(std::string_view(t).substr(start));
      decodeData(c, t.data() + start, run.length);
      start += run.length;
      if (run.unfinished) break;
      if (run.corrupt) {
        QX_CTRL_LOG(1, "Info", "'%s:%d', Corrupt data received, ignoring up to the next line", c->peer, c->peerPort);
        size_t nl = t.find('\n', start);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      continue;
    }
    size_t nl = t.find('\n', std::max(start, searched));
    if (nl == std::string::npos) {
      c->tailSearched = t.size() - start;
      break;
    }
    if (qxProxyRequestMustWait(*c, std::string_view(t).substr(start, nl - start))) {
      removeFromPoll(*c);
      c->paused = true;
      break;
    }
    std::string line = t.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    if (!processReceivedMsg(c, line.data())) return false;
    if (c->kind == ProxyConnKind::Data) {
      // Frames follow the registration line.
      std::string rest = t.substr(start);
      t.clear();
      decodeData(c, rest.data(), rest.size());
      return true;
    }
  }
  t.erase(0, start);
  // A paused connection's tail starts with the whole line that waits.
  if (!c->paused && t.size() > qxProxyConnLimits.maxLine) {
    QX_LOG("CONTROL_THREAD", "Error", "Line of more than %zu bytes from '%s:%d'. Closing the connection.",
           qxProxyConnLimits.maxLine, c->peer, c->peerPort);
    return false;
  }
  return true;
}

void handleReceived(const ProxyConnPtr& c, const char* bytes, size_t len) {
  if (c->kind == ProxyConnKind::Data) {
    decodeData(c, bytes, len);
    return;
  }
  c->tail.append(bytes, len);
  if (!cutLines(c)) qxProxyCloseConn(c.get(), "refused");
}

// Acknowledges what was read at once instead of after the delayed-ack time: an agent that writes
// small lines holds its last one back until its earlier bytes are acknowledged. The kernel leaves
// quick-ack mode on its own, so it is asked for after every read.
void ackAtOnce(const ProxyConn& c) {
  if (gServer.unixListener || c.fd < 0) return;
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void readConnection(const ProxyConnPtr& c) {
  apr_size_t len = kReadSize;
  apr_status_t rv = c->skt ? apr_socket_recv(c->skt, gServer.readBuf.data(), &len) : APR_EOF;
  if (rv != APR_SUCCESS && APR_STATUS_IS_EAGAIN(rv)) return;
  if (rv != APR_SUCCESS || len == 0) {
    if (c->kind == ProxyConnKind::Discovery) qxProxyDiscoveryEnded(*c, c->tail);
    QX_CTRL_LOG(0, "Info", "Read Failed (%s) ['%s':'%d']. Closing connection.", kindLabel(c->kind), c->peer,
                c->peerPort);
    qxProxyCloseConn(c.get(), "end of stream");
    return;
  }
  ackAtOnce(*c);
  handleReceived(c, gServer.readBuf.data(), len);
}

// True once queued bytes have waited `maxStallMs` with the socket taking none of them.
bool stalledTooLong(ProxyConn& c, apr_time_t now) {
  if (c.websocket) return false;  // the websocket service writes its messages
  const size_t taken = qxProxyConnTaken(c);
  if (taken != c.takenSeen || !qxProxyConnHasOutput(c)) {
    c.takenSeen = taken;
    c.stalledSince = 0;
    return false;
  }
  if (c.stalledSince == 0) c.stalledSince = now;
  return now - c.stalledSince > apr_time_from_msec(qxProxyConnLimits.maxStallMs);
}

// A paused connection is read again once the ask it stopped at no longer waits; its lines
// behind the ask are handled first.
void resumePaused(const std::vector<ProxyConnPtr>& paused) {
  for (const ProxyConnPtr& c : paused) {
    if (gServer.conns.find(c.get()) == gServer.conns.end() || !c->skt) continue;
    const size_t nl = c->tail.find('\n');
    if (nl != std::string::npos && qxProxyRequestMustWait(*c, std::string_view(c->tail).substr(0, nl))) continue;
    c->paused = false;
    if (!addToPoll(c->skt, c.get())) {
      qxProxyCloseConn(c.get(), "refused");
      continue;
    }
    c->polled = true;
    if (!cutLines(c)) qxProxyCloseConn(c.get(), "refused");
  }
}

// Closes connections that never registered in time, that broke or stopped taking their bytes,
// flushes queued output and reads paused connections again when they may go on.
void sweepConnections() {
  apr_time_t now = apr_time_now();
  apr_time_t limit = apr_time_from_msec(qxProxyServerSettings.registrationTimeoutMs);
  std::vector<ProxyConn*> closing;
  std::vector<ProxyConnPtr> paused;
  for (auto& [raw, c] : gServer.conns) {
    if (c->kind == ProxyConnKind::Unregistered && now - c->acceptedAt > limit) {
      QX_LOG("CONTROL_THREAD", "Error", "No registration from '%s:%d' within %d ms. Closing the connection.", c->peer,
             c->peerPort, qxProxyServerSettings.registrationTimeoutMs);
      closing.push_back(raw);
    } else if (!qxProxyConnFlush(*c) || stalledTooLong(*c, now)) {
      QX_LOG("CONTROL_THREAD", "Error", "Peer '%s:%d' (%s) does not read what is sent to it. Closing the connection.",
             c->peer, c->peerPort, kindLabel(c->kind));
      closing.push_back(raw);
    } else if (c->paused) {
      paused.push_back(c);
    }
  }
  for (ProxyConn* c : closing) qxProxyCloseConn(c, "swept");
  resumePaused(paused);
}

bool anyOutputPending() {
  for (auto& [raw, c] : gServer.conns)
    if (qxProxyConnHasOutput(*c)) return true;
  return false;
}

void routeEvent(const apr_pollfd_t& pfd) {
  if (!pfd.client_data) {
    acceptConnections();
    return;
  }
  auto it = gServer.conns.find(static_cast<ProxyConn*>(pfd.client_data));
  if (it == gServer.conns.end()) return;
  ProxyConnPtr c = it->second;
  if (pfd.rtnevents & APR_POLLNVAL) {
    QX_LOG("CONTROL_THREAD", "Error", "Invalid descriptor. Closing socket.");
    qxProxyCloseConn(c.get(), "invalid");
  } else if (pfd.rtnevents & APR_POLLIN) {
    readConnection(c);
  } else if (pfd.rtnevents & (APR_POLLHUP | APR_POLLERR)) {
    QX_CTRL_LOG(0, "Info", "HANGUP received. (%s) ['%s':'%d']", kindLabel(c->kind), c->peer, c->peerPort);
    if (c->kind == ProxyConnKind::Discovery) qxProxyDiscoveryEnded(*c, c->tail);
    qxProxyCloseConn(c.get(), "hang-up");
  }
}

void closeCollectorSockets() {
  QXProxyInstance_t* records = QXProxyInstance.get();
  for (int i = 0; records && i < qxProxyAppCount(); ++i)
    for (socketInfo_t* s : {&records[i].control, &records[i].dataSkt, &records[i].autoSensor})
      if (apr_socket_t* skt = s->skt.load()) {
        // The owner threads keep their handle: the connection is ended under them, not freed.
        apr_os_sock_t fd = -1;
        if (apr_os_sock_get(&fd, skt) == APR_SUCCESS && fd >= 0) shutdown(fd, SHUT_RDWR);
      }
}

void stopProxy() {
  qxProxyWebsocketStop();
  std::vector<ProxyConn*> all;
  for (auto& [raw, c] : gServer.conns) all.push_back(raw);
  for (ProxyConn* c : all) qxProxyCloseConn(c, "stop");
  qxProxyCloseDiscoveries();
  closeCollectorSockets();
  if (gServer.listener) apr_socket_close(gServer.listener);
  gServer.listener = nullptr;
  if (gServer.unixListener && QXProxy.qxProxyUnixDomainPath) unlink(QXProxy.qxProxyUnixDomainPath);
  QX_LOG("CONTROL_THREAD", "Info", "All connections closed successfully.");
  qxProxyRegistryClear();
  QX_LOG("CONTROL_THREAD", "Info", "Free'd QXProxy Instance structure successfully.");
}

void pollLoop() {
  apr_time_t lastSweep = apr_time_now();
  apr_time_t lastRelease = lastSweep;
  while (!gStopAsked.load()) {
    apr_int32_t num = 0;
    const apr_pollfd_t* ready = nullptr;
    apr_interval_time_t wait = anyOutputPending() ? apr_time_from_msec(20) : apr_time_from_msec(500);
    if (qxProxyWebsocketRunning()) {
      qxProxyWebsocketService();
    } else if (apr_pollset_poll(gServer.pollset, wait, &num, &ready) == APR_SUCCESS) {
      for (apr_int32_t i = 0; i < num && !gStopAsked.load(); ++i) routeEvent(ready[i]);
    }
    qxProxyFlushAutoSensor();
    qxProxyServiceDiscovery();
    sweepConnections();
    if (apr_time_now() - lastRelease >= apr_time_from_msec(100)) {
      lastRelease = apr_time_now();
      qxProxyReleaseIdleInstances();
    }
    // Transactions whose reset never comes are reclaimed even when no reset arrives at all.
    if (apr_time_now() - lastSweep >= apr_time_from_sec(10)) {
      lastSweep = apr_time_now();
      resetFPafterThreshold(0);
    }
  }
}

}  // namespace

namespace {

gid_t allowedGroup() {
  if (qxProxyServerSettings.unixGroup.empty()) return static_cast<gid_t>(-1);
  char buf[4096];
  group g{};
  group* found = nullptr;
  if (getgrnam_r(qxProxyServerSettings.unixGroup.c_str(), &g, buf, sizeof buf, &found) != 0 || !found)
    return static_cast<gid_t>(-1);
  return g.gr_gid;
}

bool pollAdd(const ProxyConnPtr& conn) {
  if (conn && conn->websocket) return conn->wsi != nullptr;  // the websocket service holds it
  if (!conn || !conn->skt) return false;
  if (conn->polled) return true;
  if (!addToPoll(conn->skt, conn.get())) return false;
  conn->polled = true;
  gServer.conns.emplace(conn.get(), conn);
  return true;
}

void closeConn(ProxyConn* conn, const char* why) {
  if (!conn) return;
  auto it = gServer.conns.find(conn);
  ProxyConnPtr keep = it != gServer.conns.end() ? it->second : nullptr;
  removeFromPoll(*conn);
  if (conn->appIndex >= 0)
    if (QXProxyApp_t* app = qxProxyApp(conn->appIndex)) qxProxyDetach(*app, conn->processIndex, conn);
  qxProxyConnClose(*conn);
  if (conn->websocket) qxProxyWebsocketClose(*conn);
  QX_CTRL_LOG(1, "Info", "'%s:%d' - Connection terminated (%s).", conn->peer, conn->peerPort, why);
  if (it != gServer.conns.end()) gServer.conns.erase(it);
}

void wakePoll() {
  if (apr_pollset_t* p = gWakeable.load()) apr_pollset_wakeup(p);
  qxProxyWebsocketWake();
}

bool connOpened(const ProxyConnPtr& conn) {
  if (!roomFor(*conn)) return false;
  QX_CTRL_LOG(2, "Info", "Connection received from '%s' ", conn->peer);
  gServer.conns.emplace(conn.get(), conn);
  return true;
}

void connReceived(const ProxyConnPtr& conn, const char* bytes, size_t len) {
  if (gServer.conns.find(conn.get()) == gServer.conns.end()) return;  // closed already
  if (!bytes) {
    if (conn->kind == ProxyConnKind::Discovery) qxProxyDiscoveryEnded(*conn, conn->tail);
    QX_CTRL_LOG(0, "Info", "HANGUP received. (%s) ['%s']", kindLabel(conn->kind), conn->peer);
    qxProxyCloseConn(conn.get(), "hang-up");
    return;
  }
  handleReceived(conn, bytes, len);
}

constexpr QXProxyPollServices kPollServices{wakePoll, pollAdd, closeConn, connOpened, connReceived, allowedGroup};

// The files below the poll loop reach it through its services, set when the library loads.
[[maybe_unused]] const bool gPollServicesSet = [] {
  qxProxySetPollServices(&kPollServices);
  return true;
}();

}  // namespace

void qxProxyRequestStop() {
  gStopAsked = true;
  qxProxyWakePoll();
}

namespace {

// The limits proxysetting.conf names stand over the server's defaults.
void takeProxySettings() {
  if (QXProxy.proxyRegistrationTimeoutSecs > 0)
    qxProxyServerSettings.registrationTimeoutMs = QXProxy.proxyRegistrationTimeoutSecs * 1000;
  if (QXProxy.proxyUnixGroup) qxProxyServerSettings.unixGroup = QXProxy.proxyUnixGroup;
  if (QXProxy.proxyMaxInstances > 0) qxProxyRegistryLimits.maxInstances = QXProxy.proxyMaxInstances;
  if (QXProxy.proxyInstanceReleaseSecs > 0) qxProxyReleaseAfterMs = QXProxy.proxyInstanceReleaseSecs * 1000LL;
  if (QXProxy.proxyMaxConnectionsPerUser > 0)
    qxProxyServerSettings.maxConnectionsPerUser = QXProxy.proxyMaxConnectionsPerUser;
  // A listener that other machines reach lets in only the addresses the allow-list names; their
  // user cannot be checked, so the start says so.
  const std::string host = QXProxy.proxyHost ? QXProxy.proxyHost : "127.0.0.1";
  const bool onNetwork = (QXProxy.proxyConType == 0 || QXProxy.proxyWebsocket) && !qxProxyIsLoopback(host);
  qxProxySetAllowedPeers(onNetwork ? qxProxySplitAddresses(QXProxy.proxyAllowedPeers) : std::vector<std::string>{});
  if (onNetwork && qxProxyAllowedPeers().empty())
    QX_LOG("CONTROL_THREAD", "Warning",
           "The proxy listens on '%s', which other machines reach, and proxyAllowedPeers names none of them: every "
           "connection from another machine is refused",
           host.c_str());
  else if (onNetwork)
    QX_LOG("CONTROL_THREAD", "Warning",
           "The proxy listens on '%s', which other machines reach: of them only proxyAllowedPeers (%s) are let in, "
           "and their user cannot be checked",
           host.c_str(), QXProxy.proxyAllowedPeers);
}

}  // namespace

void qxProxyInit() {
  if (!gServer.pool && apr_pool_create(&gServer.pool, nullptr) != APR_SUCCESS) return;
  installSignals();
  takeProxySettings();
  gServer.readBuf.resize(kReadSize);
  qxStatePoolReclaimStarted = [] { qxReplayForgetTransactions(tlqxApplication); };
  // Test seam: the age after which a transaction without a reset is reclaimed.
  if (const char* v = std::getenv("QX_PROXY_STALE_SECONDS"); v && std::atoi(v) > 0) qxStaleTransactionSeconds = std::atoi(v);
  // Test seams: the UDP gateway on any free port, and the wait between its idle scans.
  if (const char* v = std::getenv("QX_PROXY_UDP_ANY_PORT"); v && std::atoi(v) > 0) qxUdpBindAnyPort = true;
  if (const char* v = std::getenv("QX_PROXY_UDP_EXPIRY_MS"); v && std::atoi(v) > 0) qxUdpExpiryPeriodMs = std::atoi(v);
  // Test seams: the wait between fault-injection expiry passes, and the control threads' poll.
  if (const char* v = std::getenv("QX_PROXY_MIREX_PASS_MS"); v && std::atoi(v) > 0) qxMirexExpiryPeriodMs = std::atoi(v);
  if (const char* v = std::getenv("QX_PROXY_CTRL_POLL_MS"); v && std::atoi(v) > 0) qxCtrlPollMs = std::atoi(v);
  // Test seam: how long a send on an auto-sensor connection waits for the collector.
  if (const char* v = std::getenv("QX_PROXY_AS_SEND_LIMIT_MS"); v && std::atoi(v) > 0) qxASSendLimitMs = std::atoi(v);
  // Test seam: how long a peer may leave its queued bytes untaken before it is closed.
  if (const char* v = std::getenv("QX_PROXY_STALL_MS"); v && std::atoi(v) > 0) qxProxyConnLimits.maxStallMs = std::atoi(v);
  // Test seam: how long an instance without agent connections lives on.
  if (const char* v = std::getenv("QX_PROXY_RELEASE_MS"); v && std::atoi(v) > 0) qxProxyReleaseAfterMs = std::atoi(v);
  if (!qxProxyRegistryInit()) {
    QX_LOG("CONTROL_THREAD", "Error", "The proxy tables cannot be allocated.");
    return;
  }
  if (!QXProxy.proxyWebsocket && qxProxyWebsocketTls())
    QX_LOG("CONTROL_THREAD", "Warning", "proxyCertDir is set but proxyWebsocket is not 1: agents connect without TLS");
  if (!obtainListener()) return;
  if (QXProxy.proxyWebsocket || QXProxy.proxyConType == 0)
    QX_LOG("CONTROL_THREAD", "Info", "Proxy Started at '%s:%u'%s", QXProxy.proxyHost, QXProxy.proxyPort,
           !QXProxy.proxyWebsocket ? "" : qxProxyWebsocketTls() ? " (websocket over TLS)" : " (websocket)");
  else
    QX_LOG("CONTROL_THREAD", "Info", "Proxy Started at '%s'", QXProxy.qxProxyUnixDomainPath);
  proxy_udp_handler_start();
  apr_status_t rv = apr_pollset_create(&gServer.pollset, kPollSize, gServer.pool, APR_POLLSET_WAKEABLE);
  if (rv != APR_SUCCESS) {
    char err[256];
    apr_strerror(rv, err, sizeof err);
    QX_LOG("CONTROL_THREAD", "Error", "Error in creating poll. Error: %s", err);
    return;
  }
  gWakeable = gServer.pollset;
  if (gServer.listener) addToPoll(gServer.listener, nullptr);
  pollLoop();
  gWakeable = nullptr;
  stopProxy();
  if (gStopSignal.load()) {
    QX_LOG("CONTROL_THREAD", "Info", "Exiting Proxy. GoodBye!!!");
    std::fflush(nullptr);
    // The instances' control threads still run: the process ends without
    // destroying what they use.
    std::_Exit(0);
  }
}

namespace {

// A thin agents' instance closed for idleness gives its slot back, and so does a released
// instance of agent processes.
void controlThreadEnded(QXProxyInstance_t* rec) {
  if (qxUdpIndexOfRecord(rec) >= 0) closeUDPThread(rec);
  else if (rec->close_udp_thread.load() && qxProxyIndexOfRecord(rec) >= 0) qxProxyConversationEnded(rec);
}

constexpr QXProxyDuties kProxyDuties{qxRelayRegistrationReply, qxRelayCommand,         qxRelayToFirstProcess,
                                     qxRelayStart,             qxRelayStop,            qxRelayCollectorClosed,
                                     controlThreadEnded,       handleMirexMsgforUDPClient};

}  // namespace

void qxProxyInitWrapper() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) app->proxy_lws_active = QXProxy.proxyWebsocket ? 1 : 0;
  // The instances' control threads leave their share of the proxy's work to it, and write the
  // fault-injection reports that have come due.
  qxSetProxyDuties(&kProxyDuties);
  qxAddControlConnectionWriter(qxSendDueMirexReports);
  qxProxyInit();
}
