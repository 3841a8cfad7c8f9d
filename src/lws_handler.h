// The websocket client of the collector connections (control, data,
// auto-sensor, discovery, bulk data) over libwebsockets, in three transports:
// raw TCP through the library, websocket and secure websocket. Sends are
// synchronous: the sender stages its bytes in the kind's staging record, asks
// for a writable event and services the kind's context on its own thread
// until they are written. The control conversation over this transport (first
// reply, service loop with idle-round heart-beats, queue of control messages,
// keyword-file and profile fetch) lives here too.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "QXControlBuffer.h"
#include "QXSocketManager.h"
#include "control_thread.h"

struct QXProxyInstance_t;

// Payload room of one staging record: one send carries at most this many bytes.
constexpr int QX_LWS_PAYLOAD_SIZE = 131072;
// The library writes frame headers into the head room in front of the payload.
constexpr int QX_LWS_STAGING_SIZE = LWS_PRE + QX_LWS_PAYLOAD_SIZE;

// Send staging of a connection kind: `size` bytes staged behind the head room, not yet written.
struct data_util_t {
  int size;
  char buf_to_send[QX_LWS_STAGING_SIZE + 1];
};

// Staging with a receive area. The area is memory of whoever waits for input;
// received bytes are appended behind `recv_size`, NUL-terminated, at most
// `recv_max_size` more of them. Bytes that find no area are dropped.
struct callback_util : data_util_t {
  int recv_size;
  int recv_max_size;
  char* recv_buf;
};

// The connection kinds of this client, in the order of the kind table.
enum QXLwsKind : int { QX_LWS_CONTROL, QX_LWS_DATA, QX_LWS_AS, QX_LWS_DISCOVERY, QX_LWS_BULK, QX_LWS_KINDS };

// A wake-up of one service call: the library's poll wait ends when it fires.
struct QXLwsWakeTimer {
  lws_sorted_usec_list_t sul;  // first member: the timer callback finds the record from it
  bool fired;
};

// Per instance and kind: staging, where the kind's connection handle lives,
// and what the callbacks leave for the servicing thread.
struct QXLwsKindState {
  QXProxyInstance_t* app;
  QXLwsKind kind;
  callback_util util;
  lws_handler_t* handle;         // the kind's connection handle
  lws_context* doomed;           // dropped inside a callback; destroyed once the library call returns
  bool writeFailed;              // the library refused a write on the current connection
  int contextTransport;          // the transport the handle's context was made for
  bool tlsHandshaking;           // a TLS handshake of this kind is under way
  QXLwsWakeTimer wake;
  uint64_t stagedTotal;          // bytes ever staged on the current connection
  uint64_t writtenTotal;         // bytes of them written
  // Bulk data: bytes that came while no receive area had room for them (during a send, or more
  // than a read asked for), oldest first; the next reads take them before anything new.
  std::string held;
  bool heldOverflow;             // more came than `held` may keep: the stream has a gap
  // The thread that opened the current connection and services it: only it drives the library.
  std::atomic<std::thread::id> owner;
  // Guards the staging and `wakeTarget`: other threads queue control messages.
  std::mutex stagingLock;
  lws_context* wakeTarget;       // the context lws_cancel_service may wake; null while none lives
};

// The websocket client state of one instance, made on first use.
struct QXLwsState_t {
  QXLwsKindState kinds[QX_LWS_KINDS];
  lws_handler_t temp_lws_handler;  // the discovery connection
  // The handle of the bulk-data connection under way: the kind has one state, so one at a time.
  std::atomic<lws_handler_t*> bulkOwner;
};

QXLwsState_t* qxLwsStateOf(QXProxyInstance_t* app);
QXLwsKindState& qxLwsKind(QXProxyInstance_t* app, QXLwsKind kind);

// Held around every context creation and destruction of the process.
extern std::mutex wss_context_lock;

// Creates a context of another part of the process (the proxy's websocket server) as this client
// makes its own: under wss_context_lock, and a TLS one only once no TLS handshake of the client is
// under way (the library's TLS set-up would fail it). Destroyed with qxLwsDestroyContext.
lws_context* qxLwsCreateContextBesideClients(const lws_context_creation_info& info, bool tls);
void qxLwsDestroyContext(lws_context* context);

// Test seam: how long one service call may wait at most, ms; 0 uses the control poll wait.
extern std::atomic<int> qxLwsServiceWaitMs;

// The request path of every connection of this client; a heap text of 1,024 bytes the caller frees.
char* setWebsocketUrl();

// Openers: the connection is started, not yet established; success shows as the kind's wsi being set.
void create_lws_control_connection(const char* host, int port);
void create_lws_data_connection(const char* host, int port);
void create_lws_as_connection(const char* host, int port);
void create_lws_discovery_connection(const char* host, int port);
void create_lws_bulk_data_connection(lws_handler_t* bulkDataHandler, const char* host, int port);
// Claims the instance's bulk-data connection for `handler`: false while another handle has it.
// A release by any other handle than the claiming one changes nothing.
bool qxLwsClaimBulk(QXProxyInstance_t* app, lws_handler_t* handler);
void qxLwsReleaseBulk(QXProxyInstance_t* app, lws_handler_t* handler);

// Local IPv4 address (into a 16-byte buffer) and port of a connection: 1, or 0 without one.
int get_lws_src_addr(lws_handler_t* lwsHandler, char* ip, int* port);

// Sends `len` bytes on the kind's connection: 0 when written, 1 when they cannot be.
// On the control connection a thread other than its servicing one only queues them (0 when
// queued): the servicing thread writes them at its next writable event.
int send_control_data_via_lws_socket(const char* buf, int len);
int send_data_via_lws_socket(const char* buf, int len);
int send_as_data_via_lws_socket(const char* buf, int len);
int send_discovery_data_via_lws_socket(const char* buf, int len);
// Writes `len` bytes on the discovery connection (in messages of one staging payload at most)
// within `waitMs`: 0 when all were written by then, else 1. After a 1 a part of them may still go
// out: the caller closes the connection.
int qxLwsSendDiscoveryWithin(const char* buf, size_t len, int waitMs);
int send_bulk_data_via_lws_socket(lws_context* context, lws* wsi, const char* buf, int len);
// Writes the unsent bytes of a send-buffer chunk on the kind's connection, one message per staging
// payload at most, moving the chunk's send position along: the size of the last message (0 when
// nothing was unsent), or -1 when a send failed.
int qxLwsSendChunk(QXLwsKind kind, struct nioSettings_t* chunk);
// At most this many received bulk-data bytes wait for a read.
constexpr size_t QX_LWS_BULK_HELD_MAX = 4 * 262144;
// Receives `len` bytes from a bulk-data connection into `recv_buf` (`len` + 1 bytes):
// 0 when they arrived or the connection ended first, 1 when servicing failed.
int read_data_from_lws(lws_context* context, char* recv_buf, int len);
// The same within `waitUs` (the fetch time-out when not above 0), with the number of bytes that
// arrived in *received (they may hold NULs). Also 1 once bytes of the connection were lost because
// too many waited for a read.
int qxReadBulkFromLws(lws_context* context, char* recv_buf, int len, long long waitUs, int* received);

void clean_control_conn(int destroy_context);
void clean_data_conn();
void clean_as_conn();
void clean_discovery_conn();
void clean_bulk_data_conn(lws_handler_t* handler);

// Ends the kind's connection now, from its owning thread: the handle's connection is
// emptied first; the context stays for the kind's next connection.
void qxLwsCloseConnection(QXProxyInstance_t* app, QXLwsKind kind);
// Wakes the control thread's service call from any thread.
void qxLwsWakeControlService();

// ---- Control conversation over this client ----
// What the conversation hands to the control channel, which registers it at start-up: the complete
// lines of the line buffer (to the dispatcher, keeping an unfinished tail), and the heart-beat of an
// idle round. Unregistered, lines stay in the buffer and no heart-beat goes.
void qxLwsSetControlHooks(void (*handleLines)(controlSocketBuffer_t* buf), void (*sendHeartBeat)());
// What the control connection may write between two waits for the collector (queued notices, due
// reports), on the thread that services it, over either transport. Each runs once per round, in the
// order they registered; registering one again changes nothing. False when the list is full.
bool qxAddControlConnectionWriter(void (*write)());
void qxRunControlConnectionWriters();
// Waits for the collector's first reply line and appends it to the buffer: 1 when servicing failed, else 0.
int rec_control_conn_response_lws(controlSocketBuffer_t* localctrlBufInfo);
// Handles the lines already received, then runs the service loop: 1 when the connection is to be closed.
int handle_msg_from_qxc_lws(controlSocketBuffer_t* localctrlBufInfo);
int start_control_connection_service(controlSocketBuffer_t* localctrlBufInfo);
// Queues one message (newline included) for the control connection; any thread.
void lws_control_connection_add_to_buffer(const char* data, int len);
int send_pending_control_data();
// The keyword-file fetches' use of the control connection: one receive appended to the line buffer
// within `waitUs` (the count; 0 nothing came; -1 the connection is gone), and a request written
// while replies land in the line buffer (0 written, 1 not).
int qxLwsReceiveControl(controlSocketBuffer_t* b, long long waitUs);
int qxLwsSendControl(controlSocketBuffer_t* b, const char* buf, int len);

// The protocol callbacks of the kinds' tables.
int callback_control_raw(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int callback_control_ws(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int callback_data_raw(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int callback_data_ws(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int callback_as_raw(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int callback_as_ws(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int callback_discovery_raw(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int callback_discovery_ws(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int callback_bulk_data_raw(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
int callback_bulk_data_ws(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

// The receive storing rule of the callbacks, on a staging record.
void qxLwsStoreReceived(callback_util& util, const char* in, size_t len);
