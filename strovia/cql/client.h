// A small CQL client: a session of a few connections to one host, each
// started with STARTUP and USE, running prepared statements with bound
// values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "cql/frame.h"

namespace strovia::cql {

struct ClusterConfig {
    std::string host = "127.0.0.1";
    int port = 9042;
    std::string keyspace;
    std::string cql_version = "3.0.0";
    Consistency consistency = kQuorum;
    int connections_per_host = 2;
    std::chrono::milliseconds connect_timeout{600};
    std::chrono::milliseconds request_timeout{600};
    int reconnect_retries = 3;
    std::chrono::milliseconds reconnect_interval{1000};
};

using Value = std::variant<std::string, int64_t>;

// One socket; one request at a time.
class Connection {
public:
    ~Connection();
    // Connects, sends STARTUP and, when a keyspace is set, USE.
    bool open(const ClusterConfig& config, std::string& error);
    bool alive() const { return fd_ >= 0; }
    // Sends a request and reads its answer; an ERROR answer is returned as
    // a frame, a transport failure closes the connection and returns false.
    bool request(uint8_t opcode, const std::string& body, Frame& answer, std::string& error);
    void close();

private:
    bool send_all(const std::string& bytes, std::string& error);
    bool read_exact(unsigned char* into, size_t n, std::string& error);
    int fd_ = -1;
    std::chrono::milliseconds request_timeout_{600};
    std::mutex mutex_;
};

class Session {
public:
    // nullptr, with the reason, when no connection could be made.
    static std::unique_ptr<Session> open(const ClusterConfig& config, std::string& error);
    // Prepares `query`, binds `values` by the types the server names, runs
    // it at the configured consistency.
    bool execute(const std::string& query, const std::vector<Value>& values, std::string& error);
    void close();

private:
    Connection* pick(std::string& error);
    bool run(Connection& c, const std::string& query, const std::vector<Value>& values, bool& transport_failed,
             std::string& error);
    bool reconnect(Connection& c, std::string& error);
    ClusterConfig config_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::atomic<unsigned> next_{0};
};

}  // namespace strovia::cql
