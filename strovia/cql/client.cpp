#include "cql/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace strovia::cql {
namespace {

int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (n < 0 && errno == EINTR);
    return n;
}

int connect_with_timeout(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    error = "cannot connect to " + host + ":" + std::to_string(port);
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS && wait_for(fd, POLLOUT, timeout) > 0) {
            int so_error = 0;
            socklen_t len = sizeof so_error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
            rc = so_error == 0 ? 0 : -1;
            if (so_error) errno = so_error;
        } else if (rc != 0) {
            if (errno == EINPROGRESS) errno = ETIMEDOUT;
        }
        if (rc == 0) return fd;
        error += std::string(": ") + std::strerror(errno);
        ::close(fd);
    }
    return -1;
}

std::string encode_value(const Value& v, uint16_t type, std::string& error) {
    Writer w;
    if (type == kVarchar) {
        if (auto* s = std::get_if<std::string>(&v)) return *s;
    } else if (type == kInt) {
        if (auto* n = std::get_if<int64_t>(&v); n && *n >= INT32_MIN && *n <= INT32_MAX) return w.i32(static_cast<int32_t>(*n)).take();
    } else if (type == kBigint) {
        if (auto* n = std::get_if<int64_t>(&v)) return w.i64(*n).take();
    }
    error = "value does not fit the column type " + std::to_string(type);
    return {};
}

// The id and the bind-marker types of a Prepared result.
bool read_prepared(const std::string& body, std::string& id, std::vector<uint16_t>& types, std::string& error) {
    Reader r(body);
    if (r.i32() != kPrepared) return error = "answer to PREPARE is not a prepared statement", false;
    id = r.short_bytes();
    int32_t flags = r.i32();
    int32_t columns = r.i32();
    int32_t pk_count = r.i32();
    for (int32_t i = 0; i < pk_count && r.ok(); ++i) r.u16();
    if (flags & 0x0001) r.string(), r.string();
    for (int32_t i = 0; i < columns && r.ok(); ++i) {
        if (!(flags & 0x0001)) r.string(), r.string();
        r.string();
        uint16_t type = r.u16();
        if (type == 0x0000) r.string();
        else if (type == 0x0020 || type == 0x0022) r.u16();
        types.push_back(type);
    }
    if (!r.ok()) return error = "malformed prepared result", false;
    return true;
}

}  // namespace

Connection::~Connection() { close(); }

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Connection::send_all(const std::string& bytes, std::string& error) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (wait_for(fd_, POLLOUT, request_timeout_) <= 0) return error = "request timed out", false;
        } else {
            return error = std::string("send failed: ") + std::strerror(errno), false;
        }
    }
    return true;
}

bool Connection::read_exact(unsigned char* into, size_t n, std::string& error) {
    size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + request_timeout_;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || wait_for(fd_, POLLIN, left) <= 0) return error = "request timed out", false;
        ssize_t r = ::recv(fd_, into + got, n - got, 0);
        if (r == 0) return error = "connection closed by the server", false;
        if (r < 0 && errno != EAGAIN && errno != EINTR) return error = std::string("recv failed: ") + std::strerror(errno), false;
        if (r > 0) got += static_cast<size_t>(r);
    }
    return true;
}

bool Connection::request(uint8_t opcode, const std::string& body, Frame& answer, std::string& error) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return error = "connection is closed", false;
    Frame f;
    f.opcode = opcode;
    f.body = body;
    unsigned char header[kHeaderSize];
    bool ok = send_all(encode_frame(f), error) && read_exact(header, kHeaderSize, error);
    if (ok) {
        Header h = parse_header(header);
        if (h.length > kMaxBody || (h.version & 0x7f) != kVersion || h.stream != 0) {
            error = "unexpected frame from the server";
            ok = false;
        } else {
            answer = Frame{h.version, h.flags, h.stream, h.opcode, std::string(h.length, '\0')};
            ok = read_exact(reinterpret_cast<unsigned char*>(answer.body.data()), h.length, error);
        }
    }
    if (!ok) close();
    return ok;
}

bool Connection::open(const ClusterConfig& config, std::string& error) {
    close();
    request_timeout_ = config.request_timeout;
    fd_ = connect_with_timeout(config.host, config.port, config.connect_timeout, error);
    if (fd_ < 0) return false;
    Frame answer;
    if (!request(kStartup, Writer().string_map({{"CQL_VERSION", config.cql_version}}).take(), answer, error)) return false;
    if (answer.opcode == kAuthenticate) return close(), error = "the server asks for authentication", false;
    if (answer.opcode != kReady) return close(), error = "startup refused: " + describe_error(answer.body), false;
    if (config.keyspace.empty()) return true;
    std::string use = "USE \"" + config.keyspace + "\"";
    if (!request(kQuery, Writer().long_string(use).u16(config.consistency).u8(0).take(), answer, error)) return false;
    if (answer.opcode != kResult) return close(), error = "keyspace " + config.keyspace + ": " + describe_error(answer.body), false;
    return true;
}

std::unique_ptr<Session> Session::open(const ClusterConfig& config, std::string& error) {
    for (char ch : config.keyspace)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return error = "invalid keyspace name", nullptr;
    auto s = std::unique_ptr<Session>(new Session);
    s->config_ = config;
    std::string last;
    int made = 0;
    for (int i = 0; i < config.connections_per_host; ++i) {
        auto c = std::make_unique<Connection>();
        if (c->open(config, last)) ++made;
        s->connections_.push_back(std::move(c));
    }
    if (made == 0) return error = "no connections were made: " + last, nullptr;
    return s;
}

bool Session::reconnect(Connection& c, std::string& error) {
    for (int attempt = 0; attempt < config_.reconnect_retries; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(config_.reconnect_interval);
        if (c.open(config_, error)) return true;
    }
    return false;
}

Connection* Session::pick(std::string& error) {
    size_t n = connections_.size();
    unsigned start = next_++;
    for (size_t i = 0; i < n; ++i) {
        Connection* c = connections_[(start + i) % n].get();
        if (c->alive()) return c;
    }
    if (n == 0) return error = "session is closed", nullptr;
    Connection* c = connections_[start % n].get();
    return reconnect(*c, error) ? c : nullptr;
}

bool Session::execute(const std::string& query, const std::vector<Value>& values, std::string& error) {
    Connection* c = pick(error);
    if (!c) return false;
    bool transport_failed = false;
    if (run(*c, query, values, transport_failed, error)) return true;
    // A connection the server dropped is reconnected and the request sent once more.
    if (!transport_failed || !reconnect(*c, error)) return false;
    return run(*c, query, values, transport_failed, error);
}

bool Session::run(Connection& c, const std::string& query, const std::vector<Value>& values, bool& transport_failed,
                  std::string& error) {
    Frame answer;
    transport_failed = true;
    if (!c.request(kPrepare, Writer().long_string(query).take(), answer, error)) return false;
    transport_failed = false;
    if (answer.opcode == kError) return error = describe_error(answer.body), false;
    std::string id;
    std::vector<uint16_t> types;
    if (!read_prepared(answer.body, id, types, error)) return false;
    if (types.size() != values.size()) return error = "the statement takes " + std::to_string(types.size()) + " values", false;
    Writer w;
    w.short_bytes(id).u16(config_.consistency).u8(0x01).u16(static_cast<uint16_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        std::string why;
        std::string encoded = encode_value(values[i], types[i], why);
        if (!why.empty()) return error = why, false;
        w.bytes(encoded);
    }
    transport_failed = true;
    if (!c.request(kExecute, w.take(), answer, error)) return false;
    transport_failed = false;
    if (answer.opcode == kError) return error = describe_error(answer.body), false;
    if (answer.opcode != kResult) return error = "unexpected answer to EXECUTE", false;
    return true;
}

void Session::close() { connections_.clear(); }

}  // namespace strovia::cql
