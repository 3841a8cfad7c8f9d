// What the proxy does with each line an agent process sends it.
#pragma once

#include <string_view>

#include "proxyServer/QXProxyConnection.h"

// Dispatches one line (terminated, newline removed). False when the connection
// must be closed: a first line that registers nothing, or a refused registration.
bool processReceivedMsg(const ProxyConnPtr& conn, char* line);
// True when `line` asks for a cached file while bytes sent earlier still wait in the reply
// queue of its process: the ask waits until they are taken, so a peer that does not read gets
// no more files read for it.
bool qxProxyRequestMustWait(const ProxyConn& conn, std::string_view line);
// The end of an agent's discovery connection: an unfinished last line is
// relayed, then the instance's discovery connection to the collector ends.
void qxProxyDiscoveryEnded(const ProxyConn& conn, std::string_view tail);
// Hands the auto-sensor reports relayed since the last call to their instances' auto-sensor threads.
void qxProxyFlushAutoSensor();
// Sends queued discovery bytes on; closes the collector side when asked to.
void qxProxyServiceDiscovery();
// Closes every instance's discovery connection to the collector.
void qxProxyCloseDiscoveries();
