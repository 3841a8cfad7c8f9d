// A CQL (native protocol v4) test server on loopback. It knows one keyspace
// with, optionally, the table emps(empid text, first_name text, last_name
// text, age int), answers STARTUP, OPTIONS, REGISTER, USE, the system
// tables a driver reads when it connects, PREPARE and EXECUTE of an insert
// into emps and "SELECT * FROM emps", and keeps the inserted rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tcp_test_server.h"

namespace strovia::testing {

struct CqlRow {
    std::string empid, first_name, last_name;
    int32_t age = 0;
};

class CqlTestServer {
public:
    bool start(int port, std::string keyspace, bool with_table);
    int port() const { return tcp_.port(); }
    void stop() { tcp_.stop(); }
    std::vector<CqlRow> rows();
    std::vector<uint16_t> consistencies();   // of every EXECUTE
    std::vector<std::string> cql_versions();  // of every STARTUP
    int connections() const { return connections_.load(); }

private:
    void serve(int fd);
    std::string answer(uint8_t opcode, const std::string& body, uint8_t& reply_op);
    std::string query(const std::string& text, uint8_t& reply_op);
    std::string prepare(const std::string& text, uint8_t& reply_op);
    std::string execute(const std::string& body, uint8_t& reply_op);

    std::string keyspace_;
    bool with_table_ = true;
    std::mutex mutex_;
    std::vector<CqlRow> rows_;
    std::vector<uint16_t> consistencies_;
    std::vector<std::string> cql_versions_;
    std::atomic<int> connections_{0};
    TcpTestServer tcp_;
};

}  // namespace strovia::testing
