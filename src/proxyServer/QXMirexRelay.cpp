#include "proxyServer/QXMirexRelay.h"

#include <apr_time.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "QXInstance.h"
#include "QXMessageHandling.h"
#include "QXStructuredMessages.h"
#include "proxyServer/QXUdpGateway.h"
#include "proxyServer/QXUdpRegistry.h"
#include "qxlb_mt_log.h"

std::atomic<int> qxMirexExpiryPeriodMs{2000};

namespace {

using MessagePtr = std::unique_ptr<QXMessage_t>;

// The most one UDP datagram carries over IPv4.
constexpr size_t kDatagramMax = 65507;
// A request ends this many seconds after its duration.
constexpr long long kGraceSeconds = 2;
// Reports waiting for their conversation's control thread, across all instances.
constexpr size_t kMaxDueReports = 64;

struct Pending {
  MessagePtr msg;
  QXProxyInstance_t* from = nullptr;  // the conversation that delivered it, where its end is reported
  bool delivered = false;             // it reached at least one agent
};

struct DueReport {
  QXProxyInstance_t* to;
  MessagePtr msg;
};

struct Relay {
  std::mutex lock;  // the pending table and the due reports
  bool running = false;
  std::map<std::string, Pending> pending;  // by request id
  std::vector<DueReport> due;
  std::thread expiry;
  std::mutex waitLock;
  std::condition_variable wake;
  bool stop = false;
};

Relay gRelay;

long long nowSeconds() { return apr_time_sec(apr_time_now()); }

// The request datagram: the received header line and decoded body, a newline, the raw body.
std::string requestText(const QXMessage_t& m) {
  std::string text(m.orig_message, strnlen(m.orig_message, sizeof m.orig_message));
  text += '\n';
  text.append(m.body, strnlen(m.body, sizeof m.body));
  return text;
}

// The function and server names a request targets.
struct Target {
  std::string func, server;
  explicit Target(const QXMessage_t& m) : func(m.instance), server(m.server) {}
};

bool targets(const QXMessage_t& m, const std::string& func, const std::string& server) {
  return func == m.instance && server == m.server;
}

// The first slot in use that the request targets, or -1.
int targetSlot(const Target& t) {
  for (int slot : qxUdpSlotsInUse()) {
    std::string func, server;
    if (qxUdpSlotNames(slot, &func, &server) && func == t.func && server == t.server) return slot;
  }
  return -1;
}

// Sends the request to every address of `slot`; true when one send went out.
bool SendMessageOnUDPSocket(const std::string& text, int slot) {
  QX_CTRL_LOG(1, "Info", "Send message to agent %s", text.c_str());
  bool any = false;
  for (const apr_sockaddr_t& a : qxUdpClientsOf(slot)) any = qxUdpSendTo(a, text) || any;
  return any;
}

bool SendMessageToUdpClients(const Target& t, const std::string& text) {
  const int slot = targetSlot(t);
  if (slot < 0) return false;
  QX_CTRL_LOG(1, "Info", "Send Mirex Message to agent for function = %s ", t.func.c_str());
  return SendMessageOnUDPSocket(text, slot);
}

// Caller holds the lock.
void queueReportLocked(QXProxyInstance_t* to, MessagePtr m) {
  if (!to) return;
  if (gRelay.due.size() >= kMaxDueReports) {
    QX_LOG("CONTROL_THREAD", "Error", "Report of mirex message for BWMID %s dropped: %zu reports wait", m->BWMID,
           gRelay.due.size());
    return;
  }
  gRelay.due.push_back({to, std::move(m)});
}

void queueReport(QXProxyInstance_t* to, MessagePtr m) {
  std::lock_guard<std::mutex> l(gRelay.lock);
  queueReportLocked(to, std::move(m));
}

// Sends under the lock and marks the request delivered when a send went out: an expiry pass never
// comes between the two and reports a request an agent got as failed.
template <typename Send>
void sendMarked(const std::string& id, const Send& send) {
  std::lock_guard<std::mutex> l(gRelay.lock);
  if (!send()) return;
  auto it = gRelay.pending.find(id);
  if (it != gRelay.pending.end()) it->second.delivered = true;
}

// Records a start, refreshing a pending one of the same id. The record is taken.
void recordStart(MessagePtr m, QXProxyInstance_t* from) {
  const std::string id = m->BWMID;
  std::lock_guard<std::mutex> l(gRelay.lock);
  if (!gRelay.running) return;  // the gateway stopped meanwhile
  auto it = gRelay.pending.find(id);
  if (it != gRelay.pending.end()) {
    QX_CTRL_LOG(0, "Info", "modify record of mirex message for BWMID %s ", id.c_str());
    it->second.msg->msg_time = nowSeconds();
    return;
  }
  QX_CTRL_LOG(0, "Info", "record mirex message for BWMID %s ", id.c_str());
  m->msg_time = nowSeconds();
  gRelay.pending[id] = Pending{std::move(m), from, false};
}

// Ends a pending request early: it is reported at the next pass at which it is older than
// 2 seconds. False when nothing of that id is pending.
bool recordStop(const QXMessage_t& m) {
  std::lock_guard<std::mutex> l(gRelay.lock);
  auto it = gRelay.pending.find(m.BWMID);
  if (it == gRelay.pending.end()) return false;
  it->second.msg->mirex_timeout = 0;
  it->second.msg->stop = 1;
  return true;
}

void expiryLoop() {
  std::unique_lock<std::mutex> l(gRelay.waitLock);
  while (!gRelay.stop) {
    gRelay.wake.wait_for(l, std::chrono::milliseconds(qxMirexExpiryPeriodMs.load()), [] { return gRelay.stop; });
    if (gRelay.stop) break;
    l.unlock();
    qxMirexExpire(nowSeconds());
    l.lock();
  }
}

bool relayRunning() {
  std::lock_guard<std::mutex> l(gRelay.lock);
  return gRelay.running;
}

}  // namespace

int handleMirexMsgforUDPClient(QXMessage_t* QXMessage, int enable) {
  MessagePtr m(QXMessage);
  if (!m) return 1;
  if (!relayRunning()) {  // no thin agents: a start is dropped, a stop matches nothing
    if (enable != 0) return 1;
    m->stop = 1;
    m.release();
    return 0;
  }
  QXProxyInstance_t* from = qxCurrentInstance();
  const std::string text = requestText(*m);
  // Never sent in part: the collector learns at once that it could not go out.
  if (text.size() > kDatagramMax) {
    QX_LOG("CONTROL_THREAD", "Error", "Mirex message for BWMID %s is too large for a datagram (%zu bytes)", m->BWMID,
           text.size());
    std::snprintf(m->status, sizeof m->status, "%s", "Failed");
    if (enable == 0) m->stop = 1;
    queueReport(from, std::move(m));
    return 1;
  }
  // Pending before it goes out: an agent that answers or beats at once finds it.
  const std::string id = m->BWMID;
  const Target target(*m);
  bool taken = true;
  if (enable != 0)
    recordStart(std::move(m), from);
  else
    taken = recordStop(*m);
  sendMarked(id, [&] { return SendMessageToUdpClients(target, text); });
  if (taken) return 1;
  m->stop = 1;
  m.release();
  return 0;
}

int send_mirex_to_new_connected_agent(int appindex, const apr_sockaddr_t& to) {
  std::string func, server;
  if (!qxUdpSlotNames(appindex, &func, &server)) return 0;
  int sent = 0;
  std::lock_guard<std::mutex> l(gRelay.lock);
  for (auto& [id, p] : gRelay.pending) {
    if (!targets(*p.msg, func, server)) continue;
    const std::string text = requestText(*p.msg);
    QX_CTRL_LOG(1, "Info", "Send message to agent %s", text.c_str());
    if (qxUdpSendTo(to, text)) p.delivered = true;
    ++sent;
  }
  return sent;
}

void process_mirex_response_from_agent(const char* text, int) {
  MessagePtr m(new (std::nothrow) QXMessage_t{});
  if (!m || !text) return;
  std::string work(text);
  if (parseRecdMessage(work.data(), m.get()) != 0) {
    QX_LOG("CONTROL_THREAD", "Warning", "Failed to parse response from agent %s", text);
    return;
  }
  if (!m->BWMID[0]) {
    QX_LOG("CONTROL_THREAD", "Warning", "BWMID is missing in message %s", text);
    return;
  }
  bool pending = false;
  {
    std::lock_guard<std::mutex> l(gRelay.lock);
    pending = gRelay.pending.count(m->BWMID) != 0;
  }
  if (pending)
    QX_CTRL_LOG(0, "Info", "Got response from agent %s", text);
  else
    QX_CTRL_LOG(1, "Info", "Mirex message expired for BWMID %s", m->BWMID);
}

int qxMirexExpire(long long now) {
  std::lock_guard<std::mutex> l(gRelay.lock);
  int ended = 0;
  for (auto it = gRelay.pending.begin(); it != gRelay.pending.end();) {
    Pending& p = it->second;
    if (now - p.msg->msg_time <= p.msg->mirex_timeout + kGraceSeconds) {
      ++it;
      continue;
    }
    QX_CTRL_LOG(0, "Info", "removing record of mirex message for BWMID %s ", it->first.c_str());
    // Success only for a request some agent received.
    std::snprintf(p.msg->status, sizeof p.msg->status, "%s", p.delivered ? "Success" : "Failed");
    queueReportLocked(p.from, std::move(p.msg));
    it = gRelay.pending.erase(it);
    ++ended;
  }
  return ended;
}

void qxSendDueMirexReports() {
  QXProxyInstance_t* self = qxCurrentInstance();
  if (!self) return;
  for (const MessagePtr& m : qxMirexTakeDueReports(self)) SendMirexResponse(m.get());
}

std::vector<MessagePtr> qxMirexTakeDueReports(const QXProxyInstance_t* rec) {
  std::vector<MessagePtr> out;
  std::lock_guard<std::mutex> l(gRelay.lock);
  for (auto it = gRelay.due.begin(); it != gRelay.due.end();) {
    if (it->to != rec) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->msg));
    it = gRelay.due.erase(it);
  }
  return out;
}

void qxMirexForgetConversation(const QXProxyInstance_t* rec) {
  if (!rec) return;
  std::lock_guard<std::mutex> l(gRelay.lock);
  for (auto& [id, p] : gRelay.pending)
    if (p.from == rec) {
      QX_CTRL_LOG(0, "Info", "The conversation of mirex message for BWMID %s closed: its end is not reported", id.c_str());
      p.from = nullptr;
    }
  for (auto it = gRelay.due.begin(); it != gRelay.due.end();) {
    if (it->to != rec) {
      ++it;
      continue;
    }
    QX_CTRL_LOG(0, "Info", "Report of mirex message for BWMID %s dropped: its conversation closed", it->msg->BWMID);
    it = gRelay.due.erase(it);
  }
}

size_t qxMirexPendingCount() {
  std::lock_guard<std::mutex> l(gRelay.lock);
  return gRelay.pending.size();
}

void qxMirexRelayStart() {
  {
    std::lock_guard<std::mutex> l(gRelay.lock);
    if (gRelay.running) return;
    gRelay.running = true;
  }
  {
    std::lock_guard<std::mutex> w(gRelay.waitLock);
    gRelay.stop = false;
  }
  gRelay.expiry = std::thread(expiryLoop);
}

void qxMirexRelayStop() {
  {
    std::lock_guard<std::mutex> l(gRelay.lock);
    if (!gRelay.running) return;
    gRelay.running = false;
  }
  {
    std::lock_guard<std::mutex> w(gRelay.waitLock);
    gRelay.stop = true;
  }
  gRelay.wake.notify_all();
  if (gRelay.expiry.joinable()) gRelay.expiry.join();
  std::lock_guard<std::mutex> l(gRelay.lock);
  gRelay.pending.clear();
  gRelay.due.clear();
}
