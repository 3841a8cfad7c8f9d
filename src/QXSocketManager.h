// Connection records of the collector connections (control, data,
// auto-sensor, application log, discovery, bulk) and the openers that fill
// them. Each opener takes one decision: through the websocket client when the
// instance's connections use it (lws_active), else a plain TCP socket.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <atomic>

#include "QXSocketRecord.h"

struct QXProxyInstance_t;

bool qxConnectionUp(const socketInfo_t& record);
// Closes the record's plain socket (if any) and releases its pool. With the record's writer lock,
// a writer blocked in a send is woken first, and the socket is freed only once no writer holds it.
void qxCloseSocketRecord(socketInfo_t& record, apr_thread_mutex_t* writers = nullptr);
// Writes on the instance's plain control socket under its writer lock: the byte count, or the
// failure of qxlb_send_n_bytes (-2 also when there is no socket). A write that fails, or that the
// collector takes no byte of within the send limit, breaks the conversation (qxControlSendFailed).
int qxSendOnControlSocket(QXProxyInstance_t* app, const char* data, int len, char* error_buf, int error_buf_len);

// Test seams of the control connection (hosts keep the defaults):
// the receive loop's poll wait, ms (5,000; twice that in the proxy server);
extern std::atomic<int> qxCtrlPollMs;
// how long the registration reply may take to arrive, ms (30,000);
extern std::atomic<int> qxReplyWaitMs;
// when above 0, used in place of the collector heart-beat threshold setting, ms.
extern std::atomic<long long> qxHeartBeatThresholdMs;
// How long the collector may stay silent before the control connection is given up, ms.
long long qxHeartBeatThreshold(const QXProxyInstance_t* app);
// The longest a write on the control connection waits for the collector to take a byte: the
// heart-beat threshold, so that a collector that stops reading cannot hold the control thread
// past the time in which it would have been given up for silence.
long long qxControlSendLimitMs(const QXProxyInstance_t* app);
// A control write failed or gave up: the connection is shut, so that its other writers and its
// reader return at once; the control thread then closes it and connects again.
void qxControlSendFailed(QXProxyInstance_t* app, const char* why);

// Openers: (instance, host, port, error text buffer, its length, APR pool).
// No result: success shows in the record; on failure the error text is in the buffer.
void create_control_conn(QXProxyInstance_t* app, const char* host, int port, char* error_buf, int error_buf_len,
                         apr_pool_t* pool);
void create_data_conn(QXProxyInstance_t* app, const char* host, int port, char* error_buf, int error_buf_len,
                      apr_pool_t* pool);
void create_as_conn(QXProxyInstance_t* app, const char* host, int port, char* error_buf, int error_buf_len,
                    apr_pool_t* pool);

// Local address and port of a record: 0, or the socket helper's failure.
int get_src_addr_wrapper(socketInfo_t* record, char* buf, int len, int* port, int lws);
// Peer address (and, for a plain socket, port) of a connection.
int get_dst_addr_wrapper(apr_socket_t* skt, struct lws* wsi, char* buf, int len, int* port, int lws);
// Fills the addresses of the control record and the agent's own address of the handshake.
void get_ip_and_port();

// Short-lived bulk connection to the collector: 0 when it is open, else 1.
int create_a_temp_connection(apr_socket_t** skt, lws_handler_t* handler, apr_pool_t* pool);
// The send's result: the byte count, or -2.
int send_data_through_connection(apr_socket_t* skt, lws_handler_t* handler, const char* buffer, int len);
void close_temp_connection(apr_socket_t* skt, lws_handler_t* handler);
