#include "support/collector_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qxtest {
namespace {

// Owns a descriptor; closes it when destroyed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Waits for input on fd: 1 ready, 0 time-out, -1 failure.
int waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    return rc > 0 ? 1 : 0;
  }
}

int boundLoopbackSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopbackAddress(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string why = strerror(errno);
    ::close(fd);
    throw std::runtime_error("bind 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

class TcpPeerStream final : public PeerStream {
 public:
  explicit TcpPeerStream(int fd) : fd_(fd) {}

  long receive(char* buf, std::size_t len, std::chrono::milliseconds timeout) override {
    if (ended_) return -1;
    int ready = waitReadable(fd_.get(), timeout);
    if (ready == 0) return 0;
    ssize_t n = ready > 0 ? ::recv(fd_.get(), buf, len, 0) : -1;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n <= 0) {
      ended_ = true;
      return -1;
    }
    return static_cast<long>(n);
  }

  bool send(std::string_view bytes) override {
    std::lock_guard<std::mutex> hold(send_mutex_);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }
  void shutdownSending() override { ::shutdown(fd_.get(), SHUT_WR); }

  std::string abort() override {
    int queued = 0;
    std::string unread;
    if (::ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued > 0) {
      unread.resize(static_cast<std::size_t>(queued));
      ssize_t n = ::recv(fd_.get(), unread.data(), unread.size(), MSG_PEEK | MSG_DONTWAIT);
      unread.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // Disconnecting a TCP socket resets the connection and drops both its queues; a waiting receive
    // sees the end of the stream.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(fd_.get(), &unspecified, sizeof unspecified);
    ::shutdown(fd_.get(), SHUT_RDWR);
    return unread;
  }

 private:
  Fd fd_;
  std::mutex send_mutex_;
  bool ended_ = false;  // touched by the receiving thread only
};

class TcpPeerListener final : public PeerListener {
 public:
  explicit TcpPeerListener(int port) : fd_(boundLoopbackSocket(port)) {
    if (::listen(fd_.get(), 64) != 0) throw std::runtime_error(std::string("listen: ") + strerror(errno));
    port_ = localPort(fd_.get());
  }

  int port() const override { return port_; }

  std::unique_ptr<PeerStream> accept(std::chrono::milliseconds timeout) override {
    if (waitReadable(fd_.get(), timeout) != 1) return nullptr;
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<TcpPeerStream>(fd);
  }

  void shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  Fd fd_;
  int port_ = -1;
};

}  // namespace

std::unique_ptr<PeerListener> listenTcp(int port) { return std::make_unique<TcpPeerListener>(port); }

std::unique_ptr<PeerStream> connectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TcpPeerStream>(fd);
}

int unusedLoopbackPort() {
  Fd fd(boundLoopbackSocket(0));
  return localPort(fd.get());
}

}  // namespace qxtest
