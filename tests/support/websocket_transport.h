// The websocket server side of the collector transport, written here so the
// suite has a peer independent of the agent's websocket library. Its entry
// point is listenWebsocket (support/collector_transport.h); TLS below it is
// OpenSSL on memory buffers over the plain TCP stream.
#pragma once

#include <string>
#include <string_view>

#include "support/collector_transport.h"

namespace qxtest {

// The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key.
std::string websocketAcceptFor(std::string_view key);

}  // namespace qxtest
