// A host for the trace-context tests: a small HTTP service on loopback whose
// every request is a traced transaction. Its request headers reach the library
// as a language agent hands them in (each field as it came, blanks and
// repeated fields included), and the outgoing calls it makes through the
// callout API go to a sink on loopback that records the headers they carry.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/strict_trace_context.h"

namespace qxtest {

// One request a server of this file got.
struct ReceivedRequest {
  std::string target;
  HeaderList headers;  // in order, names as sent, values without the blanks around them
};

// Records every request it gets and answers each with an empty 200.
class HeaderSink {
 public:
  HeaderSink();
  ~HeaderSink();
  HeaderSink(const HeaderSink&) = delete;
  HeaderSink& operator=(const HeaderSink&) = delete;
  int port() const { return port_; }
  std::vector<ReceivedRequest> requests() const;
  // Forgets the requests so far.
  void clear();

 private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex lock_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

// What one transaction of the host gave back: the span texts of the transaction and of its callouts.
struct HostTransaction {
  std::string target;
  bool traced = false;  // the library gave the request a transaction
  std::string span;
  std::vector<std::string> calloutSpans;
};

// The host. A request's target says what its transaction does: "/path?calls=N&via=getters|block&callout=0|1"
// makes N outgoing calls (1 when not given) to the sink, each inside an HTTP callout of kCalloutMethod unless
// callout=0, carrying the trace context from the traceparent and tracestate getters (via=getters, the default)
// or the lines of the propagation block (via=block).
class TraceHost {
 public:
  // File it as an HTTP callout for the outgoing calls to be callouts.
  static constexpr const char* kCalloutMethod = "TraceHost.callOut";

  explicit TraceHost(int sinkPort);
  ~TraceHost();
  TraceHost(const TraceHost&) = delete;
  TraceHost& operator=(const TraceHost&) = delete;
  int port() const { return port_; }
  // The transactions so far, in order.
  std::vector<HostTransaction> transactions() const;

 private:
  void serve();
  HostTransaction run(const ReceivedRequest& request);
  int sinkPort_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex lock_;
  std::vector<HostTransaction> transactions_;
  std::thread thread_;
};

// Sends GET `target` to the server on `port` with `headers`, each written as "name:value" with nothing added,
// and waits (kWait) for the reply: its status, or -1 when none came.
int sendRequest(int port, const std::string& target, const HeaderList& headers);

}  // namespace qxtest
