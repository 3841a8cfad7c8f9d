// A log-analytics server on loopback for the tests: it reads keep-alive
// HTTP/1.1 requests to their Content-Length, parses each batch body with
// nlohmann-json and records path, headers and messages. HTTPS with a
// certificate of the suite's CA by default, plain HTTP on request. Each
// request gets the next reply the test queued (200 when none is queued).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "support/wait_bound.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qxtest {

struct LogStream;  // one accepted connection, TLS or plain

struct LogRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  nlohmann::json json;  // null when the body is no JSON
  std::chrono::steady_clock::time_point received;  // when the whole request had been read
  std::vector<std::string> messages() const;
};

struct LogReply {
  // Status: a reply with a Content-Length body. Close: the connection closes instead. Split: the
  // reply in two writes. Stall: no reply at all; the connection is held until the server stops.
  // Chunked: a chunked body in several writes, with a chunk extension and a trailer field.
  // Trickle: a head that announces a long body, then one body byte every 20 ms until the peer
  // goes or the server stops. Raw: the bytes of `raw` as they are; with `hold` the connection is
  // then held until the server stops, else it serves the next request.
  enum Kind { Status, Close, Split, Stall, Chunked, Trickle, Raw } kind = Status;
  int status = 200;
  int delayMs = 0;  // a slow reply
  std::string raw;
  bool hold = false;
};

class LogServer {
 public:
  struct Options {
    bool tls = true;
    std::string certFile, keyFile;  // default: the suite's CA-signed localhost certificate
  };
  explicit LogServer(Options options);
  LogServer();
  ~LogServer();

  int port() const { return port_; }
  // The keyword value that names this server ("1%20127.0.0.1%3Bport%3Burl").
  std::string keywordValue(const std::string& url = "/logs/in") const;
  void queueReply(LogReply reply);
  void stop();
  void restart();  // on the same port
  // Waits until `pred` holds over the requests so far, at most `timeout`.
  bool waitFor(const std::function<bool(const std::vector<LogRequest>&)>& pred,
               std::chrono::milliseconds timeout = kWait);
  std::vector<LogRequest> requests();
  int connections();  // accepted so far

 private:
  void start();
  void acceptLoop();
  void serve(int fd);
  // Holds the connection until the server stops.
  void holdUntilStopped();
  // The reply of one request; false when the connection is to end.
  bool answer(LogStream& s, const LogReply& reply);

  Options options_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> connThreads_;
  std::vector<int> connFds_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<LogRequest> requests_;
  std::deque<LogReply> replies_;
  int connections_ = 0;
  bool stopping_ = false;
};

}  // namespace qxtest
