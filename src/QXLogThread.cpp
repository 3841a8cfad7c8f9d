#include "QXLogThread.h"

#include <apr_thread_proc.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "QXDataDispatcher.h"
#include "QXLogDispatcher.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_thread_handle.h"
#include "qxlb_utiles.h"

std::atomic<int> qxLogRetryWaitMs{2000};
std::atomic<int> qxLogNetworkWaitMs{0};

namespace {

constexpr int kMaxSendAttempts = 3;
constexpr int kFlushRounds = 100;
constexpr size_t kMaxReplyHead = 51200;
constexpr size_t kMaxReplyBody = 1 << 20;

// ---- One HTTP/1.1 connection, TLS unless plain HTTP is asked for ----

// The socket is non-blocking: every wait on the network is a poll that also
// ends when `abort` is set (the agent shuts down), not only at the time-out.
struct HttpConnection {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int timeoutMs = 60000;
  const std::atomic<bool>* abort = nullptr;

  bool open() const { return fd >= 0; }
  void close() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (ctx) {
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HttpConnection() { close(); }
};

bool plainHttpAsked() {
  const char* v = std::getenv("KL_SERVER_HTTP_ENABLE");
  return v && std::atoi(v) != 0;
}

using Clock = std::chrono::steady_clock;
constexpr int kAbortCheckMs = 50;

Clock::time_point deadlineOf(const HttpConnection& c) {
  const int seam = qxLogNetworkWaitMs.load();
  return Clock::now() + std::chrono::milliseconds(seam > 0 ? seam : c.timeoutMs);
}

// Waits until the socket is ready for `events` (or has an error for the next call to report): false at the
// deadline or once the agent shuts down.
bool awaitSocket(const HttpConnection& c, short events, Clock::time_point deadline) {
  for (;;) {
    if (c.abort && c.abort->load()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{c.fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kAbortCheckMs)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// What an SSL call that did not complete waits for; 0 when it failed.
short sslWaitEvents(SSL* ssl, int rc) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ: return POLLIN;
    case SSL_ERROR_WANT_WRITE: return POLLOUT;
    default: return 0;
  }
}

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int connectTcp(HttpConnection& c, const char* host, int port, std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host, service.c_str(), &hints, &res); rc != 0) {
    err = gai_strerror(rc);
    return -1;
  }
  for (addrinfo* ai = res; ai && c.fd < 0; ai = ai->ai_next) {
    c.fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (c.fd < 0) continue;
    int rc = ::connect(c.fd, ai->ai_addr, ai->ai_addrlen);
    int soErr = rc == 0 ? 0 : errno;
    if (soErr == EINPROGRESS) {
      socklen_t len = sizeof soErr;
      if (!awaitSocket(c, POLLOUT, deadlineOf(c)))
        soErr = ETIMEDOUT;
      else if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0)
        soErr = errno;
    }
    if (soErr != 0) {
      err = std::strerror(soErr);
      ::close(c.fd);
      c.fd = -1;
    }
  }
  freeaddrinfo(res);
  return c.fd;
}

bool isIpLiteral(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

std::string sslError() {
  char text[256] = "TLS error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Full verification: the chain to a trusted authority, the validity period and the host name.
bool startTls(HttpConnection& c, const char* host, std::string& err) {
  c.ctx = SSL_CTX_new(TLS_client_method());
  if (!c.ctx) return err = sslError(), false;
  SSL_CTX_set_default_verify_paths(c.ctx);
  SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
  c.ssl = SSL_new(c.ctx);
  if (!c.ssl) return err = sslError(), false;
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
  if (isIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host);
  } else {
    SSL_set_tlsext_host_name(c.ssl, host);
    SSL_set1_host(c.ssl, host);
  }
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(c.ssl, kAlpn, sizeof kAlpn - 1);
  SSL_set_fd(c.ssl, c.fd);
  const Clock::time_point deadline = deadlineOf(c);
  int rc;
  while ((rc = SSL_connect(c.ssl)) != 1) {
    short events = sslWaitEvents(c.ssl, rc);
    if (!events || !awaitSocket(c, events, deadline)) break;
  }
  if (rc != 1 || SSL_get_verify_result(c.ssl) != X509_V_OK) {
    long v = SSL_get_verify_result(c.ssl);
    err = v != X509_V_OK ? X509_verify_cert_error_string(v) : sslError();
    return false;
  }
  return true;
}

bool httpConnect(HttpConnection& c, const char* host, int port, std::string& err) {
  c.close();
  c.timeoutMs = static_cast<int>(std::clamp<long long>(qxKLTimeoutUs() / 1000, 1, 3600000));
  if (connectTcp(c, host, port, err) < 0) return false;
  if (!plainHttpAsked() && !startTls(c, host, err)) {
    c.close();
    return false;
  }
  return true;
}

// One read or write of at most `len` bytes, waiting for the socket until `deadline`: the bytes moved,
// 0 when the peer closed (reads), -1 on an error, at the deadline or at shutdown.
template <class Plain, class Tls>
long transferSome(HttpConnection& c, short events, Clock::time_point deadline, Plain plain, Tls tls) {
  for (;;) {
    short wait = events;
    if (c.ssl) {
      int n = tls();
      if (n > 0) return n;
      if (SSL_get_error(c.ssl, n) == SSL_ERROR_ZERO_RETURN) return 0;
      wait = sslWaitEvents(c.ssl, n);
      if (!wait) return -1;
    } else {
      long n = plain();
      if (n >= 0) return n;
      if (!retryable(errno)) return -1;
    }
    if (!awaitSocket(c, wait, deadline)) return -1;
  }
}

bool writeAll(HttpConnection& c, const char* data, size_t len, Clock::time_point deadline) {
  while (len > 0) {
    int chunk = static_cast<int>(std::min<size_t>(len, 1 << 20));
    long n = transferSome(
        c, POLLOUT, deadline,
        [&] { return static_cast<long>(::send(c.fd, data, static_cast<size_t>(chunk), MSG_NOSIGNAL)); },
        [&] { return SSL_write(c.ssl, data, chunk); });
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads what is available, waiting until `deadline` at most: bytes read, 0 closed, -1 error.
long readSome(HttpConnection& c, char* buf, size_t len, Clock::time_point deadline) {
  return transferSome(
      c, POLLIN, deadline, [&] { return static_cast<long>(::recv(c.fd, buf, len, 0)); },
      [&] { return SSL_read(c.ssl, buf, static_cast<int>(std::min<size_t>(len, 1 << 20))); });
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The reply of one request, read within one deadline for all of it. The body is only counted: the
// server's answer is its status line, and a body past kMaxReplyBody is not waited for.
struct ReplyReader {
  ReplyReader(HttpConnection& conn, Clock::time_point by) : c(conn), deadline(by) {}
  HttpConnection& c;
  Clock::time_point deadline;
  char buf[16384];
  size_t at = 0, end = 0;  // the unread bytes are buf[at, end)
  size_t bodyBytes = 0;

  // More bytes into the buffer: 1, 0 when the peer closed, -1 on an error or at the deadline.
  long fill() {
    if (at == end) at = end = 0;
    long n = readSome(c, buf + end, sizeof buf - end, deadline);
    if (n > 0) end += static_cast<size_t>(n);
    return n > 0 ? 1 : n;
  }
  // One line without its CRLF, at most `max` bytes.
  bool line(std::string& out, size_t max) {
    out.clear();
    for (;;) {
      const char* from = buf + at;
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', end - at));
      const size_t take = lf ? static_cast<size_t>(lf - from) + 1 : end - at;
      if (out.size() + take > max) return false;
      out.append(from, take);
      at += take;
      if (lf) break;
      if (fill() <= 0) return false;
    }
    out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
  }
  // Passes over `n` body bytes.
  bool skip(size_t n) {
    if (n > kMaxReplyBody - bodyBytes) return false;
    bodyBytes += n;
    while (n > 0) {
      if (at == end && fill() <= 0) return false;
      const size_t take = std::min(n, end - at);
      at += take;
      n -= take;
    }
    return true;
  }
  // The body ends with the connection.
  bool skipToClose() {
    for (;;) {
      bodyBytes += end - at;
      at = end;
      if (bodyBytes > kMaxReplyBody) return false;
      const long n = fill();
      if (n <= 0) return n == 0;
    }
  }
};

// A whole number of the digits of `base` only (a chunk size may have an extension behind ';'),
// refused past kMaxReplyBody.
bool sizeField(std::string_view text, int base, size_t& value) {
  if (base == 16) text = text.substr(0, std::min(text.find(';'), text.size()));
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return false;
  value = 0;
  for (char ch : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                      : base == 16 && std::isxdigit(static_cast<unsigned char>(ch))
                          ? std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10
                          : -1;
    if (digit < 0) return false;
    value = value * static_cast<size_t>(base) + static_cast<size_t>(digit);
    if (value > kMaxReplyBody) return false;
  }
  return true;
}

bool readChunkedBody(ReplyReader& r) {
  std::string text;
  for (;;) {
    size_t size = 0;
    if (!r.line(text, kMaxReplyHead) || !sizeField(text, 16, size)) return false;
    if (size == 0) break;
    if (!r.skip(size) || !r.line(text, 2) || !text.empty()) return false;
  }
  // The trailer fields, up to the empty line.
  size_t trailer = 0;
  do {
    if (!r.line(text, kMaxReplyHead) || (trailer += text.size()) > kMaxReplyHead) return false;
  } while (!text.empty());
  return true;
}

// The status line and header fields of one reply; interim (1xx) replies are passed over.
struct ReplyHead {
  int status = 0;
  bool keepAlive = true, chunked = false, hasLength = false;
  size_t length = 0;
};

bool readHead(ReplyReader& r, ReplyHead& h) {
  std::string text;
  do {
    h = ReplyHead{};
    if (!r.line(text, kMaxReplyHead)) return false;
    const std::string status = lowerCase(text);
    if (status.rfind("http/1.", 0) != 0 || status.size() < 12 || status[8] != ' ') return false;
    h.status = std::atoi(status.c_str() + 9);
    h.keepAlive = status.rfind("http/1.1", 0) == 0;
    size_t headBytes = text.size();
    for (;;) {
      if (!r.line(text, kMaxReplyHead) || (headBytes += text.size()) > kMaxReplyHead) return false;
      if (text.empty()) break;
      const std::string field = lowerCase(text);
      const size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      const std::string_view name = std::string_view(field).substr(0, colon);
      const std::string_view value = std::string_view(field).substr(colon + 1);
      if (name == "content-length") {
        size_t length = 0;
        if (!sizeField(value, 10, length) || (h.hasLength && length != h.length)) return false;
        h.hasLength = true;
        h.length = length;
      } else if (name == "transfer-encoding") {
        h.chunked = value.find("chunked") != std::string_view::npos;
      } else if (name == "connection") {
        if (value.find("close") != std::string_view::npos) h.keepAlive = false;
      }
    }
  } while (h.status >= 100 && h.status < 200);
  return true;
}

// Reads one whole reply (its body by Content-Length, chunked or up to the close) before the next
// request may go on the connection. False when it could not be had within the deadline, or when
// it is larger than an answer to a batch can sensibly be.
bool readReply(HttpConnection& c, ReplyHead& h, Clock::time_point deadline) {
  ReplyReader r{c, deadline};
  if (!readHead(r, h)) return false;
  if (h.status == 204 || h.status == 304) return true;
  if (h.chunked) return readChunkedBody(r);
  if (h.hasLength) return r.skip(h.length);
  h.keepAlive = false;  // the body ends with the connection
  return r.skipToClose();
}

}  // namespace

// ---- The thread ----

struct QXLogThreadState_t {
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<bool> shutdown{false};
  apr_thread_t* thread = nullptr;
  apr_pool_t* pool = nullptr;
  HttpConnection conn;
  std::shared_ptr<const QXKLTarget> target;  // of the connection, its url and path refreshed per batch
  long long lastLogSentTime = 0;
  int failedSends = 0;  // of the batch at the head of the read list
  std::atomic<int> droppedBatches{0};
};

namespace {

enum class Drain { Done, Broken, Stop };

QXLogThreadState_t* stateOf(QXProxyInstance_t* app) {
  if (!app->logThread) {
    app->logThread = new QXLogThreadState_t;
    app->logThread->conn.abort = &app->logThread->shutdown;
  }
  return app->logThread;
}

bool runGoesOn(QXProxyInstance_t* app) {
  return app->server.testRunRunning.load() && app->server.startAppLogCon.load() && !app->logThread->shutdown;
}

bool controlGone(QXProxyInstance_t* app) {
  return app->QXSys.retryFlag.load() || app->QXSys.closeCtrlConFlag.load() || !qxKLTransferOn() ||
         app->logThread->shutdown;
}

// Sleeps, waking early when the run stops, the server changes or the agent shuts down.
void sleepMs(QXProxyInstance_t* app, long long ms) {
  QXLogThreadState_t* st = app->logThread;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> hold(st->lock);
  while (std::chrono::steady_clock::now() < until && runGoesOn(app) && !controlGone(app))
    st->wake.wait_until(hold, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
}

void appendEscaped(std::string& out, const char* text) {
  if (!text) return;
  std::string_view in(text);
  std::string esc(in.size() * 6 + 1, '\0');
  esc.resize(qxJsonEscape(in, esc.data(), esc.size()));
  out += esc;
}

// The chunk's elements without the comma behind the last one.
std::string_view batchElements(const nioSettings_t* chunk) {
  std::string_view s(chunk->buff + chunk->send_len, static_cast<size_t>(chunk->use_len.load() - chunk->send_len));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  if (!s.empty() && s.back() == ',') s.remove_suffix(1);
  return s;
}

enum class Sent { Ok, Refused, Broken };

// One batch: the head and the body prefix are built, the chunk's bytes are written straight from the chunk.
Sent postBatch(QXProxyInstance_t* app, const nioSettings_t* chunk) {
  HttpConnection& c = app->logThread->conn;
  const QXKLTarget& target = *app->logThread->target;
  const QXBCISetting_t& bci = app->QXBCISetting;
  std::string prefix = "{\"header\": { \"path\": \"";
  appendEscaped(prefix, target.logPath.c_str());
  prefix += "\", \"server\": \"";
  appendEscaped(prefix, bci.appServerName);
  prefix += "\", \"tier\": \"";
  appendEscaped(prefix, bci.tierName);
  prefix += "\", \"ver\": \"1\", \"host\": \"";
  appendEscaped(prefix, bci.appName);
  prefix += "\"}, \"msg\": [";
  static constexpr std::string_view kSuffix = "]}";
  std::string_view elements = batchElements(chunk);
  size_t length = prefix.size() + elements.size() + kSuffix.size();
  char head[2048];
  int n = std::snprintf(head, sizeof head,
                        "POST %s HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\nContent-Type: application/json; "
                        "charset=utf-8\r\nContent-Length: %zu\r\n\r\n",
                        target.url.c_str(), target.host.c_str(), length);
  std::string request(head, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof head) - 1)));
  request += prefix;
  const Clock::time_point sendBy = deadlineOf(c);
  if (!writeAll(c, request.data(), request.size(), sendBy) || !writeAll(c, elements.data(), elements.size(), sendBy) ||
      !writeAll(c, kSuffix.data(), kSuffix.size(), sendBy)) {
    QX_LOG("CONTROL_THREAD", "Error", "Error sending request to KL server");
    return Sent::Broken;
  }
  QX_CTRL_LOG(0, "Info", "Request sent to KL Server");
  ReplyHead reply;
  if (!readReply(c, reply, deadlineOf(c))) {
    QX_LOG("CONTROL_THREAD", "Error", "Error receiving response from KL server");
    return Sent::Broken;
  }
  if (!reply.keepAlive) c.close();
  if (reply.status < 200 || reply.status > 299) {
    QX_LOG("CONTROL_THREAD", "Error", "Response from KL server has status %d: batch of %zu bytes dropped",
           reply.status, length);
    return Sent::Refused;
  }
  QX_CTRL_LOG(0, "Info", "Response from KL server contains HTTP OK ");
  return Sent::Ok;
}

bool connectLogServer(QXProxyInstance_t* app) {
  QX_CTRL_LOG(0, "Info", "Going to Create socket for AppLog connection");
  QXLogThreadState_t* st = app->logThread;
  st->target = qxKLTarget();
  const QXKLTarget& t = *st->target;
  std::string err;
  if (!httpConnect(st->conn, t.host.c_str(), t.port, err)) {
    QX_LOG("CONTROL_THREAD", "Error", "Error while creating the AppLog thread connection with %s:%d. Error %s",
           t.host.c_str(), t.port, err.c_str());
    return false;
  }
  QX_CTRL_LOG(0, "Info", "Connection Established with KLServer where host:port is %s:%d.", t.host.c_str(), t.port);
  return true;
}

// A server other than the connection's has been published since it was made.
bool serverChanged(QXLogThreadState_t* st) { return st->target && !qxKLTarget()->sameServer(*st->target); }

// The url and log path of a batch are those published last, as long as they name the connection's server.
void refreshTarget(QXLogThreadState_t* st) {
  std::shared_ptr<const QXKLTarget> now = qxKLTarget();
  if (now->sameServer(*st->target)) st->target = std::move(now);
}

void dropBatch(QXLogThreadState_t* st) { st->droppedBatches.fetch_add(1, std::memory_order_relaxed); }

// Posts every chunk of the read list, oldest first. A batch lost to a broken
// connection stays at the head and is sent again on the next connection, at
// most three times in all.
Drain processLogData(QXProxyInstance_t* app, bool checkStop) {
  QXLogThreadState_t* st = app->logThread;
  while (nioSettings_t* chunk = qxLogChunkBeingSent()) {
    if (chunk->use_len.load() - chunk->send_len >= 1) {
      if (!st->conn.open() && !connectLogServer(app)) return Drain::Broken;
      refreshTarget(st);
      Sent sent = postBatch(app, chunk);
      if (sent == Sent::Broken) {
        st->conn.close();
        if (++st->failedSends < kMaxSendAttempts) return Drain::Broken;
        QX_LOG("CONTROL_THREAD", "Error", "AppLog batch dropped after %d failed sends", st->failedSends);
      }
      if (sent != Sent::Ok) dropBatch(st);
      if (sent == Sent::Ok) st->lastLogSentTime = my_gettimeofday();
      st->failedSends = 0;
      chunk->send_len = chunk->use_len.load();
    }
    moveToLogWriteList();
    if (checkStop && (!runGoesOn(app) || controlGone(app))) return Drain::Stop;
  }
  return Drain::Done;
}

// Pushes out the partly filled chunk and the whole read list.
void flushLogData(QXProxyInstance_t* app) {
  movePartialToLogReadList();
  for (int i = 0; i < kFlushRounds && qxLogChunkBeingSent(); ++i)
    if (processLogData(app, false) != Drain::Done) break;
}

enum class Cycle { Reconnect, End };

Cycle runCycles(QXProxyInstance_t* app) {
  QXLogThreadState_t* st = app->logThread;
  for (;;) {
    if (!runGoesOn(app) || serverChanged(st)) {
      QX_LOG("CONTROL_THREAD", "Error", "AppLog thread is to be stopped. Server.isTenRecordDump = %d.",
             app->server.isTenRecordDump.load());
      flushLogData(app);
      return Cycle::End;
    }
    long long interval = qxKLFlushIntervalMs();
    if (my_gettimeofday() - st->lastLogSentTime >= interval) {
      Drain d = processLogData(app, true);
      if (d == Drain::Broken) {
        QX_LOG("CONTROL_THREAD", "Error", "Error in AppLog Thread connection.");
        st->conn.close();
        return Cycle::Reconnect;
      }
      if (d == Drain::Stop) continue;
    }
    sleepMs(app, interval);
    if (controlGone(app)) return Cycle::End;
    movePartialToLogReadList();
  }
}

// Serves the run: connects, runs the cycles, connects again after a failure, until the run ends.
// False when the log pool cannot be set up.
bool serveRun(QXProxyInstance_t* app) {
  for (;;) {
    if (controlGone(app)) return true;
    if (connectLogServer(app)) {
      if (buff_log_init() != 0) {
        QX_LOG("CONTROL_THREAD", "Error", "Error in buff_log_init while setting up the log pool");
        return false;
      }
      if (runCycles(app) == Cycle::End) return true;
    } else if (!runGoesOn(app)) {
      flushLogData(app);  // nothing goes out without a connection, but a late one may still take it
      return true;
    }
    QX_CTRL_LOG(0, "Info", "Going to retry AppLog connection after 2 sec.");
    sleepMs(app, qxLogRetryWaitMs.load());
  }
}

// Whether the thread ends now. Decided under the lock a start takes: a start that came while the
// thread was pushing out the previous run's lines found it running, so the thread serves that run.
bool endsNow(QXProxyInstance_t* app, bool poolReady) {
  QXLogThreadState_t* st = app->logThread;
  std::lock_guard<std::mutex> hold(st->lock);
  if (poolReady && runGoesOn(app) && !controlGone(app)) {
    st->lastLogSentTime = 0;
    st->failedSends = 0;
    return false;
  }
  app->QXBCISetting.log_thread_running = 0;
  return true;
}

void* APR_THREAD_FUNC start_captureAppLog_thread(apr_thread_t*, void* data) {
  auto* app = static_cast<QXProxyInstance_t*>(data);
  tlqxApplication = app;
  QXLogThreadState_t* st = app->logThread;
  QX_CTRL_LOG(0, "Info", "AppLog Thread created");
  for (;;) {
    const bool poolReady = serveRun(app);
    st->conn.close();
    QX_CTRL_LOG(0, "Info", "Going to clean CaptureAppLog connection with %s:%d.",
                st->target ? st->target->host.c_str() : "", st->target ? st->target->port : 0);
    if (endsNow(app, poolReady)) break;
    QX_CTRL_LOG(0, "Info", "A run started while the AppLog thread was ending: the thread serves it.");
  }
  return nullptr;
}

void joinEnded(QXLogThreadState_t* st) {
  if (!st->thread) return;
  apr_status_t rv = APR_SUCCESS;
  apr_thread_join(&rv, st->thread);
  st->thread = nullptr;
}

}  // namespace

int check_captureAppLog_thread() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  if (!qxKLTransferOn()) {
    QX_CTRL_LOG(0, "Info", "Keyword enableQXKLDataTransfer is %d, Hence returning.", 0);
    return -1;
  }
  QXBCISetting_t& bci = app->QXBCISetting;
  QXLogThreadState_t* st = stateOf(app);
  {
    // A running thread serves this run, also one that is ending: it decides to end under this lock.
    std::lock_guard<std::mutex> hold(st->lock);
    app->server.startAppLogCon = 1;
    if (bci.log_thread_running.load()) {
      QX_LOG("CONTROL_THREAD", "Error", "Log thread already exist.");
      return 1;
    }
  }
  joinEnded(st);
  if (!st->pool && apr_pool_create(&st->pool, nullptr) != APR_SUCCESS) return 1;
  st->shutdown = false;
  st->lastLogSentTime = 0;
  st->failedSends = 0;
  bci.log_thread_running = 1;
  char err[1024] = "";
  if (qxlb_joinable_thread_create(&st->thread, start_captureAppLog_thread, app, err, sizeof err, st->pool) != 0) {
    bci.log_thread_running = 0;
    st->thread = nullptr;
    QX_LOG("CONTROL_THREAD", "Error", "Error while creating AppLog thread. Error = %s", err);
    return 1;
  }
  app->server.controlCommunicationBusyFlag = 1;
  QX_CTRL_LOG(0, "Info", "Value of log_thread_running : '1', controlCommunicationBusyFlag : '1' set.");
  return 0;
}

void qxStopLogThread() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->logThread) return;
  QXLogThreadState_t* st = app->logThread;
  {
    std::lock_guard<std::mutex> hold(st->lock);
    st->shutdown = true;
  }
  st->wake.notify_all();
  joinEnded(st);
}

int qxLogBatchesDropped() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app && app->logThread ? app->logThread->droppedBatches.load() : 0;
}
