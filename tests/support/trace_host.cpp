#include "support/trace_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include "qxcore.h"
#include "support/wait_bound.h"

namespace qxtest {

namespace {

using Clock = std::chrono::steady_clock;

int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("trace host: cannot listen");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void stopListening(int fd, std::thread& thread) {
  ::shutdown(fd, SHUT_RDWR);
  if (thread.joinable()) thread.join();
  ::close(fd);
}

// Reads from `fd` until `done` holds over what came, the peer closes or kWait has passed.
template <typename Done>
std::string readUntil(int fd, Done done) {
  std::string in;
  const Clock::time_point end = Clock::now() + kWait;
  char buf[8192];
  while (!done(in)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    long n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

bool headComplete(const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; }

std::string_view withoutBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The request line's target and the header fields of a request head; values as they stand after the colon,
// or without the blanks around them with `trim`.
ReceivedRequest parseHead(const std::string& in, bool trim) {
  ReceivedRequest r;
  const std::string head = in.substr(0, in.find("\r\n\r\n"));
  size_t eol = head.find("\r\n");
  const std::string line = head.substr(0, eol);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 != std::string::npos && sp2 > sp1) r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (eol != std::string::npos) {
    const size_t next = head.find("\r\n", eol + 2);
    const std::string field = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
    const size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::string_view value = std::string_view(field).substr(colon + 1);
      r.headers.emplace_back(field.substr(0, colon), std::string(trim ? withoutBlanks(value) : value));
    }
    eol = next;
  }
  return r;
}

void reply(int fd, int status) {
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n" +
                           "Connection: close\r\n\r\n";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Serves one connection at a time on the calling thread until the listener is shut down: `handle` gets each
// request head and gives the reply status.
template <typename Handle>
void serveConnections(int listenFd, Handle handle) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string in = readUntil(fd, headComplete);
    if (headComplete(in)) reply(fd, handle(in));
    ::close(fd);
  }
}

std::map<std::string, std::string> queryOf(const std::string& target) {
  std::map<std::string, std::string> q;
  const size_t mark = target.find('?');
  if (mark == std::string::npos) return q;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    q[std::string(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return q;
}

std::string take(char* text) {
  std::string s = text ? text : "";
  sdk_free_memory(text);
  return s;
}

// What a host that uses the two W3C getters puts on its outgoing call.
HeaderList getterHeaders(qxBTHandle h) {
  HeaderList out;
  if (char* traceparent = sdk_get_otl_traceparent(h)) out.emplace_back("traceparent", take(traceparent));
  if (const char* tracestate = sdk_get_otl_tracestate(h)) out.emplace_back("tracestate", tracestate);
  return out;
}

// What a host that uses the propagation block puts on its outgoing call: one header a "name:value" line.
HeaderList blockHeaders(qxBTHandle h) {
  HeaderList out;
  const std::string block = take(sdk_get_propagation_header(h));
  std::string_view rest(block);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return out;
}

}  // namespace

HeaderSink::HeaderSink() {
  listenFd_ = listenOnLoopback(port_);
  thread_ = std::thread([this] { serve(); });
}

HeaderSink::~HeaderSink() { stopListening(listenFd_, thread_); }

void HeaderSink::serve() {
  serveConnections(listenFd_, [this](const std::string& in) {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(parseHead(in, true));
    return 200;
  });
}

std::vector<ReceivedRequest> HeaderSink::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void HeaderSink::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  requests_.clear();
}

TraceHost::TraceHost(int sinkPort) : sinkPort_(sinkPort) {
  listenFd_ = listenOnLoopback(port_);
  thread_ = std::thread([this] { serve(); });
}

TraceHost::~TraceHost() { stopListening(listenFd_, thread_); }

void TraceHost::serve() {
  serveConnections(listenFd_, [this](const std::string& in) {
    HostTransaction t = run(parseHead(in, false));
    const bool traced = t.traced;
    std::lock_guard<std::mutex> hold(lock_);
    transactions_.push_back(std::move(t));
    return traced ? 200 : 503;
  });
}

HostTransaction TraceHost::run(const ReceivedRequest& request) {
  HostTransaction t;
  t.target = request.target;
  std::map<std::string, std::string> q = queryOf(request.target);
  const int calls = q.count("calls") ? std::stoi(q["calls"]) : 1;
  const bool block = q["via"] == "block";
  const bool callout = q["callout"] != "0";
  std::string headers;
  for (const auto& [name, value] : request.headers) headers += name + "$" + value + '\x7f';
  const std::string path = request.target.substr(0, request.target.find('?'));
  qxBTHandle h = qx_bt_begin(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h) return t;
  t.traced = true;
  sdk_httpReqRespWrapper(h, headers.c_str(), "req", 200);
  const std::string backend = "127.0.0.1:" + std::to_string(sinkPort_);
  for (int i = 0; i < calls; ++i) {
    const std::string target = "/call/" + std::to_string(i);
    if (callout) qx_ip_http_callout_begin(kCalloutMethod, h, ("http://" + backend + target).c_str());
    sendRequest(sinkPort_, target, block ? blockHeaders(h) : getterHeaders(h));
    if (callout) {
      char* span = nullptr;
      qx_ip_http_callout_end(kCalloutMethod, backend.c_str(), h, &span);
      t.calloutSpans.push_back(take(span));
    }
  }
  char* span = nullptr;
  qx_bt_end(h, 200, 0, &span);
  t.span = take(span);
  return t;
}

std::vector<HostTransaction> TraceHost::transactions() const {
  std::lock_guard<std::mutex> hold(lock_);
  return transactions_;
}

int sendRequest(int port, const std::string& target, const HeaderList& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) text += name + ":" + value + "\r\n";
  text += "Connection: close\r\n\r\n";
  int status = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<long>(text.size())) {
    const std::string in = readUntil(fd, headComplete);
    if (in.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(in.c_str() + 9);
  }
  ::close(fd);
  return status;
}

}  // namespace qxtest
