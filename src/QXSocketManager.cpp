#include "QXSocketManager.h"

#include <cstdio>
#include <cstring>

#include "NIODataDispatcher.h"
#include "QXMethodManager.h"
#include "qxlb_hashMapMethod.h"
#include "lws_handler.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"
#include "qxlb_utiles.h"

namespace {

// Opens a plain socket into the record, in a pool of its own under `pool`. With a send limit
// (ms, above 0) a send waits at most that long for the peer to take bytes.
void openPlainSocket(socketInfo_t& record, const char* host, int port, char* error_buf, int error_buf_len,
                     apr_pool_t* pool, int sendLimitMs) {
  if (!pool || !host) {
    if (error_buf && error_buf_len > 0) std::snprintf(error_buf, static_cast<size_t>(error_buf_len), "no collector");
    return;
  }
  apr_pool_t* own = nullptr;
  if (apr_pool_create(&own, pool) != APR_SUCCESS) return;
  apr_socket_t* skt = qxlb_create_client_con(host, port, error_buf, error_buf_len, own);
  if (!skt) {
    apr_pool_destroy(own);
    return;
  }
  if (sendLimitMs > 0) apr_socket_timeout_set(skt, static_cast<apr_interval_time_t>(sendLimitMs) * 1000);
  record.skt_pool = own;
  record.skt.store(skt);
}

// Through the websocket client when the instance's connections use it, else a plain socket.
void openConnection(QXProxyInstance_t* app, socketInfo_t& record, void (*openWebsocket)(const char*, int),
                    const char* host, int port, char* error_buf, int error_buf_len, apr_pool_t* pool, int sendLimitMs) {
  if (app->lws_active != 1) {
    openPlainSocket(record, host, port, error_buf, error_buf_len, pool, sendLimitMs);
    return;
  }
  if (host) openWebsocket(host, port);
  if (!record.lws_handler.wsi && error_buf && error_buf_len > 0)
    std::snprintf(error_buf, static_cast<size_t>(error_buf_len), "websocket connection could not be started");
}

void copyAddress(char (&dst)[16], const char* src) { std::snprintf(dst, sizeof dst, "%s", src ? src : ""); }

}  // namespace

bool qxConnectionUp(const socketInfo_t& record) { return record.skt.load() != nullptr || record.lws_handler.wsi; }

void qxCloseSocketRecord(socketInfo_t& record, apr_thread_mutex_t* writers) {
  apr_socket_t* skt = record.skt.exchange(nullptr);
  // A writer stuck on a collector that stopped reading returns at once; the socket is still ours.
  if (skt && writers) apr_socket_shutdown(skt, APR_SHUTDOWN_READWRITE);
  QXMutexGuard hold(writers);
  if (skt) apr_socket_close(skt);
  if (record.skt_pool) apr_pool_destroy(record.skt_pool);
  record.skt_pool = nullptr;
}

std::atomic<int> qxCtrlPollMs{QX_CTRL_POLL_MS};
std::atomic<int> qxReplyWaitMs{30000};
std::atomic<long long> qxHeartBeatThresholdMs{0};

long long qxHeartBeatThreshold(const QXProxyInstance_t* app) {
  const long long seam = qxHeartBeatThresholdMs.load();
  if (seam > 0 || !app) return seam;
  return app->QXSys.qxcHeartBeatThreshold;
}

long long qxControlSendLimitMs(const QXProxyInstance_t* app) {
  const long long limit = qxHeartBeatThreshold(app);
  return limit > 0 ? limit : QX_CTRL_POLL_MS;
}

void qxControlSendFailed(QXProxyInstance_t* app, const char* why) {
  if (!app || app->controlSendFailed.exchange(1) != 0) return;
  QX_LOG("CONTROL_THREAD", "Error",
         "A write on the control connection %s: the conversation is broken, its remaining lines are dropped and "
         "the connection is closed",
         why);
  // Under the writer lock the socket stays ours; shut, it wakes the reader and fails other writers at once.
  QXMutexGuard hold(app->controlWriteLock);
  if (apr_socket_t* skt = app->control.skt.load()) apr_socket_shutdown(skt, APR_SHUTDOWN_READWRITE);
}

int qxSendOnControlSocket(QXProxyInstance_t* app, const char* data, int len, char* error_buf, int error_buf_len) {
  if (!app) return -2;
  int sent;
  {
    QXMutexGuard hold(app->controlWriteLock);
    apr_socket_t* skt = app->control.skt.load();
    if (!skt) return -2;
    sent = qxlb_send_n_bytes_within(skt, data, len, qxControlSendLimitMs(app), error_buf, error_buf_len);
  }
  if (sent == -3)
    qxControlSendFailed(app, "took no byte within the send limit");
  else if (sent < 0)
    qxControlSendFailed(app, "failed");
  return sent;
}

void create_control_conn(QXProxyInstance_t* app, const char* host, int port, char* error_buf, int error_buf_len,
                         apr_pool_t* pool) {
  if (!app) return;
  app->controlSendFailed = 0;
  // Method ids are not numbered afresh here: the table keeps its records across control connections,
  // and an id the collector has seen must never name another method.
  openConnection(app, app->control, create_lws_control_connection, host, port, error_buf, error_buf_len, pool, 0);
  app->totalElapsedTime = my_gettimeofday();
}

void create_data_conn(QXProxyInstance_t* app, const char* host, int port, char* error_buf, int error_buf_len,
                      apr_pool_t* pool) {
  if (app) openConnection(app, app->dataSkt, create_lws_data_connection, host, port, error_buf, error_buf_len, pool, 0);
}

void create_as_conn(QXProxyInstance_t* app, const char* host, int port, char* error_buf, int error_buf_len,
                    apr_pool_t* pool) {
  if (app) openConnection(app, app->autoSensor, create_lws_as_connection, host, port, error_buf, error_buf_len, pool,
                                qxASSendLimitMs.load());
}

int get_src_addr_wrapper(socketInfo_t* record, char* buf, int len, int* port, int lws) {
  if (!record) return -1;
  if (lws != 1) return get_src_addr(record->skt.load(), buf, len, port);
  char ip[16] = "";
  if (len > 0 && get_lws_src_addr(&record->lws_handler, ip, port) == 1)
    std::snprintf(buf, static_cast<size_t>(len), "%s", ip);
  return 0;
}

int get_dst_addr_wrapper(apr_socket_t* skt, struct lws* wsi, char* buf, int len, int* port, int lws) {
  if (lws != 1) return get_dst_addr(skt, buf, len, port);
  if (wsi && buf && len > 0) lws_get_peer_simple(wsi, buf, static_cast<size_t>(len));
  return 0;
}

void get_ip_and_port() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBCISetting_t& bci = app->QXBCISetting;
  socketInfo_t& c = app->control;
  int port = 0;
  if (get_src_addr_wrapper(&c, bci.serverIp, sizeof bci.serverIp, &port, app->lws_active) == 0) {
    bci.bciPort = port;
    copyAddress(c.sourceIp, bci.serverIp);
    c.srcPort = port;
  }
  if (qxWorksThroughProxy(app)) {
    copyAddress(c.dstIp, app->QXSys.proxyIP);
    c.dstPort = app->QXSys.proxyPort;
    QX_CTRL_LOG(0, "Info", "Process %d talks to the proxy at %s:%d from %s:%d", qxlb_get_pid(), c.dstIp, c.dstPort,
                c.sourceIp, c.srcPort);
  } else if (qxc_servers_t* e = app->active_qxc.load()) {
    copyAddress(c.dstIp, e->qxc_host);
    c.dstPort = static_cast<int>(e->qxc_port);
  }
  QX_CTRL_LOG(0, "Info", "Control connection established [Destination | Port] = ['%s' | '%d'] and [Source | Port] = "
              "['%s' | '%d']", c.dstIp, c.dstPort, c.sourceIp, c.srcPort);
}

int create_a_temp_connection(apr_socket_t** skt, lws_handler_t* handler, apr_pool_t* pool) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !skt) return 1;
  const QXBCISetting_t& bci = app->QXBCISetting;
  char error_buf[1024] = "";
  if (app->lws_active == 1) {
    // Bulk connections go to the secure websocket port, whatever the transport in use.
    if (!handler || !bci.qxcHost) return 1;
    // The websocket client has one bulk-data state: a second connection (a heap dump shipped from a
    // host thread during a file transfer) is refused instead of taking it over.
    if (!qxLwsClaimBulk(app, handler)) {
      QX_CTRL_LOG(0, "Error", "A bulk data connection is under way: no second one is made");
      return 1;
    }
    create_lws_bulk_data_connection(handler, bci.qxcHost, bci.qxc_WSS_Port);
    if (handler->wsi) return 0;
    if (handler->context) clean_bulk_data_conn(handler);
    qxLwsReleaseBulk(app, handler);
    return 1;
  }
  *skt = qxlb_create_client_con(bci.qxcHost, bci.qxcPort, error_buf, sizeof error_buf, pool);
  return *skt ? 0 : 1;
}

int send_data_through_connection(apr_socket_t* skt, lws_handler_t* handler, const char* buffer, int len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && app->lws_active == 1)
    return handler ? send_bulk_data_via_lws_socket(handler->context, handler->wsi, buffer, len) : 1;
  char error_buf[1024] = "";
  return qxlb_send_n_bytes(skt, buffer, len, error_buf, sizeof error_buf);
}

void close_temp_connection(apr_socket_t* skt, lws_handler_t* handler) {
  if (skt) apr_socket_close(skt);
  if (handler && handler->context) clean_bulk_data_conn(handler);
  qxLwsReleaseBulk(qxCurrentInstance(), handler);
}
