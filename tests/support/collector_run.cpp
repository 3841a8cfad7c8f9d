#include "support/collector_run.h"

#include "QXMethodManager.h"

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "qxcore.h"
#include "support/test_certs.h"
#include "support/wait_bound.h"

namespace qxtest {

namespace {
constexpr TestCollector::Ms kReplyWait = kWait;
}  // namespace

CollectorRun::CollectorRun(const std::string& reply, const std::string& agentType) : qxc_(reply) {
  useShortControlWaits();
  agent_ = std::make_unique<ConnectedAgent>(qxc_.port(), agentType);
  qxc_.waitForConnections(ConnKind::Control, 1, kReplyWait);
}

const char* transportName(CollectorTransport transport) {
  switch (transport) {
    case CollectorTransport::Tcp: return "TCP";
    case CollectorTransport::Ws: return "WS";
    case CollectorTransport::Wss: break;
  }
  return "WSS";
}

TestCollector::ListenFunction listenerFor(CollectorTransport transport) {
  if (transport == CollectorTransport::Tcp) return listenTcp;
  WsOptions options;
  if (transport == CollectorTransport::Wss) {
    options.tls = true;
    options.certFile = testCertificates().serverCert;
    options.keyFile = testCertificates().serverKey;
  }
  return websocketListen(options);
}

std::string replyOffering(CollectorTransport transport, const std::string& moreFields) {
  return std::string("qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;supportedProtocols=") + transportName(transport) +
         ":{port};" + moreFields + "\n";
}

CollectorRun::CollectorRun(CollectorTransport transport, const std::string& agentType,
                           const std::string& replyFields)
    : qxc_(replyOffering(transport, replyFields), 0, listenerFor(transport)) {
  useShortControlWaits();
  agent_ = std::make_unique<ConnectedAgent>(qxc_.port(), agentType,
                                            std::string(transportName(transport)) + ":" + std::to_string(qxc_.port()));
  qxc_.waitForConnections(ConnKind::Control, 1, kReplyWait);
}

CollectorRun::~CollectorRun() { agent_.reset(); }

std::size_t CollectorRun::repliesSoFar() const {
  return qxc_.countLines(ConnKind::Control, startsWith("qx_control_rep:"));
}

bool CollectorRun::commandAnswered(bool sent, std::size_t repliesBefore) {
  return sent && qxc_.waitForLines(ConnKind::Control, startsWith("qx_control_rep:"), repliesBefore + 1, kReplyWait);
}

// The command goes to the newest control connection once the agent has its registration reply: a
// connection just accepted after a restart may not have it yet.
bool CollectorRun::command(std::string_view action, std::string_view fields) {
  const std::size_t before = repliesSoFar();
  const std::string line = "qx_control_req:action=" + std::string(action) + ";" + std::string(fields) + "\n";
  return commandAnswered(qxc_.sendControlTo("", line, kReplyWait), before);
}

bool CollectorRun::start(std::string_view fields) { return command("start_instrumentation", fields); }

bool CollectorRun::stop(std::string_view fields) { return command("stop_instrumentation", fields); }

bool CollectorRun::modify(std::string_view fields) { return command("modify", fields); }

namespace {

// The index (accept order) of the newest control connection that took its registration reply and is
// open: the one sendControl writes to.
std::optional<std::size_t> newestControlIndex(const std::vector<ConnectionRecord>& conns) {
  for (std::size_t i = conns.size(); i-- > 0;)
    if (conns[i].ready && conns[i].open) return i;
  return std::nullopt;
}

// The lines of `conn` that begin with `prefix`.
std::vector<std::string> linesStartingWith(const ConnectionRecord& conn, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : conn.lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

}  // namespace

std::string CollectorRun::ask(const std::string& line, const std::string& reply, std::chrono::milliseconds timeout) {
  // The reply comes on the connection the line goes to: lines an earlier connection still brings (one the
  // collector stopped reading, say) answer something else.
  const std::optional<std::size_t> conn = newestControlIndex(qxc_.connections(ConnKind::Control));
  if (!conn) return "";
  const std::size_t before = linesStartingWith(qxc_.connections(ConnKind::Control)[*conn], reply).size();
  std::string answer;
  const auto answered = [&] {
    const std::vector<ConnectionRecord> conns = qxc_.connections(ConnKind::Control);
    if (*conn >= conns.size()) return false;
    // The first reply after the line: one that follows it at once answers something else.
    const std::vector<std::string> replies = linesStartingWith(conns[*conn], reply);
    if (replies.size() <= before) return false;
    answer = replies[before];
    return true;
  };
  if (!qxc_.sendControl(line + "\n") || !qxc_.waitUntil(answered, timeout)) return "";
  return answer;
}

std::string CollectorRun::dataBytes(std::size_t index) const {
  auto conns = qxc_.connections(ConnKind::Data);
  return index < conns.size() ? conns[index].bytes : std::string();
}

bool CollectorRun::waitForData(std::size_t index, const std::string& part) const {
  return qxc_.waitUntil([&] { return dataBytes(index).find(part) != std::string::npos; }, kReplyWait);
}

std::string headerBuffer(const std::vector<std::pair<std::string, std::string>>& headers, char sep) {
  std::string b;
  for (const auto& [name, value] : headers) b += name + "$" + value + sep;
  return b;
}

bool tracedRequest(const char* btName, bool correlated, const CalloutBackends& backends) {
  qxBTHandle h = qx_bt_begin(btName, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h) return false;
  qx_method_entry(h, "checkout");
  qx_ip_db_callout_begin("queryCart", h, "select * from cart where id = ?", nullptr);
  qx_ip_db_callout_end("queryCart", backends.db, h, nullptr);
  qx_ip_http_callout_begin("payment", h, "http://pay.example/charge");
  if (correlated) get_custom_qx_header(h);
  qx_ip_http_callout_end("payment", backends.http, h, nullptr);
  qx_method_exit(h, "checkout", nullptr);
  return qx_bt_end(h, 200, 0, nullptr) == 0;
}

std::vector<std::string> recordNumbers(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = bytes.find('\n'); nl != std::string::npos; nl = bytes.find('\n', start)) {
    std::string line = bytes.substr(start, nl - start);
    out.push_back(line.substr(0, line.find(',')));
    start = nl + 1;
  }
  return out;
}

long long loggedDrops(const std::string& trace) {
  static const std::regex told(
      "(Run ended: records dropped = |Records dropped since the last run ended = |"
      "The data thread did not end at shutdown: records dropped so far = )([0-9]+)");
  long long sum = 0;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), told); it != std::sregex_iterator(); ++it)
    sum += std::stoll((*it)[2].str());
  return sum;
}

bool isPseudoMethodRecord(const std::string& line) {
  return line.rfind(std::string("5,") + QX_DEFAULT_METHOD_NAME + ",", 0) == 0;
}

std::size_t poolRecordsReceived(const ConnectionRecord& connection) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < connection.lines.size(); ++i) {
    const std::string& l = connection.lines[i];
    if (l.empty() || l.rfind("99,", 0) == 0 || l.rfind("110,", 0) == 0 || l.rfind("111,", 0) == 0 ||
        isPseudoMethodRecord(l))
      continue;
    ++n;
  }
  return n;
}

std::size_t recordsProduced(const DataRecordCapture& capture) {
  std::size_t n = 0;
  for (const std::string& r : capture.records()) n += r != "\n" && !isPseudoMethodRecord(r);
  return n;
}

}  // namespace qxtest
