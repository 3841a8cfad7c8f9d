#include "support/test_collector.h"

#include <algorithm>
#include <cstdio>

namespace qxtest {
namespace {

struct KindPrefix {
  const char* prefix;
  ConnKind kind;
};

constexpr KindPrefix kRegistrationPrefixes[] = {
    {"qx_ctrl_msg_req:", ConnKind::Control},
    {"trv_saas_auth_agent_msg_req:", ConnKind::Control},
    {"qx_data_msg_req:", ConnKind::Data},
    {"auto_sensor_thread_hotspot_data_req:", ConnKind::AutoSensor},
    {"agent_post_data_req:", ConnKind::Discovery},
    {"download_file_data_req:", ConnKind::Bulk},
    {"upload_file_data_req:", ConnKind::Bulk},
    {"QexalonMessage ", ConnKind::Bulk},  // a structured result file
};

constexpr TestCollector::Ms kPollStep{50};

// Equal but for the messages.
bool sameSessionState(const WsSessionInfo& a, const WsSessionInfo& b) {
  return a.requestPath == b.requestPath && a.subProtocol == b.subProtocol && a.hostHeader == b.hostHeader &&
         a.tls == b.tls && a.upgraded == b.upgraded && a.failure == b.failure;
}

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string replacePort(std::string text, int port) {
  const std::string placeholder = "{port}";
  const std::string value = std::to_string(port);
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
    text.replace(at, placeholder.size(), value), at += value.size();
  return text;
}

}  // namespace

const char* connKindName(ConnKind kind) {
  switch (kind) {
    case ConnKind::Control: return "control";
    case ConnKind::Data: return "data";
    case ConnKind::AutoSensor: return "auto-sensor";
    case ConnKind::Discovery: return "discovery";
    case ConnKind::Bulk: return "bulk";
    case ConnKind::Unknown: break;
  }
  return "unknown";
}

ConnKind kindOfRegistration(std::string_view line) {
  for (const KindPrefix& p : kRegistrationPrefixes)
    if (line.substr(0, std::string_view(p.prefix).size()) == p.prefix) return p.kind;
  return ConnKind::Unknown;
}

bool RegistrationLine::has(std::string_view key) const {
  for (const auto& f : fields)
    if (f.first == key) return true;
  return false;
}

std::string RegistrationLine::value(std::string_view key) const {
  for (const auto& f : fields)
    if (f.first == key) return f.second;
  return {};
}

RegistrationLine parseRegistration(std::string_view line) {
  RegistrationLine out;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return out;
  out.prefix = std::string(line.substr(0, colon + 1));
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (isBlank(field)) continue;
    std::size_t eq = field.find('=');
    out.fields.emplace_back(std::string(field.substr(0, eq)),
                            eq == std::string_view::npos ? std::string() : std::string(field.substr(eq + 1)));
  }
  return out;
}

LinePredicate startsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& line) { return line.rfind(prefix, 0) == 0; };
}

LinePredicate contains(std::string part) {
  return [part = std::move(part)](const std::string& line) { return line.find(part) != std::string::npos; };
}

struct TestCollector::Peer {
  std::unique_ptr<PeerStream> stream;
  std::thread reader;
  std::size_t record = 0;
};

TestCollector::TestCollector(std::string reply, int port, ListenFunction listen)
    : port_(port), listen_(std::move(listen)) {
  setReply(std::move(reply));
  startListening();
}

TestCollector::~TestCollector() { kill(); }

void TestCollector::startListening() {
  listener_ = listen_(port_);
  port_ = listener_->port();
  stopping_ = false;
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

bool TestCollector::accepting() const { return listener_ != nullptr; }

void TestCollector::setReply(std::string reply) {
  setReplyFunction([reply = std::move(reply)](const std::string&) { return reply; });
}

void TestCollector::setReplyFunction(ReplyFunction reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  reply_ = std::move(reply);
}

void TestCollector::setSilent(bool silent) {
  std::lock_guard<std::mutex> hold(mutex_);
  silent_ = silent;
}

void TestCollector::setCountingOnly(bool on) {
  std::lock_guard<std::mutex> hold(mutex_);
  counting_ = on;
}

void TestCollector::setReplySplit(std::size_t firstBytes, Ms pause) {
  std::lock_guard<std::mutex> hold(mutex_);
  reply_split_ = firstBytes;
  reply_pause_ = pause;
}

void TestCollector::sendReply(Peer& peer, const std::string& reply) const {
  std::size_t split;
  Ms pause;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    split = reply_split_;
    pause = reply_pause_;
  }
  if (split == 0 || split >= reply.size()) {
    peer.stream->send(reply);
    return;
  }
  peer.stream->send(std::string_view(reply).substr(0, split));
  std::this_thread::sleep_for(pause);
  peer.stream->send(std::string_view(reply).substr(split));
}

void TestCollector::acceptLoop() {
  while (!stopping_) {
    std::unique_ptr<PeerStream> stream = listener_->accept(kPollStep);
    if (!stream) continue;
    auto peer = std::make_shared<Peer>();
    peer->stream = std::move(stream);
    std::lock_guard<std::mutex> hold(mutex_);
    peer->record = records_.size();
    records_.emplace_back();
    line_starts_.push_back(0);
    reader_parked_.push_back(false);
    peers_.push_back(peer);
    peer->reader = std::thread([this, peer] { readLoop(peer, peer->record); });
    ++version_;
    changed_.notify_all();
  }
}

void TestCollector::readLoop(std::shared_ptr<Peer> peer, std::size_t record) {
  char buf[65536];
  for (;;) {
    waitWhileStalled(record);
    long n = peer->stream->receive(buf, sizeof buf, kPollStep);
    noteWebsocket(record, *peer->stream);
    if (n < 0) break;
    // A reader reads to the end of its stream, also while the collector is killed: what reached the
    // collector is recorded, as a collector that went down would have read it. kill() ends every stream.
    if (n == 0) continue;
    std::vector<std::string> controlLines;
    std::string registration = absorb(record, buf, static_cast<std::size_t>(n), &controlLines);
    answerLines(*peer, controlLines);
    if (registration.empty()) continue;
    std::string reply = replyFor(registration);
    if (!reply.empty()) sendReply(*peer, reply);
    std::lock_guard<std::mutex> hold(mutex_);
    records_[record].ready = true;
    ++version_;
    changed_.notify_all();
  }
  markClosed(record);
}

// Records the bytes and their complete lines. Returns the registration line
// when these bytes completed the first line of a control connection.
std::string TestCollector::absorb(std::size_t record, const char* data, std::size_t len,
                                  std::vector<std::string>* controlLines) {
  std::lock_guard<std::mutex> hold(mutex_);
  ConnectionRecord& rec = records_[record];
  rec.received += len;
  if (counting_ && !rec.lines.empty()) {
    ++version_;
    changed_.notify_all();
    return {};
  }
  std::size_t& start = line_starts_[record];
  std::size_t scan = rec.bytes.size();
  rec.bytes.append(data, len);
  std::string registration;
  for (std::size_t nl = rec.bytes.find('\n', scan); nl != std::string::npos; nl = rec.bytes.find('\n', start)) {
    rec.lines.push_back(rec.bytes.substr(start, nl - start));
    start = nl + 1;
    if (rec.lines.size() > 1) {
      if (rec.kind == ConnKind::Control && responder_) controlLines->push_back(rec.lines.back());
      continue;
    }
    rec.kind = kindOfRegistration(rec.lines.front());
    if (rec.kind == ConnKind::Control)
      registration = rec.lines.front() + "\n";
    else
      rec.ready = true;
  }
  ++version_;
  changed_.notify_all();
  return registration;
}

void TestCollector::setStalled(ConnKind kind, std::string appName) {
  std::lock_guard<std::mutex> hold(mutex_);
  stalled_ = kind;
  stalledApp_ = std::move(appName);
  ++version_;
  changed_.notify_all();
}

void TestCollector::waitWhileStalled(std::size_t record) {
  std::unique_lock<std::mutex> hold(mutex_);
  auto stalled = [&] {
    const ConnectionRecord& rec = records_[record];
    if (stalled_ == ConnKind::Unknown || rec.kind != stalled_) return false;
    return stalledApp_.empty() || parseRegistration(rec.lines.front()).value("appName") == stalledApp_;
  };
  for (;;) {
    if (resetting_ != 0) {
      // A reset waits for the reader to stand here, away from its socket.
      reader_parked_[record] = true;
      changed_.notify_all();
      while (resetting_ != 0) changed_.wait(hold);
      reader_parked_[record] = false;
      continue;
    }
    if (stopping_ || !stalled()) return;
    changed_.wait_for(hold, kPollStep);
  }
}

void TestCollector::setLineResponder(LineResponder responder) {
  std::lock_guard<std::mutex> hold(mutex_);
  responder_ = std::move(responder);
}

void TestCollector::answerLines(Peer& peer, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  LineResponder responder;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (silent_) return;
    responder = responder_;
  }
  if (!responder) return;
  for (const std::string& line : lines) {
    std::optional<ControlAnswer> answer = responder(line);
    if (!answer) continue;
    for (const std::string& bytes : answer->writes) {
      if (answer->pause.count() > 0) std::this_thread::sleep_for(answer->pause);
      peer.stream->send(bytes);
    }
    if (answer->closeAfter) peer.stream->shutdown();
  }
}

// Brings the record's websocket session up to date: messages are only ever added, so only the new ones are fetched.
void TestCollector::noteWebsocket(std::size_t record, const PeerStream& stream) {
  std::size_t known = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::optional<WsSessionInfo>& seen = records_[record].websocket;
    known = seen ? seen->messages.size() : 0;
  }
  std::optional<WsSessionInfo> now = stream.websocketInfoSince(known);
  if (!now) return;
  std::lock_guard<std::mutex> hold(mutex_);
  std::optional<WsSessionInfo>& seen = records_[record].websocket;
  if (seen && now->messages.empty() && sameSessionState(*seen, *now)) return;  // nothing new: waiters stay asleep
  if (seen) {
    std::vector<std::pair<char, std::size_t>> added = std::move(now->messages);
    now->messages = std::move(seen->messages);
    now->messages.insert(now->messages.end(), added.begin(), added.end());
  }
  seen = std::move(now);
  ++version_;
  changed_.notify_all();
}

void TestCollector::markClosed(std::size_t record) {
  std::lock_guard<std::mutex> hold(mutex_);
  records_[record].open = false;
  ++version_;
  changed_.notify_all();
}

std::string TestCollector::replyFor(const std::string& line) const {
  ReplyFunction reply;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (silent_ || !reply_) return {};
    reply = reply_;
  }
  return replacePort(reply(line), port_);
}

std::shared_ptr<TestCollector::Peer> TestCollector::newestControlPeer(std::string_view appName) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (silent_) return nullptr;
  for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) {
    const ConnectionRecord& rec = records_[(*it)->record];
    if (rec.kind != ConnKind::Control || !rec.ready || !rec.open) continue;
    if (appName.empty() || parseRegistration(rec.lines.front()).value("appName") == appName) return *it;
  }
  return nullptr;
}

bool TestCollector::sendControl(std::string_view bytes) {
  std::shared_ptr<Peer> peer = newestControlPeer();
  return peer && peer->stream->send(bytes);
}

bool TestCollector::sendOn(ConnKind kind, std::size_t index, std::string_view bytes) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t seen = 0;
    for (const auto& p : peers_) {
      const ConnectionRecord& rec = records_[p->record];
      if (rec.kind != kind) continue;
      if (seen++ == index) {
        if (rec.open) peer = p;
        break;
      }
    }
  }
  return peer && peer->stream->send(bytes);
}

bool TestCollector::sendControlTo(std::string_view appName, std::string_view bytes, Ms wait) {
  std::shared_ptr<Peer> peer;
  waitUntil([&] { return (peer = newestControlPeer(appName)) != nullptr; }, wait);
  return peer && peer->stream->send(bytes);
}

bool TestCollector::sendHeartBeat(int dataConnState, int autoSensorConnState) {
  char line[160];
  int n = snprintf(line, sizeof line, "qx_control_req:action=reconnect;heartBeat;dataConnState=%d;AutosensorConnState=%d;\n",
                   dataConnState, autoSensorConnState);
  return sendControl(std::string_view(line, static_cast<std::size_t>(n)));
}

bool TestCollector::sendStart(std::string_view fields) {
  return sendControl("qx_control_req:action=start_instrumentation;" + std::string(fields) + "\n");
}

bool TestCollector::sendModify(std::string_view fields) {
  return sendControl("qx_control_req:action=modify;" + std::string(fields) + "\n");
}

bool TestCollector::sendStop(std::string_view fields) {
  return sendControl("qx_control_req:action=stop_instrumentation;" + std::string(fields) + "\n");
}

void TestCollector::kill() {
  if (stopListening()) endPeers();
}

void TestCollector::killAfterReading(Ms bound) {
  if (!stopListening()) return;
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    peers = peers_;
  }
  for (const auto& peer : peers) peer->stream->shutdownSending();
  waitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& peer : peers)
          if (records_[peer->record].open) return false;
        return true;
      },
      bound);
  endPeers();
}

void TestCollector::resetConnections(ConnKind kind) {
  std::vector<std::shared_ptr<Peer>> peers;
  std::unique_lock<std::mutex> hold(mutex_);
  for (const auto& peer : peers_)
    if (kind == ConnKind::Unknown || records_[peer->record].kind == kind) peers.push_back(peer);
  // Every reader of the collector stops reading first (each within one poll step), so that none is
  // on a socket that is reset under it and what reached a connection unread stays unread.
  ++resetting_;
  changed_.notify_all();
  changed_.wait(hold, [&] {
    for (const auto& peer : peers_)
      if (records_[peer->record].open && !reader_parked_[peer->record]) return false;
    return true;
  });
  for (const auto& peer : peers) records_[peer->record].unreadAtCrash = peer->stream->abort();
  --resetting_;
  ++version_;
  changed_.notify_all();
}

void TestCollector::crash() {
  if (!listener_) return;
  // Before the listener stops: stopping wakes the stalled readers, which would read on.
  resetConnections(ConnKind::Unknown);
  stopListening();
  endPeers();
}

bool TestCollector::stopListening() {
  if (!listener_) return false;
  stopping_ = true;
  listener_->shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  listener_.reset();  // from here on connects are refused
  return true;
}

void TestCollector::endPeers() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    peers.swap(peers_);
  }
  for (const auto& peer : peers) peer->stream->shutdown();
  for (const auto& peer : peers)
    if (peer->reader.joinable()) peer->reader.join();
}

void TestCollector::restart() {
  if (!listener_) startListening();
}

std::vector<const ConnectionRecord*> TestCollector::recordsOf(ConnKind kind) const {
  std::vector<const ConnectionRecord*> out;
  for (const ConnectionRecord& rec : records_)
    if (rec.kind == kind) out.push_back(&rec);
  return out;
}

std::vector<ConnectionRecord> TestCollector::connections(ConnKind kind) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<ConnectionRecord> out;
  for (const ConnectionRecord* rec : recordsOf(kind)) out.push_back(*rec);
  return out;
}

std::size_t TestCollector::connectionCount(ConnKind kind) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::size_t n = 0;
  for (const ConnectionRecord* rec : recordsOf(kind)) n += rec->ready ? 1 : 0;
  return n;
}

std::vector<std::string> TestCollector::lines(ConnKind kind) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out;
  for (const ConnectionRecord* rec : recordsOf(kind)) out.insert(out.end(), rec->lines.begin(), rec->lines.end());
  return out;
}

std::string TestCollector::bytes(ConnKind kind) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string out;
  for (const ConnectionRecord* rec : recordsOf(kind)) out += rec->bytes;
  return out;
}

std::size_t TestCollector::receivedBytes(ConnKind kind) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::size_t n = 0;
  for (const ConnectionRecord* rec : recordsOf(kind)) n += rec->received;
  return n;
}

std::size_t TestCollector::countLines(ConnKind kind, const LinePredicate& match) const {
  std::size_t n = 0;
  for (const std::string& line : lines(kind)) n += match(line) ? 1 : 0;
  return n;
}

bool TestCollector::waitLocked(Ms timeout, const std::function<bool()>& condition) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_until(hold, Clock::now() + timeout, condition);
}

bool TestCollector::waitForConnections(ConnKind kind, std::size_t count, Ms timeout) const {
  return waitLocked(timeout, [&] {
    std::size_t n = 0;
    for (const ConnectionRecord* rec : recordsOf(kind)) n += rec->ready ? 1 : 0;
    return n >= count;
  });
}

std::optional<std::string> TestCollector::waitForLine(ConnKind kind, const LinePredicate& match, Ms timeout) const {
  std::optional<std::string> found;
  waitLocked(timeout, [&] {
    for (const ConnectionRecord* rec : recordsOf(kind))
      for (const std::string& line : rec->lines)
        if (match(line)) return found.emplace(line), true;
    return false;
  });
  return found;
}

bool TestCollector::waitForLines(ConnKind kind, const LinePredicate& match, std::size_t count, Ms timeout) const {
  return waitLocked(timeout, [&] {
    std::size_t n = 0;
    for (const ConnectionRecord* rec : recordsOf(kind))
      for (const std::string& line : rec->lines) n += match(line) ? 1 : 0;
    return n >= count;
  });
}

std::size_t TestCollector::countAfterLocked(ConnKind kind, const LinePredicate& after,
                                            const LinePredicate& match) const {
  std::size_t n = 0;
  bool behind = false;
  for (const ConnectionRecord* rec : recordsOf(kind))
    for (const std::string& line : rec->lines) {
      if (behind) n += match(line) ? 1 : 0;
      else behind = after(line);
    }
  return n;
}

std::size_t TestCollector::countLinesAfter(ConnKind kind, const LinePredicate& after, const LinePredicate& match) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return countAfterLocked(kind, after, match);
}

bool TestCollector::waitForLinesAfter(ConnKind kind, const LinePredicate& after, const LinePredicate& match,
                                      std::size_t count, Ms timeout) const {
  return waitLocked(timeout, [&] { return countAfterLocked(kind, after, match) >= count; });
}

bool TestCollector::waitForBytes(ConnKind kind, const std::function<bool(const std::string&)>& match,
                                 Ms timeout) const {
  return waitLocked(timeout, [&] {
    std::string all;
    for (const ConnectionRecord* rec : recordsOf(kind)) all += rec->bytes;
    return match(all);
  });
}

bool TestCollector::waitForClosed(ConnKind kind, std::size_t index, Ms timeout) const {
  return waitLocked(timeout, [&] {
    std::vector<const ConnectionRecord*> recs = recordsOf(kind);
    return index < recs.size() && !recs[index]->open;
  });
}

bool TestCollector::waitUntil(const std::function<bool()>& condition, Ms timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      seen = version_;
    }
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    // A change in another collector is not signalled here: look again at least every poll step.
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_until(hold, std::min(deadline, Clock::now() + kPollStep), [&] { return version_ != seen; });
  }
}

TestCollector::ListenFunction websocketListen(WsOptions options) {
  return [options = std::move(options)](int port) { return listenWebsocket(port, options); };
}

}  // namespace qxtest
