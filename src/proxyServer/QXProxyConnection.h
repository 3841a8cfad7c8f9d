// One connection of an agent process to the proxy: its socket, the unfinished
// tail of its lines and its capped queue of bytes still to send.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_time.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "proxyServer/QXRecordDecoder.h"

// The part of a file still to go to a peer, sent from the file itself: its descriptor is the
// queue's and is closed once the part is sent or the connection ends.
struct QueuedFile {
  QueuedFile() = default;
  QueuedFile(const QueuedFile&) = delete;
  QueuedFile& operator=(const QueuedFile&) = delete;
  ~QueuedFile() { reset(); }
  void reset();
  int fd = -1;
  long long at = 0;   // offset of the next byte to send
  size_t left = 0;    // bytes still to send
};

// Kind of an agent connection, as its registration line names it.
enum class ProxyConnKind { Unregistered = 0, Control = 1, Data = 2, AutoSensor = 3, Discovery = 4 };

struct ProxyConn {
  ProxyConn() = default;
  ProxyConn(const ProxyConn&) = delete;
  ProxyConn& operator=(const ProxyConn&) = delete;
  ~ProxyConn();

  apr_pool_t* pool = nullptr;    // root pool of the socket; destroyed with the connection
  apr_socket_t* skt = nullptr;   // null once closed (under outLock)
  int fd = -1;
  ProxyConnKind kind = ProxyConnKind::Unregistered;
  int appIndex = -1;             // instance slot once registered (poll thread)
  int processIndex = -1;         // process entry once registered (poll thread)
  apr_time_t acceptedAt = 0;
  bool polled = false;           // in the poll set (poll thread)
  long long peerUid = -1;        // credentials of a unix-socket peer, else -1
  long long peerPid = -1;
  char peer[64] = "";
  int peerPort = 0;
  std::string tail;              // bytes after the last newline (poll thread)
  size_t tailSearched = 0;       // bytes at the start of `tail` known to hold no newline (poll thread)
  long long droppedFrames = 0;   // frames dropped while the collector data connection was not up, not yet logged
  QXFrameStream frames;          // the unfinished frame of the last read (poll thread)
  // Not read while a file it asked for waits in its reply queue: the lines after the ask stay in
  // `tail` (poll thread).
  bool paused = false;
  size_t takenSeen = 0;          // `taken` at the last sweep (poll thread)
  apr_time_t stalledSince = 0;   // since when queued bytes wait and the socket takes none (poll thread)

  // A websocket connection has no socket: each send is one message, written by the
  // websocket service when the connection is writable.
  bool websocket = false;
  bool wsOpen = false;           // until the connection is closed (under outLock)
  void* wsi = nullptr;           // the library's handle while it lives (poll thread)

  std::mutex outLock;
  std::string out;               // bytes queued for the peer, from outHead on
  size_t outHead = 0;
  QueuedFile file;               // a file's bytes queued behind `out`
  std::string behind;            // bytes queued behind `file` while it waits
  size_t taken = 0;              // bytes the socket has taken so far
  std::deque<std::string> messages;  // websocket messages queued for the peer
  size_t messageBytes = 0;
  std::atomic<bool> broken{false};  // the queue overflowed or a send failed: to be closed
};

using ProxyConnPtr = std::shared_ptr<ProxyConn>;

// Limits shared by every agent connection.
struct QXProxyConnLimits {
  size_t maxLine;        // an unfinished line longer than this closes the connection
  size_t maxQueued;      // bytes queued for a peer that does not read; more closes it
  int maxStallMs;        // a peer that takes none of its queued bytes for this long is closed
};
extern QXProxyConnLimits qxProxyConnLimits;

// Wraps an accepted socket (made non-blocking); the connection owns `pool`.
ProxyConnPtr qxProxyConnMake(apr_socket_t* skt, apr_pool_t* pool);
// A connection of the websocket server, from peer `peer`.
ProxyConnPtr qxProxyConnMakeWebsocket(const char* peer, int peerPort);
// Takes the next queued websocket message; false when none is queued.
bool qxProxyConnNextMessage(ProxyConn& c, std::string& message);
// Queues `bytes` for the peer and sends what the socket takes now, from any
// thread. False when the connection is closed or broken, or the queue would
// pass its cap (the connection is then marked broken).
bool qxProxyConnSend(ProxyConn& c, std::string_view bytes);
// The same, taking over a text built for the peer.
bool qxProxyConnSend(ProxyConn& c, std::string&& bytes);
// Whether a file can be queued as itself now: a socket connection with no file waiting in its queue.
bool qxProxyConnTakesFile(ProxyConn& c);
// Queues `header` and then `size` bytes of the file open on `fd`, which the queue takes over, and
// sends what the socket takes now without reading the file into memory. A file that ends before
// `size` bytes breaks the connection (its header promised them). False as qxProxyConnSend.
bool qxProxyConnSendFile(ProxyConn& c, std::string_view header, int fd, size_t size);
// Sends what is queued as far as the socket takes it; false on a send error.
bool qxProxyConnFlush(ProxyConn& c);
bool qxProxyConnHasOutput(ProxyConn& c);
// Bytes queued and not yet taken by the socket.
size_t qxProxyConnQueued(ProxyConn& c);
// Bytes the socket has taken so far.
size_t qxProxyConnTaken(ProxyConn& c);
// Closes the socket (under the send lock, so no sender uses it afterwards).
void qxProxyConnClose(ProxyConn& c);

// ---- The poll loop's services to the files below it ----
// The connections, the line dispatch, the registration, the peer check and the websocket server
// reach the poll loop through this table, which the poll loop fills when the library loads.
struct QXProxyPollServices {
  void (*wake)();
  bool (*add)(const ProxyConnPtr& conn);
  void (*close)(ProxyConn* conn, const char* why);
  bool (*opened)(const ProxyConnPtr& conn);
  void (*received)(const ProxyConnPtr& conn, const char* bytes, size_t len);
  gid_t (*allowedGroup)();
};
void qxProxySetPollServices(const QXProxyPollServices* services);

// Asks the poll thread to look at queued output and broken connections now.
void qxProxyWakePoll();
// Puts a registered connection into the poll set; false when it cannot be added.
bool qxProxyPollAdd(const ProxyConnPtr& conn);
// Closes a connection of the poll set, or one that never entered it, with its bookkeeping.
void qxProxyCloseConn(ProxyConn* conn, const char* why);
// A new websocket connection: false when it is refused (the cap of agent connections).
bool qxProxyConnOpened(const ProxyConnPtr& conn);
// Bytes received on a websocket connection, as one read of a TCP agent; null bytes: its end.
void qxProxyConnReceived(const ProxyConnPtr& conn, const char* bytes, size_t len);
// The group named to be let in besides our own user (-1: none).
gid_t qxProxyAllowedGroup();
