// A MongoDB-wire test server on loopback: the handshake, ping, insert and
// find with an equality filter, documents kept in memory.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tcp_test_server.h"

namespace strovia::testing {

class MongoTestServer {
public:
    bool start(int port = 0);
    int port() const { return tcp_.port(); }
    void stop() { tcp_.stop(); }
    // The stored documents of "db.collection" as relaxed extended JSON.
    std::vector<std::string> documents(const std::string& ns);
    // What an OP_MSG or OP_QUERY command answers (BSON in, BSON out).
    std::string command(const std::string& db, const std::string& body, const std::vector<std::string>& sequence);

private:
    void serve(int fd);
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> collections_;  // BSON bytes
    TcpTestServer tcp_;
};

}  // namespace strovia::testing
