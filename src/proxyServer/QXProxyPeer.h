// Who is at the other end of an agent connection to the proxy, and whether the proxy lets it in.
// A local peer is known by its user: on the unix socket from its credentials, on TCP and websocket
// from the kernel's socket table (the owner of the peer's own socket). A peer on another machine
// has no user the proxy can check: it is let in only when the allow-list names its address.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The user of a peer on another machine (no local user).
constexpr long long kQXProxyRemotePeer = -2;

struct QXProxyPeer {
  long long uid = -1;  // the peer's user; kQXProxyRemotePeer for another machine; -1 unknown
  bool allowed = false;
  char why[256] = "";  // the reason of a refusal
};

// The owner of the local TCP socket at the other end of the connected socket `fd` (its address
// and port the peer's, ours the local one), from the kernel's socket table; -1 when there is none
// (the peer is on another machine, or gone).
long long qxProxyLocalTcpPeerUid(int fd);

// True for 127.0.0.0/8, ::1 and their mapped forms, and "localhost".
bool qxProxyIsLoopback(const std::string& address);

// The addresses of other machines let in on a listener that is not on loopback.
void qxProxySetAllowedPeers(const std::vector<std::string>& addresses);
std::vector<std::string> qxProxyAllowedPeers();

// A local user is let in when it is the proxy's own user or its primary group is the named one.
bool qxProxyUserAllowed(long long uid);
// A local peer must run as our user, or in the allowed group (-1: none).
bool qxProxyPeerAllowed(uid_t uid, gid_t gid, uid_t ours, gid_t group);

// The addresses of a comma- or blank-separated list.
std::vector<std::string> qxProxySplitAddresses(const char* text);

// Whether the proxy lets in a TCP peer at `address` whose socket the kernel's table gives to user
// `localUid` (-1: no local socket, so another machine or a peer already gone).
QXProxyPeer qxProxyJudgePeer(long long localUid, const std::string& address);
// Who is at the other end of the accepted TCP connection `fd` (a websocket's too), and whether the
// proxy lets it in.
QXProxyPeer qxProxyTcpPeer(int fd);
