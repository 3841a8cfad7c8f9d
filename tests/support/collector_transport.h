// The transport under the test collector: a listener that hands out peer
// streams. Plain TCP lives here; another transport (websocket) implements the
// same two interfaces and the collector above it stays as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace qxtest {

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

// A TCP client stream to 127.0.0.1:port, for tests that play the agent; null when refused.
std::unique_ptr<PeerStream> connectTcp(int port);

// A loopback port on which nothing listens (taken from the ephemeral range and released).
int unusedLoopbackPort();

}  // namespace qxtest
