// A collector on loopback that the suite owns. It accepts the agent's control,
// data and auto-sensor connections on one port, tells them apart by their
// registration line, answers the control registration, sends commands on the
// control connection and records every byte and line it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/collector_transport.h"
#include "support/wait_bound.h"

namespace qxtest {

enum class ConnKind { Unknown, Control, Data, AutoSensor, Discovery, Bulk };

const char* connKindName(ConnKind kind);
// The kind a first line announces; Unknown for any other line.
ConnKind kindOfRegistration(std::string_view line);

// A registration line cut into its prefix (with the ":") and its key=value fields, in order.
struct RegistrationLine {
  std::string prefix;
  std::vector<std::pair<std::string, std::string>> fields;
  bool has(std::string_view key) const;
  // The value of the first field named `key`; empty when there is none.
  std::string value(std::string_view key) const;
};
RegistrationLine parseRegistration(std::string_view line);

// What one accepted connection brought.
struct ConnectionRecord {
  ConnKind kind = ConnKind::Unknown;  // Unknown until the first line is complete, or for a foreign line
  std::string bytes;                  // every byte received, in order (in counting mode: up to the first line)
  std::size_t received = 0;           // the number of bytes received, also in counting mode
  std::vector<std::string> lines;     // the complete lines among them, without their "\n"
  bool ready = false;                 // first line seen and (for control) the reply written
  bool open = true;                   // false once either side closed it
  // After crash() or resetConnections(): the bytes that had reached the collector's side and were not read yet, which went
  // with it (on plain TCP; exact for a stalled connection, whose reader reads nothing more).
  std::string unreadAtCrash;
  std::optional<WsSessionInfo> websocket;  // on a websocket transport: the session, kept up as messages arrive
};

using LinePredicate = std::function<bool(const std::string&)>;
LinePredicate startsWith(std::string prefix);
LinePredicate contains(std::string part);

class TestCollector {
 public:
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;
  // Answer to a control registration line; an empty text sends nothing.
  using ReplyFunction = std::function<std::string(const std::string& registrationLine)>;

  // "{port}" in a reply text stands for this collector's port.
  static constexpr const char* kDefaultReply =
      "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;supportedProtocols=TCP:{port};\n";

  // What the collector writes in answer to a control line: each write after `pause`, as a write of
  // its own; the connection is closed after the last when `closeAfter`.
  struct ControlAnswer {
    std::vector<std::string> writes;
    Ms pause{0};
    bool closeAfter = false;
  };
  // Sees every control line after the registration, on the connection's reader; nullopt: no answer.
  using LineResponder = std::function<std::optional<ControlAnswer>(const std::string& line)>;

  // Opens the listener of a transport on a port (0: an ephemeral one).
  using ListenFunction = std::function<std::unique_ptr<PeerListener>(int port)>;

  // Listens on 127.0.0.1 at `port` right away, over plain TCP unless another transport is given.
  explicit TestCollector(std::string reply = kDefaultReply, int port = 0, ListenFunction listen = listenTcp);
  ~TestCollector();
  TestCollector(const TestCollector&) = delete;
  TestCollector& operator=(const TestCollector&) = delete;

  int port() const { return port_; }
  bool accepting() const;

  // The reply to the next control registrations.
  void setReply(std::string reply);
  void setReplyFunction(ReplyFunction reply);
  // A silent collector writes nothing: no replies, and the send calls below return false.
  void setSilent(bool silent);
  // The next replies go out in two writes: the first `firstBytes` bytes, then after `pause` the rest
  // (0: in one write).
  void setReplySplit(std::size_t firstBytes, Ms pause);
  // In counting mode a connection whose first line is complete keeps no more bytes or lines, only
  // their number (for throughput measurements, where keeping them would cost more than sending them).
  void setCountingOnly(bool on);
  // Answers control lines (the file service of file_service.h uses it).
  void setLineResponder(LineResponder responder);
  // While set, the connections of the kind read nothing more once their first line is in: what
  // their peer writes backs up in the network. Unknown lets every connection read again. With
  // `appName` only the connections whose first line names that application stall.
  void setStalled(ConnKind kind, std::string appName = {});

  // Writes on the newest open control connection (after its reply); false when there is none.
  bool sendControl(std::string_view bytes);
  // Writes on connection `index` of the kind (in accept order) while it is open; false otherwise.
  // An upload's bytes go this way on its bulk connection.
  bool sendOn(ConnKind kind, std::size_t index, std::string_view bytes);
  // Writes on the newest open control connection whose registration names application `appName`,
  // waiting up to `wait` for the application to register; false when none does.
  bool sendControlTo(std::string_view appName, std::string_view bytes, Ms wait = kWait);
  bool sendHeartBeat(int dataConnState = 1, int autoSensorConnState = 1);
  bool sendStart(std::string_view fields = "status=running;");
  bool sendModify(std::string_view fields);
  bool sendStop(std::string_view fields = "status=stopping;");

  // Closes every connection and stops listening: connects are refused until restart().
  // kill, restart and accepting belong to the thread that owns the collector.
  void kill();
  // Goes down as a collector that reads what reached it before it goes: stops accepting, ends the
  // direction to the agent, reads each connection until the agent closes it (at most `bound`), then
  // closes everything as kill() does. (A collector that closes with bytes unread loses them in the
  // network; nothing the agent does can count those.)
  void killAfterReading(Ms bound);
  // Goes down as a collector process that dies: every connection is reset at once, unlike kill(),
  // whose readers read what had reached them first. What had reached a connection unread is kept in
  // its unreadAtCrash and not recorded as received.
  void crash();
  // Resets every connection of the kind (Unknown: of every kind) as crash() does, and goes on
  // listening.
  void resetConnections(ConnKind kind);
  // Listens again on the same port; what was recorded stays.
  void restart();

  // Snapshots of the recordings; a kind's connections are in the order they were accepted.
  std::vector<ConnectionRecord> connections(ConnKind kind) const;
  std::size_t connectionCount(ConnKind kind) const;  // ready connections of the kind
  std::vector<std::string> lines(ConnKind kind) const;
  std::string bytes(ConnKind kind) const;
  std::size_t receivedBytes(ConnKind kind) const;  // every connection of the kind, counting mode or not
  std::size_t countLines(ConnKind kind, const LinePredicate& match) const;
  // The lines that match `match` behind the first line that matches `after`; counted in place, for
  // connections that carry too much to copy on every look.
  std::size_t countLinesAfter(ConnKind kind, const LinePredicate& after, const LinePredicate& match) const;

  // Waits: each returns as soon as the condition holds, or when `timeout` has passed.
  bool waitForConnections(ConnKind kind, std::size_t count, Ms timeout) const;
  std::optional<std::string> waitForLine(ConnKind kind, const LinePredicate& match, Ms timeout) const;
  bool waitForLines(ConnKind kind, const LinePredicate& match, std::size_t count, Ms timeout) const;
  bool waitForLinesAfter(ConnKind kind, const LinePredicate& after, const LinePredicate& match, std::size_t count,
                         Ms timeout) const;
  // `match` sees all bytes of the kind, concatenated in accept order.
  bool waitForBytes(ConnKind kind, const std::function<bool(const std::string&)>& match, Ms timeout) const;
  // Waits until connection `index` of the kind (in accept order) has been closed.
  bool waitForClosed(ConnKind kind, std::size_t index, Ms timeout) const;
  // Any condition; it runs outside the collector's lock, so it may call the accessors (of any collector).
  bool waitUntil(const std::function<bool()>& condition, Ms timeout) const;

 private:
  struct Peer;
  void startListening();
  bool stopListening();  // false when it was not listening
  void endPeers();
  void acceptLoop();
  void readLoop(std::shared_ptr<Peer> peer, std::size_t record);
  std::string absorb(std::size_t record, const char* data, std::size_t len, std::vector<std::string>* controlLines);
  void answerLines(Peer& peer, const std::vector<std::string>& lines);
  void markClosed(std::size_t record);
  void waitWhileStalled(std::size_t record);
  void noteWebsocket(std::size_t record, const PeerStream& stream);
  std::string replyFor(const std::string& line) const;
  void sendReply(Peer& peer, const std::string& reply) const;
  std::shared_ptr<Peer> newestControlPeer(std::string_view appName = {}) const;
  std::vector<const ConnectionRecord*> recordsOf(ConnKind kind) const;  // caller holds mutex_
  std::size_t countAfterLocked(ConnKind kind, const LinePredicate& after, const LinePredicate& match) const;
  bool waitLocked(Ms timeout, const std::function<bool()>& condition) const;

  int port_ = 0;
  ListenFunction listen_;
  std::unique_ptr<PeerListener> listener_;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;  // bumped on every change of the recordings
  std::vector<ConnectionRecord> records_;
  std::vector<std::size_t> line_starts_;  // per record: where its unfinished line begins
  std::vector<bool> reader_parked_;       // per record: its reader waits out a reset
  int resetting_ = 0;                     // resets under way: readers park before their next read
  std::vector<std::shared_ptr<Peer>> peers_;
  ReplyFunction reply_;
  LineResponder responder_;
  bool silent_ = false;
  bool counting_ = false;
  ConnKind stalled_ = ConnKind::Unknown;
  std::string stalledApp_;
  std::size_t reply_split_ = 0;
  Ms reply_pause_{0};
};

// Listens with listenWebsocket: TestCollector(reply, 0, websocketListen()) is a collector on websocket.
TestCollector::ListenFunction websocketListen(WsOptions options = {});

}  // namespace qxtest
