/*
 * Receives the datagrams of thin agents on one UDP socket, answers them and pushes cookie settings
 * to them. The receive thread checks the sender, resolves the header to an instance slot, records
 * the sender's address and dispatches by message type, with that instance as the thread's current
 * one. A second thread expires idle clients, while control threads store new cookie settings and
 * send them to the clients of their instance. Starting publishes the socket before any thread or
 * hook can use it; stopping withdraws the hooks and joins the threads before closing it.
 */
#include "proxyServer/QXUdpGateway.h"

#include <apr_thread_proc.h>
#include <apr_time.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "QXInstance.h"
#include "QXLogDispatcher.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXHttpCapture.h"
#include "proxyServer/QXMirexRelay.h"
#include "proxyServer/QXRecordDecoder.h"
#include "proxyServer/QXTransactionReplay.h"
#include "proxyServer/QXUdpDatagram.h"
#include "proxyServer/QXUdpRegistry.h"
#include "qxlb_mt_log.h"
#include "qxlb_mem_pool.h"
#include "qxlb_sock.h"

std::atomic<int> qxUdpExpiryPeriodMs{10000};
// When set, the gateway binds port 0, so the system picks a free port that qxUdpGatewayPort then
// reports.
std::atomic<bool> qxUdpBindAnyPort{false};
// Dispatch hands this to the decoder for the frames of default messages.
QXFrameReplay qxUdpFrameReplay = readDataMessage;
std::atomic<long long> qxUdpDatagramsReceived{0};
std::atomic<long long> qxUdpReceiveFailures{0};

namespace {

constexpr const char kHeartBeatReply[] = "Heart Beat Received";
constexpr size_t kYVCookieTextMax = 2047;
constexpr size_t kCookieValueTextMax = 1023;
constexpr int kFailuresBeforePause = 100;  // failed receives in a row before the loop pauses
constexpr int kFailurePauseMs = 100;
constexpr int kReceiveWaitMs = 200;  // the receive wakes this often to see a stop

// The session-cookie settings last pushed to an instance's thin agents.
struct CookieSettings {
  std::string cookieName, domainName;  // empty: not set
  // The flags tell a null name from an empty one: a null name is left out of the JSON, an empty
  // one is sent as an empty string.
  bool hasCookieName = false, hasDomainName = false;
  std::string yvCookie;  // name of the real-user-monitoring cookie, empty when none
  int headerInResponse = 0;
  int mpos = 0;
};

// State of one running gateway. Both threads hold a plain pointer to it, so it and its pool must
// outlive them.
struct Gateway {
  apr_pool_t* pool = nullptr;
  apr_socket_t* skt = nullptr;
  int port = 0;
  std::vector<std::string> allowed;  // empty: every sender (loopback bind only)
  bool checkSenders = false;
  std::atomic<bool> stop{false};
  std::thread receiver, expiry;
  // Held while stop is set and by both waits on wake.
  std::mutex waitLock;
  std::condition_variable wake;
};

std::mutex gGatewayLock;  // start and stop
std::unique_ptr<Gateway> gGateway;
// Lets any thread send without taking gGatewayLock; null while no gateway runs.
std::atomic<apr_socket_t*> gSocket{nullptr};
// Guards gCookies, which control threads write and the receive thread reads.
std::mutex gCookieLock;
std::map<const QXProxyInstance_t*, CookieSettings> gCookies;

void sendTo(const apr_sockaddr_t& to, std::string_view text) { qxUdpSendTo(to, text); }

void sendToInstance(int appindex, std::string_view text) {
  for (const apr_sockaddr_t& a : qxUdpClientsOf(appindex)) sendTo(a, text);
}

// The settings last given to `rec`, copied: its control thread replaces them while the receive thread answers.
CookieSettings cookiesOf(const QXProxyInstance_t* rec) {
  std::lock_guard<std::mutex> g(gCookieLock);
  auto it = gCookies.find(rec);
  return it != gCookies.end() ? it->second : CookieSettings{};
}

// The limit covers the 9-character prefix too, so at most 2,038 characters of the name are sent.
// Without a name the reply is the bare prefix.
std::string yvCookieText(const QXProxyInstance_t* rec) {
  std::string text = "YVCookie:" + cookiesOf(rec).yvCookie;
  if (text.size() > kYVCookieTextMax) text.resize(kYVCookieTextMax);
  return text;
}

std::string cookieSettingsText(const QXProxyInstance_t* rec) {
  const CookieSettings c = cookiesOf(rec);
  return make_json_for_qxcookie(c.hasCookieName ? c.cookieName.c_str() : nullptr,
                                c.hasDomainName ? c.domainName.c_str() : nullptr, c.headerInResponse, c.mpos);
}

// The control thread of a UDP instance got new session-cookie settings.
void pushSessionCookie(QXProxyInstance_t* rec, const char* cookieName, const char* domainName, int headerInResponse,
                       int mpos) {
  // A record without a slot has no thin agents to address, so nothing is stored or sent.
  const int slot = qxUdpIndexOfRecord(rec);
  if (slot < 0) return;
  {
    // The lock must end with this block: building the text below locks gCookieLock again through
    // cookiesOf, and a std::mutex locked twice by one thread would deadlock.
    std::lock_guard<std::mutex> g(gCookieLock);
    CookieSettings& c = gCookies[rec];
    c.hasCookieName = cookieName != nullptr;
    c.hasDomainName = domainName != nullptr;
    c.cookieName = cookieName ? cookieName : "";
    c.domainName = domainName ? domainName : "";
    c.headerInResponse = headerInResponse;
    c.mpos = mpos;
  }
  QX_CTRL_LOG(2, "Info", "Send qxcookie to agent");
  sendToInstance(slot, cookieSettingsText(rec));
}

void pushYVCookie(QXProxyInstance_t* rec, const char* cookieName) {
  const int slot = qxUdpIndexOfRecord(rec);
  if (slot < 0) return;
  {
    std::lock_guard<std::mutex> g(gCookieLock);
    // Touches only this field, so the session-cookie settings pushed earlier survive. A null name
    // clears the cookie.
    gCookies[rec].yvCookie = cookieName ? cookieName : "";
  }
  QX_CTRL_LOG(2, "Info", "Send yvcookie to agent");
  sendToInstance(slot, yvCookieText(rec));
}

void dumpLogMessageForUDP(int appindex, const std::string& key, const char* msg) {
  // The lookup returns the transaction held, so it can't go away while the message is logged; an
  // unknown key logs nothing.
  QXStateHold hold(qxReplayFindTransaction(qxUdpInstanceRecord(appindex), key));
  if (hold.state) dumpLogMessage(hold.state, msg);
}

// The text after the header (types 1 and 7), or null when the header's offset lies outside the datagram.
const char* payloadText(const char* buf, int readbytes, int whLen) {
  // The text starts one byte after the header and needs at least one byte: in a 40-byte datagram
  // whLen 38 yields the last byte, 39 yields null. It ends at the zero that receiveLoop writes
  // behind the data.
  return whLen >= 0 && whLen < readbytes - 1 ? buf + whLen + 1 : nullptr;
}

void dispatch(int slot, const wrapheader_t& wh, const char* buf, int readbytes, const apr_sockaddr_t& from) {
  QXProxyInstance_t* rec = qxUdpInstanceRecord(slot);
  const int whLen = wh.wrapheadervar.whLen;
  switch (wh.wrapheadervar.messageType) {
    case UDP_MESSAGE_DEFAULT: {
      // Frames start at whLen itself, not one byte later as the texts do. A 200-byte datagram with
      // whLen 60 gives the decoder 140 bytes.
      if (whLen < 0 || whLen >= readbytes) return;
      const std::string key = qxUdpRequestKey(wh);
      QXFrameStream stream;  // a datagram holds whole frames: nothing carries over
      decodeMessage(stream, buf + whLen, readbytes - whLen, slot, 0, 1, key.c_str(), qxUdpFrameReplay);
      return;
    }
    case UDP_MESSAGE_MIREX:
      if (const char* text = payloadText(buf, readbytes, whLen)) process_mirex_response_from_agent(text, slot);
      return;
    // Unlike a heartbeat, an init gets no reply of its own when nothing is pending.
    case UDP_CLIENT_INIT: send_mirex_to_new_connected_agent(slot, from); return;
    case UDP_CLIENT_HEARTBEAT:
      // A fault injection pending for this instance is the answer; requests for others don't withhold it.
      if (send_mirex_to_new_connected_agent(slot, from) > 0) return;
      QX_LOG("CONTROL_THREAD", "Info", "Send HB message to agent %s", kHeartBeatReply);
      sendTo(from, kHeartBeatReply);
      return;
    case UDP_CLIENT_GET_YVCOOKIE: sendTo(from, yvCookieText(rec)); return;
    case UDP_CLIENT_GET_QXCOOKIE: sendTo(from, cookieSettingsText(rec)); return;
    case UDP_CLIENT_GET_QXCOOKIE_VALUE: {
      const std::string text = qxUdpCookieValueText(slot, qxUdpRequestKey(wh));
      // Silence is the answer when sessions are off or the transaction is unknown.
      if (!text.empty()) sendTo(from, text);
      return;
    }
    case UDP_CLIENT_DUMP_LOG_MESSAGE:
      if (const char* msg = payloadText(buf, readbytes, whLen)) dumpLogMessageForUDP(slot, qxUdpRequestKey(wh), msg);
      return;
    default: return;
  }
}

// Compares the numeric text of the address, so a host name in the list doesn't match. An address
// that can't be printed is refused.
bool senderAllowed(const Gateway& g, const apr_sockaddr_t& from) {
  if (!g.checkSenders) return true;
  char ip[64] = "";
  apr_sockaddr_t a = from;
  if (apr_sockaddr_ip_getbuf(ip, sizeof ip, &a) != APR_SUCCESS) return false;
  for (const std::string& s : g.allowed)
    if (s == ip) return true;
  return false;
}

void receiveLoop(Gateway* g) {
  std::vector<char> buf(QX_UDP_RECEIVE_BUFFER);
  apr_sockaddr_t* from = nullptr;
  // recvfrom needs an existing address structure to fill in. The loopback value is only a
  // placeholder, overwritten by the received sender.
  apr_sockaddr_info_get(&from, "127.0.0.1", APR_INET, 0, 0, g->pool);
  int failures = 0;
  while (!g->stop.load()) {
    // Set again for each receive, since the call replaces it with the received length. One byte
    // stays free for the closing zero.
    apr_size_t len = static_cast<apr_size_t>(buf.size() - 1);
    apr_status_t rv = apr_socket_recvfrom(from, g->skt, 0, buf.data(), &len);
    // A timeout is normal and only leads back to the stop test; it neither counts as a failure nor
    // resets the run of failures.
    if (APR_STATUS_IS_TIMEUP(rv) || APR_STATUS_IS_EAGAIN(rv)) continue;
    if (rv != APR_SUCCESS || len == 0) {
      qxUdpReceiveFailures.fetch_add(1);
      // A socket that fails every time would spin the thread.
      if (++failures >= kFailuresBeforePause) {
        char text[256];
        apr_strerror(rv, text, sizeof text);
        QX_LOG("CONTROL_THREAD", "Error", "UDP receive failed %d times in a row ('%s'); pausing", failures, text);
        std::unique_lock<std::mutex> l(g->waitLock);
        // A wait on wake instead of a sleep, so that a stop ends the pause at once.
        g->wake.wait_for(l, std::chrono::milliseconds(kFailurePauseMs), [g] { return g->stop.load(); });
        failures = 0;
      }
      continue;
    }
    failures = 0;
    buf[len] = '\0';
    qxUdpDatagramsReceived.fetch_add(1);
    // Refused datagrams have already been counted as received.
    if (!senderAllowed(*g, *from)) continue;
    decode_udp_Message(buf.data(), static_cast<int>(len), from);
  }
}

void expiryLoop(Gateway* g) {
  std::unique_lock<std::mutex> l(g->waitLock);
  while (!g->stop.load()) {
    // The period is read anew each round, so a change applies from the next wait. The predicate
    // keeps a spurious wake from starting an early expiry.
    g->wake.wait_for(l, std::chrono::milliseconds(qxUdpExpiryPeriodMs.load()), [g] { return g->stop.load(); });
    if (g->stop.load()) break;
    // Released during the expiry so that neither a stop nor the receiver's pause has to wait for
    // it.
    l.unlock();
    qxUdpExpireIdle(apr_time_sec(apr_time_now()), qxUdpTimeoutSeconds());
    l.lock();
  }
}

// Splits at commas and spaces and drops empty pieces: "a, b,,c" gives a, b and c. Null gives an
// empty list.
std::vector<std::string> splitList(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text ? text : ""; ; ++p) {
    // The closing zero takes the same branch as a separator, so the last word is stored before the
    // loop ends.
    if (*p == ',' || *p == ' ' || *p == 0) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

// Judges the text without resolving it; an address spelled in another way turns the sender check
// on.
bool isLoopback(const std::string& a) { return a.rfind("127.", 0) == 0 || a == "::1" || a == "localhost"; }

// Each step runs only if the ones before it succeeded, so rv keeps the first failure for the error
// text. After a failure the caller destroys the pool, which also releases a socket already
// created.
bool bindGateway(Gateway& g, const char* address, int port, std::string* err) {
  char text[1024] = "";
  apr_sockaddr_t* sa = nullptr;
  apr_status_t rv = apr_sockaddr_info_get(&sa, address, APR_UNSPEC, static_cast<apr_port_t>(port), 0, g.pool);
  if (rv == APR_SUCCESS) rv = apr_socket_create(&g.skt, sa->family, SOCK_DGRAM, APR_PROTO_UDP, g.pool);
  if (rv == APR_SUCCESS) rv = apr_socket_opt_set(g.skt, APR_SO_REUSEADDR, 1);
  if (rv == APR_SUCCESS && QXProxy.udpReceiveBufferBytes > 0)
    rv = apr_socket_opt_set(g.skt, APR_SO_RCVBUF, QXProxy.udpReceiveBufferBytes);
  if (rv == APR_SUCCESS) rv = apr_socket_bind(g.skt, sa);
  // APR counts in microseconds: 200 ms become 200,000. Without this timeout a quiet socket would
  // block the receiver and the join in qxUdpGatewayStop would hang.
  if (rv == APR_SUCCESS) rv = apr_socket_timeout_set(g.skt, static_cast<apr_interval_time_t>(kReceiveWaitMs) * 1000);
  if (rv != APR_SUCCESS) {
    apr_strerror(rv, text, sizeof text);
    if (err) *err = text;
    return false;
  }
  apr_sockaddr_t* local = nullptr;
  // Read back from the socket because a requested port 0 is replaced by the one the system chose.
  if (apr_socket_addr_get(&local, APR_LOCAL, g.skt) == APR_SUCCESS) g.port = local->port;
  return true;
}

}  // namespace

bool qxUdpSendTo(const apr_sockaddr_t& to, std::string_view text) {
  apr_sockaddr_t addr = to;
  return qxlb_sendto_n_bytes(gSocket.load(), &addr, text.data(), text.size()) == 0;
}

// Values below 1 select the default of 900 seconds, 15 minutes.
long long qxUdpTimeoutSeconds() { return QXProxy.udpTimeout < 1 ? 900 : QXProxy.udpTimeout; }

std::string make_json_for_qxcookie(const char* cookieName, const char* domainName, int headerInResponse, int mpos) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (cookieName) j["CookieName"] = cookieName;
  if (domainName) j["DomainName"] = domainName;
  j["headerInResponse"] = headerInResponse;
  j["mpos"] = mpos;
  // Invalid UTF-8 in a name is replaced; the default handler would throw. The ordered type keeps
  // the members in the order they were added.
  return j.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string qxUdpCookieValueText(int appindex, const std::string& key) {
  QXProxyInstance_t* rec = qxUdpInstanceRecord(appindex);
  if (!rec || !rec->QXSys.enableQXSession) return {};
  // Keeps the transaction alive while its fields are formatted below.
  QXStateHold hold(qxReplayFindTransaction(rec, key));
  const QXPerThreadData_t* s = hold.state;
  if (!s) return {};
  char text[kCookieValueTextMax + 1];
  // The agent gets the ten numbers by position, so their order is part of the protocol.
  std::snprintf(text, sizeof text, "QXcookieValue:%lld-%lld-%lld-%d-%d-%d-%d-%d-%d-%d", s->qxSessionId,
                s->tlTestRunNumber, s->prev_fp_start_time, s->instrumented, s->btCategory, s->exceptionCount,
                s->totalFpcount, s->tierID, s->qxAppServerID, s->appID);
  return text;
}

// Expects a zero behind the last byte of buf, since texts are read as C strings. With a null saddr
// only the header is processed: no client is recorded and no message dispatched.
void decode_udp_Message(const char* buf, int readbytes, const apr_sockaddr_t* saddr) {
  wrapheader_t wh;
  const int slot = process_ws_header(buf, readbytes, &wh);
  if (slot < 0) {
    QX_LOG("CONTROL_THREAD", "Error", "Failed to process data from client..");
    return;
  }
  if (saddr) addUDPClientSocket(slot, saddr);
  // The replay works under the calling thread's current instance, so it is switched for the
  // dispatch and restored afterwards.
  QXProxyInstance_t* previous = tlqxApplication;
  tlqxApplication = qxUdpInstanceRecord(slot);
  if (saddr) dispatch(slot, wh, buf, readbytes, *saddr);
  tlqxApplication = previous;
}

bool qxUdpGatewayStart(const char* address, int port, std::string* err) {
  std::lock_guard<std::mutex> l(gGatewayLock);
  if (gGateway) {
    if (err) *err = "the UDP gateway runs already";
    return false;
  }
  auto g = std::make_unique<Gateway>();
  if (apr_pool_create(&g->pool, nullptr) != APR_SUCCESS) {
    if (err) *err = "no memory for the UDP gateway";
    return false;
  }
  const std::string bindTo = address && *address ? address : "127.0.0.1";
  // A loopback bind is reachable only from this host and skips the sender check. For other
  // addresses the list decides, and an empty list admits nobody.
  if (!isLoopback(bindTo)) {
    g->checkSenders = true;
    g->allowed = splitList(QXProxy.udpAllowedSenders);
    if (g->allowed.empty())
      QX_LOG("CONTROL_THREAD", "Error", "UDP gateway on '%s' names no allowed senders: every datagram is dropped",
             bindTo.c_str());
  }
  if (!bindGateway(*g, bindTo.c_str(), port, err)) {
    apr_pool_destroy(g->pool);
    return false;
  }
  // Published before the hooks and threads below, because they send through it.
  gSocket = g->skt;
  qxUdpSessionCookiePush = pushSessionCookie;
  qxUdpYVCookiePush = pushYVCookie;
  // Moving the unique_ptr into gGateway doesn't move the object, so the pointer given to the
  // threads stays valid.
  Gateway* raw = g.get();
  g->receiver = std::thread(receiveLoop, raw);
  g->expiry = std::thread(expiryLoop, raw);
  qxMirexRelayStart();
  gGateway = std::move(g);
  return true;
}

void qxUdpGatewayStop() {
  std::unique_ptr<Gateway> g;
  {
    std::lock_guard<std::mutex> l(gGatewayLock);
    // Taking the gateway out under the lock lets just one caller shut it down; a second finds null
    // and returns.
    g = std::move(gGateway);
  }
  if (!g) return;
  qxUdpSessionCookiePush = nullptr;
  qxUdpYVCookiePush = nullptr;
  qxMirexRelayStop();
  {
    // Setting stop under the lock keeps a thread that has just tested it, but doesn't sleep yet,
    // from missing the notification.
    std::lock_guard<std::mutex> w(g->waitLock);
    g->stop = true;
  }
  g->wake.notify_all();
  // May take up to the 200 ms receive timeout, as the notification doesn't interrupt a blocked
  // receive.
  g->receiver.join();
  g->expiry.join();
  gSocket = nullptr;
  apr_socket_close(g->skt);
  apr_pool_destroy(g->pool);
}

int qxUdpGatewayPort() {
  std::lock_guard<std::mutex> l(gGatewayLock);
  return gGateway ? gGateway->port : 0;
}

// Returns at once: binding and retrying happen on a detached thread, so a busy port doesn't hold
// up the caller. A configured port of 0 leaves the gateway off unless qxUdpBindAnyPort is set.
void proxy_udp_handler_start() {
  if (QXProxy.udpPort == 0 && !qxUdpBindAnyPort.load()) return;
  std::thread([] {
    const int port = qxUdpBindAnyPort.load() ? 0 : static_cast<int>(QXProxy.udpPort);
    for (;;) {
      std::string err;
      if (qxUdpGatewayStart(QXProxy.udpAddress, port, &err)) {
        QX_LOG("CONTROL_THREAD", "Info", "UDP gateway started at '%s:%d'",
               QXProxy.udpAddress ? QXProxy.udpAddress : "127.0.0.1", qxUdpGatewayPort());
        return;
      }
      QX_LOG("CONTROL_THREAD", "Error", "Proxy Server Failed to create UDP connection '%s'. Retry in 10 seconds.",
             err.c_str());
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
  }).detach();
}
