// Runs of an agent core against a test collector on loopback: the control
// thread connects, the collector starts and stops instrumentation, the host's
// traced requests go out on the data connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/connected_agent.h"
#include "support/data_records.h"
#include "support/test_collector.h"
#include "support/wait_bound.h"

namespace qxtest {

constexpr const char* kStartReply = "qx_control_rep:action=start_instrumentation;status=starting;result=Ok;";
constexpr const char* kStopReply = "qx_control_rep:action=stop_instrumentation;status=stopping;result=Ok;";
constexpr const char* kModifyReply = "qx_control_rep:action=modify;result=Ok;";
constexpr const char* kModifyRefused =
    "qx_control_rep:result=Error:<Unable to process modify message because of stop instrument recieved or "
    "startInstrument not recieved.";

// The record that opens every data connection, with the per-run default version.
constexpr const char* kRecord99 = "\n99,NewConnection,FPGVersion:1.0\n";

constexpr const char* kAIReply = "qx_meta_data_rep:action=auto_instr_status;";

constexpr const char* kCaptureAll = "status=running;bciInstrSessionPct=100;";

enum class CollectorTransport { Tcp, Ws, Wss };
const char* transportName(CollectorTransport transport);
// A listener of the transport (WSS with the test CA's server certificate).
TestCollector::ListenFunction listenerFor(CollectorTransport transport);
// The registration reply of a collector that offers just its own transport on its port, with
// `moreFields` ("key=value;" ...) after it.
std::string replyOffering(CollectorTransport transport, const std::string& moreFields = "");

class CollectorRun {
 public:
  // Starts the agent (short waits) and waits for its control connection.
  explicit CollectorRun(const std::string& reply = TestCollector::kDefaultReply,
                        const std::string& agentType = "cppAgent");
  // The same over a transport: the collector listens on it, the agent offers only it.
  // `replyFields` ("key=value;" ...) are added to the registration reply.
  explicit CollectorRun(CollectorTransport transport, const std::string& agentType = "cppAgent",
                        const std::string& replyFields = "");
  ~CollectorRun();
  CollectorRun(const CollectorRun&) = delete;
  CollectorRun& operator=(const CollectorRun&) = delete;

  TestCollector& collector() { return qxc_; }
  ConnectedAgent& agent() { return *agent_; }
  // Every record the data pool took, in order (heart-beats included).
  DataRecordCapture& records() { return records_; }

  // Each sends its command and waits for the agent's reply line; false when none came.
  // The default start captures every transaction.
  bool start(std::string_view fields = kCaptureAll);
  bool stop(std::string_view fields = "status=stopping;");
  bool modify(std::string_view fields);

  // Sends one control line (its newline added) and waits for the agent's next control line that
  // begins with `reply`: that line, or "" when none came within `timeout`.
  std::string ask(const std::string& line, const std::string& reply,
                  std::chrono::milliseconds timeout = kWait);

  // The bytes of data connection `index` (in accept order).
  std::string dataBytes(std::size_t index = 0) const;
  // Waits until data connection `index` has brought `part`.
  bool waitForData(std::size_t index, const std::string& part) const;

 private:
  bool command(std::string_view action, std::string_view fields);
  bool commandAnswered(bool sent, std::size_t repliesBefore);
  std::size_t repliesSoFar() const;

  TestCollector qxc_;
  DataRecordCapture records_;
  std::unique_ptr<ConnectedAgent> agent_;
};

// waitFor (polls a condition within a bound) comes with support/agent_fixture.h.

// The backend descriptions the callouts of a traced request end with.
struct CalloutBackends {
  const char* db = "cartdb";
  const char* http = "pay.example";
};

// A header buffer as the host hands it in: "name$value" entries, each followed by `sep`.
std::string headerBuffer(const std::vector<std::pair<std::string, std::string>>& headers, char sep = '\x7f');

// One traced request through the exported API: a method, a database and an HTTP callout.
// With `correlated` the HTTP callout takes the outgoing correlation header, as an agent
// that puts it on the request does. False when the agent gave no handle (no run, or a
// stop pending).
bool tracedRequest(const char* btName = "/shop/cart", bool correlated = false, const CalloutBackends& backends = {});

// The record numbers of a byte stream of records, in order ("" for a heart-beat line).
std::vector<std::string> recordNumbers(const std::string& bytes);

// The records an agent's trace log says it dropped: the counts it tells at each run end, at a start
// (drops no run end told of) and at a shutdown whose data thread did not end.
long long loggedDrops(const std::string& trace);
// The request's pseudo method's record 5, which opens every data connection ahead of the pool and is
// written to the pool too when a table is made while the data thread runs.
bool isPseudoMethodRecord(const std::string& line);
// The records a data connection brought from the agent's pool: every record line but the request
// line and the opening records sent ahead of the pool (heart-beats are empty lines, no records), and
// the records of the request's pseudo method, which open every connection.
std::size_t poolRecordsReceived(const ConnectionRecord& connection);
// The records of the pool a capture took (heart-beats are no records), but the pseudo method's.
std::size_t recordsProduced(const DataRecordCapture& capture);

}  // namespace qxtest
