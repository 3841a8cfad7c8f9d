#include "lws_handler.h"

#include <apr_time.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "QXDataDispatcher.h"
#include "QXFileBasedKeywords.h"
#include "QXSocketManager.h"
#include "Server.h"
#include "qx_agent.h"
#include "qx_agent_protocols.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "QXSys.h"

std::mutex wss_context_lock;
std::atomic<int> qxLwsServiceWaitMs{0};

namespace {

std::atomic<void (*)(controlSocketBuffer_t*)> gHandleLines{nullptr};
std::atomic<void (*)()> gSendHeartBeat{nullptr};

constexpr int kControlWriterSlots = 4;
std::mutex gControlWritersLock;  // held by a registration; the servicing threads read the slots without it
std::atomic<void (*)()> gControlWriters[kControlWriterSlots]{};

void handOnLines(controlSocketBuffer_t* b) {
  if (void (*handle)(controlSocketBuffer_t*) = gHandleLines.load(std::memory_order_acquire)) handle(b);
}

void sendHeartBeat() {
  if (void (*send)() = gSendHeartBeat.load(std::memory_order_acquire)) send();
}

}  // namespace

void qxLwsSetControlHooks(void (*handleLines)(controlSocketBuffer_t*), void (*sendHeartBeatNow)()) {
  gHandleLines.store(handleLines, std::memory_order_release);
  gSendHeartBeat.store(sendHeartBeatNow, std::memory_order_release);
}

bool qxAddControlConnectionWriter(void (*write)()) {
  if (!write) return false;
  std::lock_guard<std::mutex> hold(gControlWritersLock);
  for (std::atomic<void (*)()>& slot : gControlWriters) {
    void (*held)() = slot.load(std::memory_order_relaxed);
    if (held == write) return true;
    if (held) continue;
    slot.store(write, std::memory_order_release);
    return true;
  }
  return false;
}

void qxRunControlConnectionWriters() {
  for (std::atomic<void (*)()>& slot : gControlWriters) {
    void (*write)() = slot.load(std::memory_order_acquire);
    if (!write) return;
    write();
  }
}

namespace {

constexpr int QX_WEBSOCKET_URL_SIZE = 1024;

// What a connection end does to the kind's handle.
enum class OnEnd { ClearWsi, DiscardContext, Ignore };

// Everything in which the kinds differ.
struct KindSpec {
  const char* logName;  // "<logName> Protcol:TCP"
  const lws_protocols* rawTable;
  const lws_protocols* wsTable;
  lws_write_protocol wsMode;
  bool rawMethod;        // protocol index 1 asks for the library's raw method
  bool freshContext;     // a new context for every connection
  bool alwaysTls;        // connects to the collector's secure websocket port whatever the transport
  bool storesReceived;   // received bytes go to the receive area
  bool confirmsValidity; // tells the library after each websocket write that the connection is alive
  bool framePerLine;     // one websocket message per staged line
  OnEnd onError;
  OnEnd onClose;
  const char* contextErrorLine;
  const char* connectFailLine;
  const char* rawWriteFailLine;
  const char* wsWriteFailLine;
  const char* noConnectionLine;
};

constexpr lws_protocols protocolEntry(const char* name, lws_callback_function* cb, size_t rxBuffer) {
  return lws_protocols{name, cb, 0, rxBuffer, 0, nullptr, 0};
}
constexpr lws_protocols kTerminator{nullptr, nullptr, 0, 0, 0, nullptr, 0};

const lws_protocols protocols_control_tcp[] = {protocolEntry("QX_tcp", callback_control_raw, 0), kTerminator};
const lws_protocols protocols_control_ws[] = {protocolEntry("QX_ws", callback_control_ws, 262144), kTerminator};
const lws_protocols protocols_data_tcp[] = {protocolEntry("QX_tcp", callback_data_raw, 0), kTerminator};
const lws_protocols protocols_data_ws[] = {protocolEntry("QX_ws", callback_data_ws, 0), kTerminator};
const lws_protocols protocols_as_tcp[] = {protocolEntry("QX_tcp", callback_as_raw, 0), kTerminator};
const lws_protocols protocols_as_ws[] = {protocolEntry("QX_ws", callback_as_ws, 0), kTerminator};
const lws_protocols protocols_discovery_tcp[] = {protocolEntry("QX_tcp", callback_discovery_raw, 0), kTerminator};
const lws_protocols protocols_discovery_ws[] = {protocolEntry("QX_ws", callback_discovery_ws, 0), kTerminator};
const lws_protocols protocols_bulk_data_tcp[] = {protocolEntry("QX_tcp", callback_bulk_data_raw, 0), kTerminator};
const lws_protocols protocols_bulk_data_ws[] = {protocolEntry("QX_ws", callback_bulk_data_ws, 262144), kTerminator};

const KindSpec kKinds[QX_LWS_KINDS] = {
    {"Control", protocols_control_tcp, protocols_control_ws, LWS_WRITE_TEXT, true, false, false, true, true, true,
     OnEnd::DiscardContext, OnEnd::ClearWsi, "control conntext creation error", "control client connection failed",
     "control connection request cannot be sent", "data sending failed", nullptr},
    {"Data", protocols_data_tcp, protocols_data_ws, LWS_WRITE_BINARY, true, false, false, false, true, false,
     OnEnd::DiscardContext, OnEnd::ClearWsi, "data conntext creation error", "control data connection failed",
     "data connection request cannot be sent", "data sending failed", "data connection is closed"},
    {"Auto Sensor", protocols_as_tcp, protocols_as_ws, LWS_WRITE_BINARY, true, false, false, false, true, false,
     OnEnd::DiscardContext, OnEnd::ClearWsi, nullptr, nullptr, "AS connection request cannot be sent",
     "data sending failed", "AutoSensor is  connection is closed"},
    {"Discovery", protocols_discovery_tcp, protocols_discovery_ws, LWS_WRITE_TEXT, false, true, false, false, true,
     false, OnEnd::DiscardContext, OnEnd::Ignore, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"BulkData", protocols_bulk_data_tcp, protocols_bulk_data_ws, LWS_WRITE_TEXT, false, true, true, true, false,
     false, OnEnd::ClearWsi, OnEnd::ClearWsi, nullptr, nullptr, "data connection request cannot be sent",
     "data sending failed", nullptr},
};

const char* transportName(int index) {
  switch (index) {
    case QX_PROTOCOL_TCP: return "TCP";
    case QX_PROTOCOL_WS: return "WS";
    default: return "WSS";
  }
}

lws_handler_t* defaultHandleOf(QXProxyInstance_t* app, QXLwsState_t* state, QXLwsKind kind) {
  switch (kind) {
    case QX_LWS_CONTROL: return &app->control.lws_handler;
    case QX_LWS_DATA: return &app->dataSkt.lws_handler;
    case QX_LWS_AS: return &app->autoSensor.lws_handler;
    case QX_LWS_DISCOVERY: return &state->temp_lws_handler;
    default: return nullptr;  // bulk data: the caller's handle, given at creation
  }
}

// ---- Staging ----

char* payload(QXLwsKindState& st) { return st.util.buf_to_send + LWS_PRE; }

bool connectionAlive(const QXLwsKindState& st) { return st.handle && st.handle->wsi; }

// The staging of a new connection starts empty: nothing of an earlier connection goes out on it.
void resetStaging(QXLwsKindState& st, lws_context* wakeTarget) {
  std::lock_guard<std::mutex> hold(st.stagingLock);
  st.util.size = 0;
  payload(st)[0] = 0;
  st.stagedTotal = st.writtenTotal = 0;
  st.writeFailed = false;
  st.held.clear();
  st.heldOverflow = false;
  st.wakeTarget = wakeTarget;
}

// Appends behind the staged bytes; false when they do not fit. `end` is where these bytes end in the stream.
bool stageBytes(QXLwsKindState& st, const char* buf, int len, uint64_t* end) {
  std::lock_guard<std::mutex> hold(st.stagingLock);
  if (len < 0 || st.util.size + len > QX_LWS_PAYLOAD_SIZE) return false;
  std::memcpy(payload(st) + st.util.size, buf, static_cast<size_t>(len));
  st.util.size += len;
  payload(st)[st.util.size] = 0;
  st.stagedTotal += static_cast<uint64_t>(len);
  if (end) *end = st.stagedTotal;
  return true;
}

uint64_t writtenSoFar(QXLwsKindState& st) {
  std::lock_guard<std::mutex> hold(st.stagingLock);
  return st.writtenTotal;
}

uint64_t stagedSoFar(QXLwsKindState& st) {
  std::lock_guard<std::mutex> hold(st.stagingLock);
  return st.stagedTotal;
}

// On a writable event: one message of the staged bytes goes out; more staged bytes ask for the next event.
void writeStaged(QXLwsKindState& st, bool raw, lws* wsi) {
  const KindSpec& k = kKinds[st.kind];
  std::lock_guard<std::mutex> hold(st.stagingLock);
  if (st.util.size <= 0) return;
  char* p = payload(st);
  int n = st.util.size;
  if (!raw && k.framePerLine)
    if (const void* nl = std::memchr(p, '\n', static_cast<size_t>(n))) n = static_cast<int>(static_cast<const char*>(nl) - p) + 1;
  int written = lws_write(wsi, reinterpret_cast<unsigned char*>(p), static_cast<size_t>(n),
                          raw ? LWS_WRITE_RAW : k.wsMode);
  if (written < 0) {
    const char* line = raw ? k.rawWriteFailLine : k.wsWriteFailLine;
    if (line) QX_CTRL_LOG(0, "Error", "%s", line);
    st.writeFailed = true;
    return;
  }
  int done = std::min(written, n);
  std::memmove(p, p + done, static_cast<size_t>(st.util.size - done));
  st.util.size -= done;
  p[st.util.size] = 0;
  st.writtenTotal += static_cast<uint64_t>(done);
  if (!raw && k.confirmsValidity) lws_validity_confirmed(wsi);
  if (st.util.size > 0) lws_callback_on_writable(wsi);
}

// Ends the kind's current service call from any thread.
void wakeService(QXLwsKindState& st) {
  std::lock_guard<std::mutex> hold(st.stagingLock);
  if (st.wakeTarget) lws_cancel_service(st.wakeTarget);
}

void requestWritableIfStaged(QXLwsKindState& st) {
  bool staged;
  {
    std::lock_guard<std::mutex> hold(st.stagingLock);
    staged = st.util.size > 0;
  }
  if (staged && connectionAlive(st)) lws_callback_on_writable(st.handle->wsi);
}

// ---- Receive area ----

void setReceiveArea(QXLwsKindState& st, char* buf, int held, int room) {
  st.util.recv_buf = buf;
  st.util.recv_size = held;
  st.util.recv_max_size = room;
}

void clearReceiveArea(QXLwsKindState& st) { setReceiveArea(st, nullptr, 0, 0); }

// Bulk data is a byte stream: what the receive area has no room for waits in `held`.
void storeBulkReceived(QXLwsKindState& st, const char* in, size_t len) {
  const size_t room = st.util.recv_buf ? static_cast<size_t>(std::max(0, st.util.recv_max_size)) : 0;
  const size_t now = std::min(len, room);
  qxLwsStoreReceived(st.util, in, now);
  const size_t rest = len - now;
  if (rest == 0 || st.heldOverflow) return;
  if (st.held.size() + rest > QX_LWS_BULK_HELD_MAX) {
    st.heldOverflow = true;
    QX_CTRL_LOG(0, "Error", "Bulk data connection: more than %zu bytes came before they were read; the transfer fails",
                QX_LWS_BULK_HELD_MAX);
    return;
  }
  st.held.append(in + now, rest);
}

// Moves the held bytes that fit into the receive area.
void takeHeld(QXLwsKindState& st) {
  const size_t n = std::min(st.held.size(), static_cast<size_t>(std::max(0, st.util.recv_max_size)));
  qxLwsStoreReceived(st.util, st.held.data(), n);
  st.held.erase(0, n);
}

// ---- Contexts ----

void destroyContext(QXLwsKindState& st, lws_context* ctx) {
  if (!ctx) return;
  {
    std::lock_guard<std::mutex> hold(st.stagingLock);
    if (st.wakeTarget == ctx) st.wakeTarget = nullptr;
  }
  std::lock_guard<std::mutex> creation(wss_context_lock);
  lws_context_destroy(ctx);
}

// A context a callback dropped goes now, outside the library call that dropped it.
void reapDoomed(QXLwsKindState& st) {
  lws_context* ctx = st.doomed;
  st.doomed = nullptr;
  destroyContext(st, ctx);
}

lws_context* createContext(QXLwsKindState& st, const lws_protocols* table, bool tls) {
  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = table;
  info.gid = -1;
  info.uid = -1;
  info.user = &st;
  // One client connection per context: the poll table need not follow the process's descriptor limit.
  info.fd_limit_per_thread = 16;
  if (tls) info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  std::lock_guard<std::mutex> creation(wss_context_lock);
  return lws_create_context(&info);
}

// The library's TLS set-up, run by every TLS context creation, renews the process-wide slot
// by which a handshake finds its connection: a TLS context made while a handshake of another
// context is under way fails that handshake's certificate check. TLS contexts are therefore
// made only while no TLS handshake is under way, and handshakes are counted from connect to
// their outcome.
std::mutex tlsHandshakeLock;
std::condition_variable tlsHandshakesDone;
int tlsHandshakes = 0;
constexpr auto kTlsCreationWait = std::chrono::seconds(5);

void handshakeEnded(QXLwsKindState& st) {
  std::lock_guard<std::mutex> hold(tlsHandshakeLock);
  if (!st.tlsHandshaking) return;
  st.tlsHandshaking = false;
  if (--tlsHandshakes == 0) tlsHandshakesDone.notify_all();
}

// Makes the context when there is none, and counts the coming handshake when it is a TLS one.
bool prepareContext(QXLwsKindState& st, lws_handler_t* handle, const lws_protocols* table, bool tls) {
  std::unique_lock<std::mutex> hold(tlsHandshakeLock);
  if (!handle->context) {
    if (tls) tlsHandshakesDone.wait_for(hold, kTlsCreationWait, [] { return tlsHandshakes == 0; });
    handle->context = createContext(st, table, tls);
    if (!handle->context) return false;
  }
  if (tls && !st.tlsHandshaking) {
    st.tlsHandshaking = true;
    ++tlsHandshakes;
  }
  return true;
}

QXLwsKindState* stateOfContext(lws_context* ctx) {
  return ctx ? static_cast<QXLwsKindState*>(lws_context_user(ctx)) : nullptr;
}

// ---- Servicing ----

void wakeTimerFired(lws_sorted_usec_list_t* sul) { reinterpret_cast<QXLwsWakeTimer*>(sul)->fired = true; }

lws_usec_t serviceWaitUs() {
  int ms = qxLwsServiceWaitMs.load();
  if (ms <= 0) ms = qxCtrlPollMs.load() * (QXProxy.proxyServerFlag ? 2 : 1);
  return static_cast<lws_usec_t>(ms > 0 ? ms : 1) * 1000;
}

// One service call of the kind's context; a wake timer ends it after one wait at most (at most
// `capUs` when that is above 0).
int serviceOnce(QXLwsKindState& st, lws_usec_t capUs = 0) {
  lws_context* ctx = st.handle ? st.handle->context : nullptr;
  if (!ctx) return -1;
  st.wake.fired = false;
  const lws_usec_t wait = capUs > 0 ? std::min(capUs, serviceWaitUs()) : serviceWaitUs();
  const apr_time_t due = apr_time_now() + wait;
  lws_sul_schedule(ctx, 0, &st.wake.sul, wakeTimerFired, wait);
  int r = lws_service(ctx, 0);
  lws_sul_cancel(&st.wake.sul);
  // The poll returns when the timer is due (to the millisecond); the library runs the timer itself
  // only in a later call.
  if (apr_time_now() + 2000 >= due) st.wake.fired = true;
  reapDoomed(st);
  return r;
}

bool shutdownAsked() { return closeCtrlThread.load() != 0; }

// Services until the staged stream has been written up to `end`. False when the
// connection ended, a write or the service failed, shutdown was asked or the deadline
// (when not 0) passed first.
bool serviceUntilWritten(QXLwsKindState& st, uint64_t end, apr_time_t deadline = 0) {
  int r = 0;
  while (connectionAlive(st) && !st.writeFailed && writtenSoFar(st) < end && !shutdownAsked()) {
    const apr_time_t left = deadline ? deadline - apr_time_now() : 0;
    if (deadline && left <= 0) break;
    requestWritableIfStaged(st);
    r = serviceOnce(st, static_cast<lws_usec_t>(left));
    if (r < 0) break;
  }
  bool ok = r >= 0 && connectionAlive(st) && !st.writeFailed && writtenSoFar(st) >= end;
  if (!ok) QX_CTRL_LOG(0, "Error", "error");
  return ok;
}

// Services until the receive area holds `want` bytes or `complete` says so, the connection
// ends, servicing fails, shutdown is asked or `waitUs` has passed. The last service result.
template <typename Complete>
int serviceUntilReceived(QXLwsKindState& st, long long waitUs, Complete complete) {
  apr_time_t deadline = apr_time_now() + waitUs;
  int r = 0;
  while (connectionAlive(st) && !complete() && !shutdownAsked() && apr_time_now() < deadline) {
    r = serviceOnce(st);
    if (r < 0) break;
  }
  return r;
}

// The control thread's line buffer takes what arrives while the control connection is serviced
// without a receive area of its own: a collector line that comes during a send is kept.
struct LineBufferArea {
  QXLwsKindState& st;
  controlSocketBuffer_t* b;
  bool active = false;
  LineBufferArea(QXLwsKindState& s, controlSocketBuffer_t* buf) : st(s), b(buf) {
    if (st.kind != QX_LWS_CONTROL || st.util.recv_buf || !b || !b->read_socket_buf) return;
    int room = static_cast<int>(b->read_len) - b->writeOffset;
    if (room < 1) return;
    setReceiveArea(st, b->read_socket_buf + b->writeOffset, 0, room);
    active = true;
  }
  ~LineBufferArea() {
    if (!active) return;
    b->readBytes += st.util.recv_size;
    b->writeOffset += st.util.recv_size;
    clearReceiveArea(st);
  }
};

int sendOnKind(QXLwsKindState& st, const char* buf, int len, apr_time_t deadline = 0) {
  const KindSpec& k = kKinds[st.kind];
  if (!connectionAlive(st)) {
    if (k.noConnectionLine) QX_CTRL_LOG(0, "Error", "%s", k.noConnectionLine);
    return 1;
  }
  if (!buf || len < 0 || len > QX_LWS_PAYLOAD_SIZE) {
    QX_CTRL_LOG(0, "Error", "A send of %d bytes does not fit the %s staging buffer", len, k.logName);
    return 1;
  }
  LineBufferArea keep(st, st.kind == QX_LWS_CONTROL ? &st.app->ctrlBufInfo : nullptr);
  uint64_t end = 0;
  // Queued messages go first: when these bytes do not fit behind them, the queue is written out first.
  if (!stageBytes(st, buf, len, &end)) {
    if (!serviceUntilWritten(st, stagedSoFar(st), deadline) || !stageBytes(st, buf, len, &end)) return 1;
  }
  return serviceUntilWritten(st, end, deadline) ? 0 : 1;
}

// ---- Connection events ----

bool isOurs(const QXLwsKindState& st, lws* wsi) { return st.handle && st.handle->wsi == wsi; }

void connectionEnded(QXLwsKindState& st, lws* wsi, OnEnd what) {
  if (!isOurs(st, wsi)) return;
  handshakeEnded(st);
  if (what == OnEnd::Ignore) return;
  st.handle->wsi = nullptr;
  if (what != OnEnd::DiscardContext) return;
  // Never destroyed inside its own callback: the servicing thread does it once the library returns.
  if (!st.doomed) st.doomed = st.handle->context;
  st.handle->context = nullptr;
}

int onEvent(QXLwsKind kind, bool raw, lws* wsi, lws_callback_reasons reason, void* in, size_t len) {
  QXLwsKindState* st = wsi ? stateOfContext(lws_get_context(wsi)) : nullptr;
  if (!st || st->kind != kind) return 0;
  const KindSpec& k = kKinds[kind];
  switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
    case LWS_CALLBACK_RAW_CONNECTED:
      if (!isOurs(*st, wsi)) break;
      handshakeEnded(*st);
      lws_callback_on_writable(wsi);
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
    case LWS_CALLBACK_RAW_RX:
      if (!k.storesReceived || !isOurs(*st, wsi)) break;
      if (kind == QX_LWS_BULK)
        storeBulkReceived(*st, static_cast<const char*>(in), len);
      else
        qxLwsStoreReceived(st->util, static_cast<const char*>(in), len);
      if (kind == QX_LWS_CONTROL && !raw) lws_validity_confirmed(wsi);
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
    case LWS_CALLBACK_RAW_WRITEABLE:
      if (isOurs(*st, wsi)) writeStaged(*st, raw, wsi);
      break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      QX_CTRL_LOG(0, "Error", "%s connection error: %.*s", k.logName, in ? static_cast<int>(len) : 0,
                  in ? static_cast<const char*>(in) : "");
      connectionEnded(*st, wsi, k.onError);
      break;
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_RAW_CLOSE:
      connectionEnded(*st, wsi, k.onClose);
      break;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      // Another thread queued bytes and woke this service call.
      requestWritableIfStaged(*st);
      break;
    default: break;
  }
  return 0;
}

// ---- Creation ----

void startConnection(QXProxyInstance_t* app, QXLwsKind kind, lws_handler_t* handle, const char* host, int port) {
  QXLwsKindState& st = qxLwsKind(app, kind);
  const KindSpec& k = kKinds[kind];
  reapDoomed(st);
  st.handle = handle;
  st.owner.store(std::this_thread::get_id());
  const int index = app->ActiveAgentProtocolIndex;
  const bool raw = index == QX_PROTOCOL_TCP;
  const bool tls = index == QX_PROTOCOL_WSS || k.alwaysTls;
  const lws_protocols* table = raw ? k.rawTable : k.wsTable;
  if (handle->wsi) {  // an earlier connection on the handle goes first
    lws* old = std::exchange(handle->wsi, nullptr);
    lws_set_timeout(old, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
    reapDoomed(st);
  }
  // A context serves the transport it was made for; another transport gets a new one.
  const int transport = raw ? 1 : tls ? 3 : 2;
  if (handle->context && (k.freshContext || st.contextTransport != transport)) {
    destroyContext(st, std::exchange(handle->context, nullptr));
  }
  handshakeEnded(st);
  const bool fresh = !handle->context;
  if (!prepareContext(st, handle, table, tls)) {
    if (k.contextErrorLine) QX_LOG("CONTROL_THREAD", "Error", "%s", k.contextErrorLine);
    return;
  }
  if (fresh) st.contextTransport = transport;
  resetStaging(st, handle->context);
  std::unique_ptr<char, decltype(&std::free)> path(setWebsocketUrl(), &std::free);
  if (!path) {
    QX_LOG("CONTROL_THREAD", "Error", "No memory for the request path of the %s connection", k.logName);
    return;
  }
  lws_client_connect_info ci{};
  ci.context = handle->context;
  ci.address = host;
  ci.host = host;
  // A browser's handshake always carries an Origin: the proxy refuses every handshake that does,
  // so an agent of the proxy sends none.
  ci.origin = qxWorksThroughProxy(app) ? nullptr : host;
  ci.port = port;
  ci.path = path.get();
  ci.protocol = table[0].name;
  ci.pwsi = &handle->wsi;
  if (raw && k.rawMethod) ci.method = "RAW";
  // Full verification of the collector's certificate: chain, validity and host name.
  if (tls) ci.ssl_connection = LCCSCF_USE_SSL;
  QX_CTRL_LOG(0, "Info", "%s Protcol:%s", k.logName, transportName(tls ? QX_PROTOCOL_WSS : index));
  lws* wsi = lws_client_connect_via_info(&ci);
  reapDoomed(st);
  if (wsi) return;
  handle->wsi = nullptr;
  handshakeEnded(st);
  if (k.connectFailLine) QX_LOG("CONTROL_THREAD", "Error", "%s", k.connectFailLine);
  switch (kind) {
    case QX_LWS_CONTROL: clean_control_conn(1); break;
    case QX_LWS_DATA: clean_data_conn(); break;
    case QX_LWS_AS: clean_as_conn(); break;
    default: break;
  }
}

// The bulk-data read waits as long as a control read.
long long fetchWaitUs(const QXProxyInstance_t* app) { return app->TimeOut > 0 ? app->TimeOut : 60000000LL; }

}  // namespace

lws_context* qxLwsCreateContextBesideClients(const lws_context_creation_info& info, bool tls) {
  std::unique_lock<std::mutex> hold(tlsHandshakeLock);
  if (tls) tlsHandshakesDone.wait_for(hold, kTlsCreationWait, [] { return tlsHandshakes == 0; });
  std::lock_guard<std::mutex> creation(wss_context_lock);
  return lws_create_context(&info);
}

void qxLwsDestroyContext(lws_context* context) {
  if (!context) return;
  std::lock_guard<std::mutex> creation(wss_context_lock);
  lws_context_destroy(context);
}

// ---- Instance state ----

QXLwsState_t* qxLwsStateOf(QXProxyInstance_t* app) {
  if (!app) return nullptr;
  QXLwsState_t* state = app->lwsState.load(std::memory_order_acquire);
  if (state) return state;
  auto* fresh = new (std::nothrow) QXLwsState_t();
  if (!fresh) return nullptr;
  for (int i = 0; i < QX_LWS_KINDS; ++i) {
    fresh->kinds[i].app = app;
    fresh->kinds[i].kind = static_cast<QXLwsKind>(i);
    fresh->kinds[i].handle = defaultHandleOf(app, fresh, static_cast<QXLwsKind>(i));
  }
  if (app->lwsState.compare_exchange_strong(state, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return state;
}

QXLwsKindState& qxLwsKind(QXProxyInstance_t* app, QXLwsKind kind) { return qxLwsStateOf(app)->kinds[kind]; }

void qxLwsStoreReceived(callback_util& util, const char* in, size_t len) {
  if (len == 0 || !in || !util.recv_buf || util.recv_max_size <= 0) return;
  int n = static_cast<int>(std::min(len, static_cast<size_t>(util.recv_max_size)));
  std::memcpy(util.recv_buf + util.recv_size, in, static_cast<size_t>(n));
  util.recv_size += n;
  util.recv_max_size -= n;
  util.recv_buf[util.recv_size] = 0;
}

// ---- Request path ----

char* setWebsocketUrl() {
  QXProxyInstance_t* app = qxCurrentInstance();
  auto* url = static_cast<char*>(std::calloc(QX_WEBSOCKET_URL_SIZE, 1));
  if (!url || !app) return url;
  const QXBCISetting_t& bci = app->QXBCISetting;
  auto text = [](const char* s) { return s ? s : ""; };
  std::snprintf(url, QX_WEBSOCKET_URL_SIZE, "%s/qx/%s/%s/%s?tierAttributes=%s&",
                bci.endPointPrefix ? bci.endPointPrefix : "collector", text(bci.appName), text(bci.tierName),
                text(bci.appServerName), bci.tierAttr ? bci.tierAttr : "NA");
  QX_CTRL_LOG(1, "Info", "WEBSOCKET URL 1:- %s", url);
  return url;
}

// ---- Openers ----

void create_lws_control_connection(const char* host, int port) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && qxLwsStateOf(app)) startConnection(app, QX_LWS_CONTROL, &app->control.lws_handler, host, port);
}

void create_lws_data_connection(const char* host, int port) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && qxLwsStateOf(app)) startConnection(app, QX_LWS_DATA, &app->dataSkt.lws_handler, host, port);
}

void create_lws_as_connection(const char* host, int port) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && qxLwsStateOf(app)) startConnection(app, QX_LWS_AS, &app->autoSensor.lws_handler, host, port);
}

void create_lws_discovery_connection(const char* host, int port) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXLwsState_t* state = qxLwsStateOf(app);
  if (state) startConnection(app, QX_LWS_DISCOVERY, &state->temp_lws_handler, host, port);
}

void create_lws_bulk_data_connection(lws_handler_t* bulkDataHandler, const char* host, int port) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (bulkDataHandler && qxLwsStateOf(app)) startConnection(app, QX_LWS_BULK, bulkDataHandler, host, port);
}

bool qxLwsClaimBulk(QXProxyInstance_t* app, lws_handler_t* handler) {
  QXLwsState_t* state = qxLwsStateOf(app);
  lws_handler_t* none = nullptr;
  return state && handler && state->bulkOwner.compare_exchange_strong(none, handler);
}

void qxLwsReleaseBulk(QXProxyInstance_t* app, lws_handler_t* handler) {
  QXLwsState_t* state = app ? app->lwsState.load() : nullptr;
  lws_handler_t* owner = handler;
  if (state && handler) state->bulkOwner.compare_exchange_strong(owner, nullptr);
}

int get_lws_src_addr(lws_handler_t* lwsHandler, char* ip, int* port) {
  if (!lwsHandler || !lwsHandler->wsi || !ip || !port) return 0;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  int fd = lws_get_socket_fd(lwsHandler->wsi);
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET)
    return 0;
  if (!inet_ntop(AF_INET, &local.sin_addr, ip, 16)) return 0;
  *port = ntohs(local.sin_port);
  return 1;
}

// ---- Senders ----

namespace {

int sendOnCurrent(QXLwsKind kind, const char* buf, int len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXLwsState_t* state = qxLwsStateOf(app);
  return state ? sendOnKind(state->kinds[kind], buf, len) : 1;
}

// Queues bytes for the control connection's servicing thread; false when they do not fit the queue.
bool queueControlBytes(QXLwsKindState& st, const char* data, int len) {
  if (!stageBytes(st, data, len, nullptr)) {
    QX_CTRL_LOG(0, "Error", "A control message of %d bytes does not fit the queue and is dropped", len);
    return false;
  }
  wakeService(st);
  return true;
}

}  // namespace

int send_control_data_via_lws_socket(const char* buf, int len) {
  QXLwsState_t* state = qxLwsStateOf(qxCurrentInstance());
  if (!state) return 1;
  QXLwsKindState& st = state->kinds[QX_LWS_CONTROL];
  const std::thread::id owner = st.owner.load();
  if (owner != std::thread::id() && owner != std::this_thread::get_id() && buf && len > 0)
    return queueControlBytes(st, buf, len) ? 0 : 1;
  // A collector that stops reading holds the write no longer than it would be given for silence; a
  // conversation given up takes no more writes (the rest of a long reply would wait for each piece).
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && app->controlSendFailed.load()) return 1;
  const apr_time_t deadline = apr_time_now() + apr_time_from_msec(qxControlSendLimitMs(app));
  if (sendOnKind(st, buf, len, deadline) == 0) return 0;
  if (connectionAlive(st)) qxControlSendFailed(app, "took no byte within the send limit");
  return 1;
}
int send_data_via_lws_socket(const char* buf, int len) { return sendOnCurrent(QX_LWS_DATA, buf, len); }
int send_as_data_via_lws_socket(const char* buf, int len) { return sendOnCurrent(QX_LWS_AS, buf, len); }
int send_discovery_data_via_lws_socket(const char* buf, int len) { return sendOnCurrent(QX_LWS_DISCOVERY, buf, len); }

int qxLwsSendDiscoveryWithin(const char* buf, size_t len, int waitMs) {
  QXLwsState_t* state = qxLwsStateOf(qxCurrentInstance());
  if (!state || !buf) return 1;
  const apr_time_t deadline = apr_time_now() + apr_time_from_msec(std::max(waitMs, 1));
  for (std::string_view rest(buf, len); !rest.empty();) {
    const size_t piece = std::min<size_t>(rest.size(), QX_LWS_PAYLOAD_SIZE);
    if (sendOnKind(state->kinds[QX_LWS_DISCOVERY], rest.data(), static_cast<int>(piece), deadline) != 0) return 1;
    rest.remove_prefix(piece);
  }
  return 0;
}

int qxLwsSendChunk(QXLwsKind kind, nioSettings_t* chunk) {
  int last = 0;
  while (chunk->use_len - chunk->send_len > 0) {
    int piece = std::min(chunk->use_len - chunk->send_len, QX_LWS_PAYLOAD_SIZE);
    if (sendOnCurrent(kind, chunk->buff + chunk->send_len, piece) != 0) return -1;
    chunk->send_len += piece;
    last = piece;
  }
  return last;
}

int send_bulk_data_via_lws_socket(lws_context* context, lws* wsi, const char* buf, int len) {
  QXLwsKindState* st = stateOfContext(context);
  if (!st || !wsi || !isOurs(*st, wsi)) return 1;
  return sendOnKind(*st, buf, len);
}

int read_data_from_lws(lws_context* context, char* recv_buf, int len) {
  int received = 0;
  return qxReadBulkFromLws(context, recv_buf, len, -1, &received);
}

int qxReadBulkFromLws(lws_context* context, char* recv_buf, int len, long long waitUs, int* received) {
  QXLwsKindState* st = stateOfContext(context);
  *received = 0;
  if (!st || !recv_buf || len < 0) return 1;
  setReceiveArea(*st, recv_buf, 0, len);
  recv_buf[0] = 0;
  takeHeld(*st);
  int r = serviceUntilReceived(*st, waitUs > 0 ? waitUs : fetchWaitUs(st->app),
                               [&] { return st->util.recv_size >= len; });
  *received = static_cast<int>(std::min<long long>(st->util.recv_size, len));
  clearReceiveArea(*st);
  return r < 0 || st->heldOverflow ? 1 : 0;
}

// ---- Clean-up ----

namespace {

// Empties the handle first, so that the close events the library reports find nothing of theirs.
void endConnection(QXLwsKindState& st, bool destroy) {
  if (!st.handle) return;
  handshakeEnded(st);
  lws* wsi = std::exchange(st.handle->wsi, nullptr);
  lws_context* ctx = destroy ? std::exchange(st.handle->context, nullptr) : nullptr;
  // Closed through the library's own path first, also when its context goes next.
  if (wsi) lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
  reapDoomed(st);
  destroyContext(st, ctx);
}

void cleanKind(QXLwsKind kind, bool destroy) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXLwsState_t* state = app ? app->lwsState.load() : nullptr;
  if (state) endConnection(state->kinds[kind], destroy);
}

}  // namespace

void clean_control_conn(int destroy_context) { cleanKind(QX_LWS_CONTROL, destroy_context != 0); }
void clean_data_conn() { cleanKind(QX_LWS_DATA, true); }
void clean_as_conn() { cleanKind(QX_LWS_AS, true); }
void clean_discovery_conn() { cleanKind(QX_LWS_DISCOVERY, true); }

void clean_bulk_data_conn(lws_handler_t* handler) {
  if (!handler) return;
  QXLwsKindState* st = stateOfContext(handler->context);
  if (!st) {
    *handler = lws_handler_t{};
    return;
  }
  st->handle = handler;
  endConnection(*st, true);
}

// The context stays for the kind's next connection: this version of the library does not
// release all TLS memory of a client context it destroys after a completed handshake.
void qxLwsCloseConnection(QXProxyInstance_t* app, QXLwsKind kind) {
  QXLwsState_t* state = app ? app->lwsState.load() : nullptr;
  if (state) endConnection(state->kinds[kind], false);
}

void qxLwsWakeControlService() {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXLwsState_t* state = app ? app->lwsState.load() : nullptr;
  if (state) wakeService(state->kinds[QX_LWS_CONTROL]);
}

// ---- Control conversation ----

namespace {

bool stopFlagsSet(QXProxyInstance_t* app) {
  if (app->controlSendFailed.load()) return true;
  return !QXProxy.proxyServerFlag && (app->QXSys.closeCtrlConFlag.load() == 1 || closeCtrlThread.load());
}

void killControlConnection(QXLwsKindState& st) {
  if (connectionAlive(st)) endConnection(st, false);
}

}  // namespace

int rec_control_conn_response_lws(controlSocketBuffer_t* b) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXLwsState_t* state = qxLwsStateOf(app);
  if (!state || !b || !b->read_socket_buf) return 1;
  QXLwsKindState& st = state->kinds[QX_LWS_CONTROL];
  int r = 0;
  {
    LineBufferArea area(st, b);
    if (!area.active) return 1;
    // The reply is gathered up to its newline within the reply time limit.
    r = serviceUntilReceived(st, static_cast<long long>(qxReplyWaitMs.load()) * 1000, [&] {
      return std::memchr(st.util.recv_buf, '\n', static_cast<size_t>(st.util.recv_size)) != nullptr;
    });
  }
  return r < 0 ? 1 : 0;
}

int handle_msg_from_qxc_lws(controlSocketBuffer_t* b) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !b) return 1;
  if (setQxBuild(&app->QXSys.latestBuild) != 0) QX_LOG("CONTROL_THREAD", "Error", "handle_msg_from_qxc check: setQxBuild FAIL");
  handOnLines(b);
  if (stopFlagsSet(app)) return 1;
  return start_control_connection_service(b);
}

int start_control_connection_service(controlSocketBuffer_t* b) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXLwsState_t* state = qxLwsStateOf(app);
  if (!state || !b || !b->read_socket_buf) return 1;
  QXLwsKindState& st = state->kinds[QX_LWS_CONTROL];
  int idle = 0;
  int r = 0;
  for (;;) {
    if (r < 0 || !connectionAlive(st)) return connectionAlive(st) ? 0 : 1;
    qxRunControlConnectionWriters();
    if (stopFlagsSet(app)) {
      killControlConnection(st);
      QX_CTRL_LOG(0, "Info", "closeCtrlConFlag is set to 1");
      return 1;
    }
    if (app->QXSys.proxyMode == 0 && app->heartbeat_count >= app->retry_policy.reply_unsuccessful_count) {
      QX_LOG("CONTROL_THREAD", "Error", "heartbeat count reaches to the threshold = %d", app->heartbeat_count);
      killControlConnection(st);
      app->heartbeat_count = 0;
      app->is_switch_over = 1;
      return 1;
    }
    int received = 0;
    {
      LineBufferArea area(st, b);
      if (!area.active) {
        // A line longer than the buffer: the agent ends the connection.
        char why[160];
        describeLineTooLong(b, why, sizeof why);
        QX_LOG("CONTROL_THREAD", "Error", "Control connection closed by the agent: %s", why);
        killControlConnection(st);
        return 1;
      }
      r = serviceOnce(st);
      received = st.util.recv_size;
    }
    if (received == 0) {
      // Only a service call that waited the whole period counts as an idle round.
      if (!st.wake.fired) continue;
      if (idle == app->retry_policy.heartbeat_reply_timeout_check) {
        sendHeartBeat();
        idle = 0;
      }
      ++idle;
      // Lines that came while the heart-beat was being written.
      if (holdsCompleteLine(b)) handOnLines(b);
      continue;
    }
    app->server.lastHeartBeatRcvTime = my_gettimeofday();
    app->heartbeat_count = 0;
    handOnLines(b);
  }
}

void lws_control_connection_add_to_buffer(const char* data, int len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXLwsState_t* state = qxLwsStateOf(app);
  if (!state || !data || len <= 0) return;
  // The servicing thread writes it at its next writable event.
  queueControlBytes(state->kinds[QX_LWS_CONTROL], data, len);
}

int send_pending_control_data() {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXLwsState_t* state = qxLwsStateOf(app);
  if (!state) return 1;
  QXLwsKindState& st = state->kinds[QX_LWS_CONTROL];
  if (connectionAlive(st)) {
    LineBufferArea keep(st, &app->ctrlBufInfo);
    serviceUntilWritten(st, stagedSoFar(st));
  }
  return 1;
}

int qxLwsReceiveControl(controlSocketBuffer_t* b, long long waitUs) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXLwsState_t* state = qxLwsStateOf(app);
  if (!state || !b || !b->read_socket_buf) return -1;
  QXLwsKindState& st = state->kinds[QX_LWS_CONTROL];
  if (!connectionAlive(st)) return -1;
  int got = 0;
  int r = 0;
  {
    LineBufferArea area(st, b);
    if (!area.active) return -1;
    r = serviceUntilReceived(st, std::max(0LL, waitUs), [&] { return st.util.recv_size > 0; });
    got = st.util.recv_size;
  }
  if (got > 0) return got;
  return r < 0 || !connectionAlive(st) || shutdownAsked() ? -1 : 0;
}

int qxLwsSendControl(controlSocketBuffer_t* b, const char* buf, int len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXLwsState_t* state = qxLwsStateOf(app);
  if (!state || !b) return 1;
  // A reply that comes while the request is being written lands in the line buffer.
  LineBufferArea area(state->kinds[QX_LWS_CONTROL], b);
  return send_control_data_via_lws_socket(buf, len);
}

// ---- Callbacks ----

int callback_control_raw(lws* w, lws_callback_reasons r, void*, void* in, size_t len) {
  return onEvent(QX_LWS_CONTROL, true, w, r, in, len);
}
int callback_control_ws(lws* w, lws_callback_reasons r, void*, void* in, size_t len) {
  return onEvent(QX_LWS_CONTROL, false, w, r, in, len);
}
int callback_data_raw(lws* w, lws_callback_reasons r, void*, void* in, size_t len) {
  return onEvent(QX_LWS_DATA, true, w, r, in, len);
}
int callback_data_ws(lws* w, lws_callback_reasons r, void*, void* in, size_t len) {
  return onEvent(QX_LWS_DATA, false, w, r, in, len);
}
int callback_as_raw(lws* w, lws_callback_reasons r, void*, void* in, size_t len) {
  return onEvent(QX_LWS_AS, true, w, r, in, len);
}
int callback_as_ws(lws* w, lws_callback_reasons r, void*, void* in, size_t len) {
  return onEvent(QX_LWS_AS, false, w, r, in, len);
}
int callback_discovery_raw(lws* w, lws_callback_reasons r, void*, void* in, size_t len) {
  return onEvent(QX_LWS_DISCOVERY, true, w, r, in, len);
}
int callback_discovery_ws(lws* w, lws_callback_reasons r, void*, void* in, size_t len) {
  return onEvent(QX_LWS_DISCOVERY, false, w, r, in, len);
}
int callback_bulk_data_raw(lws* w, lws_callback_reasons r, void*, void* in, size_t len) {
  return onEvent(QX_LWS_BULK, true, w, r, in, len);
}
int callback_bulk_data_ws(lws* w, lws_callback_reasons r, void*, void* in, size_t len) {
  return onEvent(QX_LWS_BULK, false, w, r, in, len);
}
