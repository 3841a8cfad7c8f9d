// The transport under the test collector: a listener that hands out peer
// streams. Plain TCP lives here; another transport (websocket) implements the
// same two interfaces and the collector above it stays as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxtest {

// What a websocket session has shown so far.
struct WsSessionInfo {
  std::string requestPath;  // path and query of the upgrade request, as sent
  std::string subProtocol;  // the Sec-WebSocket-Protocol header the client sent ("" when none)
  std::string hostHeader;
  // Every completed message in order: 'T' text or 'B' binary, and its payload size.
  std::vector<std::pair<char /*'T' or 'B'*/, std::size_t /*payload bytes*/>> messages;
  bool tls = false;       // the session runs over TLS
  bool upgraded = false;  // the upgrade was answered with 101
  std::string failure;    // why the server refused or ended the session ("" while none): TLS, upgrade, framing
};

// One accepted peer, a byte stream in each direction.
class PeerStream {
 public:
  virtual ~PeerStream() = default;
  // Waits up to `timeout` for bytes: the count (> 0), 0 when none came, -1 once the stream has ended.
  virtual long receive(char* buf, std::size_t len, std::chrono::milliseconds timeout) = 0;
  // Writes all bytes; false when the peer is gone. Safe to call beside a receive on another thread.
  virtual bool send(std::string_view bytes) = 0;
  // Ends both directions now and wakes a waiting receive; the peer sees the connection closed.
  virtual void shutdown() = 0;
  // Ends the direction to the peer only, where the transport can (the peer reads the end of the
  // stream and may go on sending); elsewhere the same as shutdown().
  virtual void shutdownSending() { shutdown(); }
  // Ends the stream as the death of the peer's process would: the connection is reset at once and
  // what reached this side unread is thrown away. Returns those bytes, where the transport can tell
  // (plain TCP); elsewhere the same as shutdown(), returning nothing.
  virtual std::string abort() {
    shutdown();
    return {};
  }
  // The websocket session behind the stream, holding only the messages from index `firstMessage` on
  // (for a reader that keeps the earlier ones); nullopt on other transports.
  virtual std::optional<WsSessionInfo> websocketInfoSince(std::size_t firstMessage) const { return std::nullopt; }
};

class PeerListener {
 public:
  virtual ~PeerListener() = default;
  virtual int port() const = 0;
  // Waits up to `timeout` for a peer; null when none came or the listener was shut down.
  virtual std::unique_ptr<PeerStream> accept(std::chrono::milliseconds timeout) = 0;
  // Wakes a waiting accept; later connects are refused once the listener is destroyed.
  virtual void shutdown() = 0;
};

// A TCP listener on 127.0.0.1; port 0 takes an ephemeral port. Throws std::runtime_error on failure.
std::unique_ptr<PeerListener> listenTcp(int port = 0);

struct WsOptions {
  bool tls = false;  // TLS server handshake first, with the certificate and key below (PEM files)
  std::string certFile;
  std::string keyFile;
};

// A websocket server on 127.0.0.1 (over TLS when options.tls). Its streams hand out the payload of
// text and binary messages alike as one byte stream; send writes one text message per call; shutdown
// sends a close frame. The upgrade and TLS handshakes run in the first receive calls, so a peer that
// fails them still shows up as a stream whose websocketInfoSince() tells why. Throws std::runtime_error
// when the port or the certificate cannot be used.
std::unique_ptr<PeerListener> listenWebsocket(int port = 0, WsOptions options = {});

// A TCP client stream to 127.0.0.1:port, for tests that play the agent; null when refused.
std::unique_ptr<PeerStream> connectTcp(int port);

// A loopback port on which nothing listens (taken from the ephemeral range and released).
int unusedLoopbackPort();

}  // namespace qxtest
