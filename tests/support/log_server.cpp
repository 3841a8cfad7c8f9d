#include "support/log_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/test_certs.h"

namespace qxtest {

std::vector<std::string> LogRequest::messages() const {
  std::vector<std::string> out;
  if (!json.is_object() || !json.contains("msg")) return out;
  for (const auto& m : json["msg"]) out.push_back(m.value("message", ""));
  return out;
}

LogServer::LogServer() : LogServer(Options{}) {}

LogServer::LogServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    if (options_.certFile.empty()) {
      options_.certFile = testCertificates().serverCert;
      options_.keyFile = testCertificates().serverKey;
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, options_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("log server: cannot load the certificate");
  }
  start();
}

LogServer::~LogServer() {
  stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string LogServer::keywordValue(const std::string& url) const {
  return "1%20127.0.0.1%3B" + std::to_string(port_) + "%3B" + url;
}

void LogServer::queueReply(LogReply reply) {
  std::lock_guard<std::mutex> hold(lock_);
  replies_.push_back(reply);
}

void LogServer::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("log server: cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void LogServer::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (listenFd_ < 0) return;
    stopping_ = true;
    changed_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptThread_.join();
  for (std::thread& t : connThreads_) t.join();
  for (int fd : connFds_) ::close(fd);
  connThreads_.clear();
  connFds_.clear();
  ::close(listenFd_);
  listenFd_ = -1;
}

void LogServer::restart() {
  stop();
  start();
}

void LogServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> hold(lock_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ++connections_;
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { serve(fd); });
    changed_.notify_all();
  }
}

struct LogStream {
  int fd;
  SSL* ssl;
  long read(char* buf, int len) { return ssl ? SSL_read(ssl, buf, len) : ::recv(fd, buf, len, 0); }
  bool write(const std::string& s) {
    return (ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL)) == static_cast<long>(s.size());
  }
};

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request read to its Content-Length; false when the peer went away.
bool readRequest(LogStream& s, std::string& in, LogRequest& req) {
  char buf[16384];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    long n = s.read(buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  std::string head = in.substr(0, end);
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t at = eol; at != std::string::npos && at < head.size();) {
    size_t next = head.find("\r\n", at + 2);
    std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      req.headers[lower(h.substr(0, colon))] = v;
    }
    at = next;
  }
  size_t length = std::stoul(req.headers.count("content-length") ? req.headers["content-length"] : "0");
  in.erase(0, end + 4);
  while (in.size() < length) {
    long n = s.read(buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  req.body = in.substr(0, length);
  in.erase(0, length);
  req.json = nlohmann::json::parse(req.body, nullptr, false);
  if (req.json.is_discarded()) req.json = nullptr;
  req.received = std::chrono::steady_clock::now();
  return true;
}

std::string statusReply(int status) {
  const std::string body = "{\"ok\":true}";
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/json\r\n\r\n" + body;
}

// Writes the pieces one by one, a little apart, as a peer whose reply comes in several segments.
bool writeApart(LogStream& s, std::initializer_list<std::string> pieces) {
  bool first = true;
  for (const std::string& piece : pieces) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    first = false;
    if (!s.write(piece)) return false;
  }
  return true;
}

}  // namespace

void LogServer::holdUntilStopped() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return stopping_; });
}

bool LogServer::answer(LogStream& s, const LogReply& reply) {
  const std::string status = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
  switch (reply.kind) {
    case LogReply::Status: return s.write(statusReply(reply.status));
    case LogReply::Close: return false;
    case LogReply::Stall: holdUntilStopped(); return false;
    case LogReply::Split: {
      const std::string text = statusReply(reply.status);
      return writeApart(s, {text.substr(0, 20), text.substr(20)});
    }
    case LogReply::Chunked:
      return writeApart(s, {status + "Transfer-Encoding: chunked\r\n\r\n5;note=first\r\n{\"ok\"", "\r\n6\r\n:true}\r",
                            "\n0\r\nX-Checksum: none\r\n", "\r\n"});
    case LogReply::Trickle: {
      if (!s.write(status + "Content-Length: 1000000\r\n\r\n")) return false;
      std::unique_lock<std::mutex> hold(lock_);
      while (!changed_.wait_for(hold, std::chrono::milliseconds(20), [&] { return stopping_; })) {
        hold.unlock();
        const bool written = s.write("x");
        hold.lock();
        if (!written) break;
      }
      return false;
    }
    case LogReply::Raw:
      if (!s.write(reply.raw)) return false;
      if (!reply.hold) return true;
      holdUntilStopped();
      return false;
  }
  return false;
}

void LogServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  LogStream s{fd, ssl};
  std::string in;
  for (;;) {
    LogRequest req;
    if (!readRequest(s, in, req)) break;
    LogReply reply;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
      }
      requests_.push_back(req);
      changed_.notify_all();
    }
    if (reply.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    if (!answer(s, reply)) break;
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
}

bool LogServer::waitFor(const std::function<bool(const std::vector<LogRequest>&)>& pred,
                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, timeout, [&] { return pred(requests_); });
}

std::vector<LogRequest> LogServer::requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

int LogServer::connections() {
  std::lock_guard<std::mutex> hold(lock_);
  return connections_;
}

}  // namespace qxtest
