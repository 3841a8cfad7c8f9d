#include "QXAutoDiscoveryHandler.h"

#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_time.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QXBCISettings.h"
#include "QXInstance.h"
#include "Server.h"
#include "lws_handler.h"
#include "qxcore.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"

std::atomic<int> qxDiscoverySendWaitMs{5000};
std::atomic<int> qxDiscoveryIdleMs{300000};

namespace {

std::atomic<ad_callback> ad_callback_func{nullptr};
std::atomic<ad_callback_php> ad_callback_func_php{nullptr};

constexpr size_t kMaxRequest = 1023;
constexpr size_t kMaxId = 255;
constexpr size_t kMaxLine = 2047;
constexpr int kMaxPatterns = 1024;
// Results waiting for the discovery thread; a host thread that finds no room waits one send bound at most.
constexpr size_t kMaxQueuedBytes = 8u << 20;
// How long shutdown waits for the discovery thread, which may still be inside a host callback.
constexpr auto kEndWait = std::chrono::seconds(10);

// One running discovery: the request copy owns the pattern texts. The lists end with a null
// entry, so a host that walks them to the end finds it; the counts leave it out.
struct QXAutoDiscoveryHandler_t {
  std::string request;
  std::string connId;
  std::vector<char*> methodFiltersPatternList;
  std::vector<char*> classFiltersPatternList;
  apr_pool_t* pool = nullptr;
  apr_socket_t* temp_connection = nullptr;
  bool ws = false;
  // Under the state's lock:
  bool open = false;         // results are taken: the announcement is out, the final result not yet in
  bool failed = false;       // a write did not complete: the connection carries nothing more
  bool finalQueued = false;  // the final result is queued: it is the last line
  bool ending = false;       // shutdown, or a request that replaces it, ends the discovery
  bool waiting = false;      // the callbacks have returned: only results handed over later keep it going
  std::chrono::steady_clock::time_point lastResult;  // or the callbacks' return, while `waiting`
  std::deque<std::string> queue;
  size_t queuedBytes = 0;
};

}  // namespace

// The discovery thread is the connection's only writer: results handed over on other threads are
// queued for it, so no host thread waits for the network and the control thread never does.
struct QXDiscoveryState_t {
  std::mutex lock;  // the record's flags and queue, `current`, `thread` and `writer`
  std::condition_variable changed;
  std::unique_ptr<QXAutoDiscoveryHandler_t> current;
  unsigned long long generation = 0;  // moves with every new record, so a waiter tells its own record apart
  std::thread thread;
  std::thread::id writer;
};

namespace {

QXDiscoveryState_t& stateOf(QXProxyInstance_t* app) {
  QXDiscoveryState_t* st = app->discoveryState.load(std::memory_order_acquire);
  if (st) return *st;
  auto* made = new QXDiscoveryState_t();
  if (app->discoveryState.compare_exchange_strong(st, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *st;
}

int sendWaitMs() { return std::max(1, qxDiscoverySendWaitMs.load()); }

// The id of the first token "ID=" in any letter case; false without one.
bool idOf(const std::string& request, std::string* id) {
  size_t pos = 0;
  while (pos <= request.size()) {
    size_t end = request.find(';', pos);
    if (end == std::string::npos) end = request.size();
    const std::string_view token(request.data() + pos, end - pos);
    if (token.size() >= 3 && strncasecmp(token.data(), "ID=", 3) == 0) {
      *id = std::string(token.substr(3, kMaxId));
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// "classFilters=a,b": the patterns; "NA" and "*" as the whole value mean no filter.
void splitPatterns(char* list, std::vector<char*>* out) {
  if (std::strcmp(list, "NA") == 0 || std::strcmp(list, "*") == 0) return;
  char* save = nullptr;
  for (char* p = strtok_r(list, ",", &save); p && out->size() < static_cast<size_t>(kMaxPatterns);
       p = strtok_r(nullptr, ",", &save))
    out->push_back(p);
}

void parseFilters(QXAutoDiscoveryHandler_t& d) {
  char* save = nullptr;
  for (char* t = strtok_r(d.request.data(), ";", &save); t; t = strtok_r(nullptr, ";", &save)) {
    if (char* c = std::strstr(t, "classFilters="))
      splitPatterns(c + 13, &d.classFiltersPatternList);
    else if (char* m = std::strstr(t, "methodFilters="))
      splitPatterns(m + 14, &d.methodFiltersPatternList);
  }
  d.classFiltersPatternList.push_back(nullptr);
  d.methodFiltersPatternList.push_back(nullptr);
}

// ---- The discovery thread's writes (no lock held) ----

bool sendTcpWithin(apr_socket_t* s, std::string_view bytes, apr_time_t deadline) {
  QxNoSigPipeScope noSigPipe;
  while (!bytes.empty()) {
    const apr_time_t left = deadline - apr_time_now();
    if (left <= 0) return false;
    apr_socket_timeout_set(s, left);
    apr_size_t n = bytes.size();
    const apr_status_t rv = apr_socket_send(s, bytes.data(), &n);
    bytes.remove_prefix(std::min<size_t>(n, bytes.size()));
    if (rv != APR_SUCCESS) return false;
  }
  return true;
}

// One line, whole or not at all within the send bound.
bool writeLine(const QXAutoDiscoveryHandler_t& d, std::string_view bytes) {
  if (d.ws) return qxLwsSendDiscoveryWithin(bytes.data(), bytes.size(), sendWaitMs()) == 0;
  return sendTcpWithin(d.temp_connection, bytes, apr_time_now() + apr_time_from_msec(sendWaitMs()));
}

// A line that did not go out whole may have gone out in part: nothing may follow it on the connection.
void failLocked(QXDiscoveryState_t& st, QXAutoDiscoveryHandler_t& d) {
  QX_LOG("CONTROL_THREAD", "Error",
         "Discovery '%s': a write did not complete within %d ms; the connection is closed and %zu waiting "
         "results are dropped",
         d.connId.c_str(), sendWaitMs(), d.queue.size());
  d.failed = true;
  d.open = false;
  d.queue.clear();
  d.queuedBytes = 0;
  st.changed.notify_all();
}

// Writes the queued lines in order; the lock is let go around each write. False once a write failed.
bool drainLocked(QXDiscoveryState_t& st, QXAutoDiscoveryHandler_t& d, std::unique_lock<std::mutex>& hold) {
  while (!d.queue.empty() && !d.failed && !d.ending) {
    std::string line = std::move(d.queue.front());
    d.queue.pop_front();
    d.queuedBytes -= line.size();
    st.changed.notify_all();  // room for a waiting host thread
    hold.unlock();
    const bool written = writeLine(d, line);
    hold.lock();
    if (!written && !d.failed) failLocked(st, d);
  }
  return !d.failed;
}

// ---- Results (any thread) ----

// Queues one line; false when it was not queued. A thread other than the writer waits for room at
// most one send bound, then the discovery fails: the collector takes the results slower than the host
// makes them. While it waits the discovery may end and its record go: `d` is read only while it is
// still the current record of the same generation.
bool queueLocked(QXDiscoveryState_t& st, QXAutoDiscoveryHandler_t* d, std::string line,
                 std::unique_lock<std::mutex>& hold, bool writer) {
  if (!writer) {
    const unsigned long long generation = st.generation;
    const auto gone = [&] { return st.generation != generation || st.current.get() != d || !d->open; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(sendWaitMs());
    const bool room = st.changed.wait_until(hold, until, [&] {
      return gone() || d->queue.empty() || d->queuedBytes + line.size() <= kMaxQueuedBytes;
    });
    if (gone()) return false;
    if (!room) {
      failLocked(st, *d);
      return false;
    }
  }
  d->queuedBytes += line.size();
  d->queue.push_back(std::move(line));
  d->lastResult = std::chrono::steady_clock::now();
  st.changed.notify_all();
  return true;
}

// The last line: a line break, the prefix and the text, at most 2,047 bytes with its own line end.
std::string finalLine(const char* text) {
  char line[kMaxLine + 1];
  const int n = std::snprintf(line, sizeof line, "\nagent_post_data_req:%.*s\n", static_cast<int>(kMaxLine - 22), text);
  return n > 0 ? std::string(line, std::min<size_t>(static_cast<size_t>(n), kMaxLine)) : std::string();
}

// ---- The discovery thread ----

bool openConnection(QXProxyInstance_t* app, QXAutoDiscoveryHandler_t& d) {
  std::string host;
  int port = 0;
  if (qxWorksThroughProxy(app)) {
    host = app->QXSys.proxyIP ? app->QXSys.proxyIP : "";
    port = app->QXSys.proxyPort;
    QX_CTRL_LOG(0, "Info", "proxyIP = %s,proxyPort=%d", host.c_str(), port);
  } else {
    const qxc_servers_t* e = app->active_qxc.load();
    const char* h = e ? e->qxc_host.load() : nullptr;  // read once: a re-route may replace it
    if (!h) return false;
    host = h;
    port = static_cast<int>(e->qxc_port.load());
  }
  if (host.empty()) return false;
  if (app->lws_active == 1) {
    d.ws = true;
    create_lws_discovery_connection(host.c_str(), port);
    QXLwsState_t* lws = qxLwsStateOf(app);
    const bool started = lws && lws->temp_lws_handler.wsi;
    if (!started) QX_LOG("CONTROL_THREAD", "Error", "Discovery socket was not created: the websocket connection did not start");
    return started;
  }
  if (apr_pool_create(&d.pool, nullptr) != APR_SUCCESS) return false;
  char error_buf[1024] = "";
  d.temp_connection = qxlb_create_client_con(host.c_str(), port, error_buf, sizeof error_buf, d.pool);
  if (!d.temp_connection) QX_LOG("CONTROL_THREAD", "Error", "Discovery socket was not created: %s", error_buf);
  return d.temp_connection != nullptr;
}

void closeConnection(QXAutoDiscoveryHandler_t& d) {
  if (d.temp_connection) apr_socket_close(d.temp_connection);
  d.temp_connection = nullptr;
  if (d.ws) clean_discovery_conn();
  if (d.pool) apr_pool_destroy(d.pool);
  d.pool = nullptr;
}

bool announce(QXProxyInstance_t* app, const QXAutoDiscoveryHandler_t& d) {
  char line[QX_REQ_MESSAGE_SIZE];
  int n = 0;
  if (qxWorksThroughProxy(app)) {
    n = qxFormatProxyDiscoveryLine(line, d.connId.c_str());
  } else {
    n = std::snprintf(line, sizeof line, "agent_post_data_req:action=discover_loaded_classes;Id=%s;Tier=%s;Server=%s;Instance=%s;\n",
                      d.connId.c_str(), getTierName(), getAppServerName(), getAppName());
    if (n >= static_cast<int>(sizeof line)) {  // cut at its bound, still a line
      n = static_cast<int>(kMaxLine);
      line[n - 1] = '\n';
    }
  }
  QX_CTRL_LOG(0, "Info", "Temp socket was created successfully");
  const bool written = n > 0 && writeLine(d, std::string_view(line, static_cast<size_t>(n)));
  if (!written) QX_LOG("CONTROL_THREAD", "Error", "Discovery '%s': the announcement could not be written", d.connId.c_str());
  return written;
}

void callHost(QXProxyInstance_t* app, QXAutoDiscoveryHandler_t& d) {
  char** methods = d.methodFiltersPatternList.data();
  char** classes = d.classFiltersPatternList.data();
  const int nm = static_cast<int>(d.methodFiltersPatternList.size()) - 1;
  const int nc = static_cast<int>(d.classFiltersPatternList.size()) - 1;
  const char* type = app->QXBCISetting.agentType;
  if (type && strcasecmp(type, "php") == 0)
    if (ad_callback_php php = ad_callback_func_php.load()) {
      php(methods, classes, nm, nc);
      QX_CTRL_LOG(0, "Info", "called dumpdata");
    }
  if (ad_callback general = ad_callback_func.load()) general(methods, classes, nm, nc);
}

// After the callbacks: the results as they come, until the final one is out, a write fails or shutdown.
void serveResults(QXDiscoveryState_t& st, QXAutoDiscoveryHandler_t& d) {
  std::unique_lock<std::mutex> hold(st.lock);
  d.waiting = true;
  d.lastResult = std::chrono::steady_clock::now();
  for (;;) {
    st.changed.wait(hold, [&] { return !d.queue.empty() || d.finalQueued || d.failed || d.ending; });
    if (!drainLocked(st, d, hold) || d.ending || (d.finalQueued && d.queue.empty())) break;
  }
  if (d.ending && !d.queue.empty())
    QX_LOG("CONTROL_THREAD", "Error", "Discovery '%s' ended before its final result: %zu waiting results are dropped",
           d.connId.c_str(), d.queue.size());
}

void discoveryThread(QXProxyInstance_t* app, QXAutoDiscoveryHandler_t* d) {
  tlqxApplication = app;
  QXDiscoveryState_t& st = stateOf(app);
  bool serve = openConnection(app, *d) && announce(app, *d);
  if (serve) {
    std::lock_guard<std::mutex> guard(st.lock);
    d->open = serve = !d->ending;
  }
  // Without a connection the host is not asked: its results would have nowhere to go.
  if (serve) callHost(app, *d);
  if (serve) serveResults(st, *d);
  closeConnection(*d);
  std::lock_guard<std::mutex> guard(st.lock);
  // The record goes only now, after the callbacks returned: results still coming are dropped.
  st.current.reset();
  st.writer = std::thread::id();
  st.changed.notify_all();
}

// A discovery whose callbacks have returned and that has had no result for the idle bound: the
// host will not finish it (it registered no callback, or failed), so a new request replaces it
// rather than being refused until shutdown. It ends at once: its thread only waits for results.
bool endIdleLocked(QXDiscoveryState_t& st, std::unique_lock<std::mutex>& hold, const char* request) {
  QXAutoDiscoveryHandler_t* d = st.current.get();
  const auto idle = std::chrono::steady_clock::now() - d->lastResult;
  if (!d->waiting || d->ending || idle < std::chrono::milliseconds(qxDiscoveryIdleMs.load())) return false;
  QX_LOG("CONTROL_THREAD", "Error", "Discovery '%s' has had no result for %lld ms: the request '%s' replaces it",
         d->connId.c_str(), static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()),
         request);
  d->ending = true;
  d->open = false;
  st.changed.notify_all();
  return st.changed.wait_for(hold, kEndWait, [&] { return !st.current; });
}

}  // namespace

void startLoadedClassDiscovery(const char* clientMsg) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !clientMsg) return;
  auto d = std::make_unique<QXAutoDiscoveryHandler_t>();
  d->request.assign(clientMsg, strnlen(clientMsg, kMaxRequest));
  if (!idOf(d->request, &d->connId)) return;
  parseFilters(*d);
  QXDiscoveryState_t& st = stateOf(app);
  std::thread previous;
  {
    std::unique_lock<std::mutex> hold(st.lock);
    if (st.current && !endIdleLocked(st, hold, clientMsg)) {
      QX_LOG("CONTROL_THREAD", "Error", "A discovery is running: the request '%s' is refused", clientMsg);
      return;
    }
    previous.swap(st.thread);
  }
  // Its record is gone: the thread has done its last step or is doing it.
  if (previous.joinable()) previous.join();
  char ack[1024];
  std::snprintf(ack, sizeof ack, "qxc_rep:action=discover_loaded_classes;Id=%s;result=Success;\n", d->connId.c_str());
  qxSendControlText(ack);
  std::lock_guard<std::mutex> guard(st.lock);
  QXAutoDiscoveryHandler_t* record = d.get();
  st.current = std::move(d);
  ++st.generation;
  try {
    st.thread = std::thread(discoveryThread, app, record);
    st.writer = st.thread.get_id();
  } catch (const std::exception& e) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in creating discover thread... '%s'", e.what());
    st.current.reset();
  }
}

void handleMessageForDiscovery(const char* discoverList) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !discoverList) return;
  QXDiscoveryState_t& st = stateOf(app);
  std::unique_lock<std::mutex> hold(st.lock);
  QXAutoDiscoveryHandler_t* d = st.current.get();
  if (!d || !d->open) {
    if (d && d->failed)
      QX_CTRL_LOG(1, "Error", "Discovery result dropped: the discovery connection failed");
    else
      QX_LOG("CONTROL_THREAD", "Error", "Discovery result dropped: no discovery connection is open");
    return;
  }
  const bool writer = std::this_thread::get_id() == st.writer;
  if (std::strstr(discoverList, "totalTimeTaken=")) {
    if (!queueLocked(st, d, finalLine(discoverList), hold, writer)) return;
    d->open = false;
    d->finalQueued = true;
    QX_CTRL_LOG(0, "Info", "Sending the method and class counters");
  } else {
    // One write per line: over websocket each line is one message.
    std::string line(discoverList);
    line += '\n';
    if (!queueLocked(st, d, std::move(line), hold, writer)) return;
    QX_CTRL_LOG(2, "Info", "Method List: '%s'", discoverList);
  }
  // Inside a callback the discovery thread writes what it hands over itself.
  if (writer) drainLocked(st, *d, hold);
}

void qxEndDiscovery() {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXDiscoveryState_t* st = app ? app->discoveryState.load() : nullptr;
  if (!st) return;
  std::thread t;
  std::unique_lock<std::mutex> hold(st->lock);
  if (QXAutoDiscoveryHandler_t* d = st->current.get()) {
    d->ending = true;
    d->open = false;
    st->changed.notify_all();
  }
  if (std::this_thread::get_id() == st->writer) return;  // asked from inside a host callback
  t.swap(st->thread);
  const bool ended = st->changed.wait_for(hold, kEndWait, [&] { return !st->current; });
  hold.unlock();
  if (!t.joinable()) return;
  if (ended) {
    t.join();
    return;
  }
  QX_LOG("CONTROL_THREAD", "Error", "The discovery thread did not end within %lld s: it is left to finish",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kEndWait).count()));
  t.detach();
}

QX_EXPORT void register_AD_callback(ad_callback callback) { ad_callback_func = callback; }
QX_EXPORT void register_AD_callback_php(ad_callback_php callback) { ad_callback_func_php = callback; }
QX_EXPORT void wraphandleMessageForDiscovery(const char* discover_list) { handleMessageForDiscovery(discover_list); }
