// The proxy's websocket server: agent processes that reach the proxy as
// websocket clients. Their bytes go to the same line dispatch and record
// decoder as those of TCP agents; what is sent to them is queued per
// connection and written by the service as one text message per send.
// Everything but the wake runs on the proxy's poll thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proxyServer/QXProxyConnection.h"

// Creates the server on `host`:`*port` (0: any free port, written back). False with the
// error text in `err` when the library refuses.
// With a certificate folder set (proxyCertDir) the server speaks TLS with its proxy.cert and
// proxy.key; a key that others may read, or that is not ours, is refused.
bool qxProxyWebsocketCreate(const char* host, uint32_t* port, char* err, size_t errLen);
bool qxProxyWebsocketTls();
bool qxProxyWebsocketRunning();
// One wait of the service (at most about 200 ms) and the callbacks it runs.
void qxProxyWebsocketService();
// Ends the current wait of the service, from any thread.
void qxProxyWebsocketWake();
// Has the service close the connection (its socket side is already closed).
void qxProxyWebsocketClose(ProxyConn& conn);
// Closes every connection and destroys the server.
void qxProxyWebsocketStop();

