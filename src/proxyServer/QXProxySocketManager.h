// The proxy server: the listener for agent processes, the poll loop that reads
// their connections, and the whole-proxy stop.
#pragma once

#include <apr_network_io.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "proxyServer/QXProxyConnection.h"

// Settings of the proxy server beyond those of proxysetting.conf's reader.
struct QXProxyServerSettings {
  int registrationTimeoutMs;  // a connection without a registration line within this is closed
  int maxConnections;         // agent connections at once (below the poll set's 2,048)
  int maxConnectionsPerUser;  // agent connections of one peer user at once
  int listenRetryMs;          // wait between attempts to obtain the listening socket
  std::string unixGroup;      // group allowed on the unix listener besides our own uid ("" none)
};
extern QXProxyServerSettings qxProxyServerSettings;

// Entry of the proxy service, on the calling thread (it becomes the poll thread).
void qxProxyInitWrapper();
// Serves until the poll set cannot be made, or a stop is asked for.
void qxProxyInit();
// Asks the poll loop to close everything and return (no exit): for embedding and tests.
void qxProxyRequestStop();

// The unix listener at `path`, in a private directory of ours (made when
// missing); an old file there is replaced only when it is a socket of ours.
apr_socket_t* qxProxyUnixListener(const char* path, char* err, size_t errLen, apr_pool_t* pool);

