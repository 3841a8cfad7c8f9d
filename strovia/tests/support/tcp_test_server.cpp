/*
 * Runs a loopback listener with one accepting thread and one worker thread per connection, plus
 * helpers that transfer whole buffers. `start` must succeed before `stop` has any effect. `mutex_`
 * guards the client list and the stop flag, so a connection is either shut down by `stop` or
 * refused by the accept loop.
 */
#include "tcp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace strovia::testing {

bool read_exact(int fd, void* into, size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
        // recv may deliver less than asked, so the loop goes on until n bytes are in.
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

TcpTestServer::~TcpTestServer() { stop(); }

bool TcpTestServer::start(int port, Serve serve) {
    serve_ = std::move(serve);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // With port 0 the system picks one, so it is read back.
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void TcpTestServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        clients_.push_back(fd);
        // The worker shuts the socket down but leaves closing to `stop`, so the number in
        // `clients_` can't be reused meanwhile.
        workers_.emplace_back([this, fd] { serve_(fd); ::shutdown(fd, SHUT_RDWR); });
    }
}

void TcpTestServer::stop() {
    if (listen_fd_ < 0) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joined first: after that `workers_` no longer grows and can be walked without the lock.
    acceptor_.join();
    for (auto& w : workers_) w.join();
    for (int fd : clients_) ::close(fd);
    ::close(listen_fd_);
    listen_fd_ = -1;
}

}  // namespace strovia::testing
