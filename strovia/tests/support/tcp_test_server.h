// A loopback TCP server for the suite's protocol test servers: accepts on
// 127.0.0.1 and runs each connection on a thread of its own.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace strovia::testing {

class TcpTestServer {
public:
    using Serve = std::function<void(int fd)>;
    ~TcpTestServer();
    // Listens on `port` (0: an ephemeral one); false when it cannot.
    bool start(int port, Serve serve);
    int port() const { return port_; }
    void stop();

private:
    void accept_loop();
    Serve serve_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

// Reads exactly n bytes; false at the end of the stream or on an error.
bool read_exact(int fd, void* into, size_t n);
bool write_all(int fd, const std::string& bytes);

}  // namespace strovia::testing
