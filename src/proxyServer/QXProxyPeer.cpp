#include "proxyServer/QXProxyPeer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "proxyServer/QXProxySocketManager.h"

namespace {

std::mutex gAllowedLock;
std::vector<std::string> gAllowed;  // under gAllowedLock

constexpr int kDiagWaitMs = 1000;

// One exact lookup in the kernel's table of TCP sockets of `family`: the socket whose own address
// and port are `src`, connected to `dst`. Its owner's uid, or -1.
long long lookUp(int family, const void* srcAddr, uint16_t srcPort, const void* dstAddr, uint16_t dstPort) {
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<__u8>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // A socket in time-wait names no user (the table gives 0 for it): only live sockets count.
  msg.req.idiag_states = ~((1u << TCP_TIME_WAIT) | (1u << TCP_CLOSE));
  msg.req.id.idiag_sport = srcPort;
  msg.req.id.idiag_dport = dstPort;
  const size_t addrLen = family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, srcAddr, addrLen);
  std::memcpy(msg.req.id.idiag_dst, dstAddr, addrLen);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  long long uid = -1;
  if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    pollfd p{nl, POLLIN, 0};
    alignas(nlmsghdr) char buf[8192];
    if (poll(&p, 1, kDiagWaitMs) > 0) {
      ssize_t n = recv(nl, buf, sizeof buf, 0);
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error or the end: no such socket
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state != TCP_TIME_WAIT && m->idiag_state != TCP_CLOSE) uid = m->idiag_uid;
        break;
      }
    }
  }
  close(nl);
  return uid;
}

bool mappedV4(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

std::string textOf(const sockaddr_storage& sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, ip, sizeof ip);
  else if (sa.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, ip, sizeof ip);
  std::string s = ip;
  if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) s = s.substr(7);
  return s;
}

}  // namespace

long long qxProxyLocalTcpPeerUid(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || local.ss_family != peer.ss_family)
    return -1;
  if (peer.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    // The peer's socket has the peer's address as its own and ours as its destination; it may
    // also be an IPv6 socket that reached us through a mapped address.
    long long uid = lookUp(AF_INET, &p.sin_addr, p.sin_port, &l.sin_addr, l.sin_port);
    if (uid >= 0) return uid;
    in6_addr pm{}, lm{};
    pm.s6_addr[10] = pm.s6_addr[11] = lm.s6_addr[10] = lm.s6_addr[11] = 0xff;
    std::memcpy(&pm.s6_addr[12], &p.sin_addr, 4);
    std::memcpy(&lm.s6_addr[12], &l.sin_addr, 4);
    return lookUp(AF_INET6, &pm, p.sin_port, &lm, l.sin_port);
  }
  if (peer.ss_family == AF_INET6) {
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    long long uid = lookUp(AF_INET6, &p.sin6_addr, p.sin6_port, &l.sin6_addr, l.sin6_port);
    if (uid >= 0 || !mappedV4(p.sin6_addr) || !mappedV4(l.sin6_addr)) return uid;
    return lookUp(AF_INET, &p.sin6_addr.s6_addr[12], p.sin6_port, &l.sin6_addr.s6_addr[12], l.sin6_port);
  }
  return -1;
}

bool qxProxyIsLoopback(const std::string& a) {
  return a.rfind("127.", 0) == 0 || a == "::1" || a == "localhost" || a.rfind("::ffff:127.", 0) == 0;
}

void qxProxySetAllowedPeers(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> g(gAllowedLock);
  gAllowed = addresses;
}

std::vector<std::string> qxProxyAllowedPeers() {
  std::lock_guard<std::mutex> g(gAllowedLock);
  return gAllowed;
}

bool qxProxyUserAllowed(long long uid) {
  if (uid < 0) return false;
  gid_t primary = static_cast<gid_t>(-1);
  if (uid != static_cast<long long>(geteuid())) {
    char buf[4096];
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found) primary = pw.pw_gid;
  }
  return qxProxyPeerAllowed(static_cast<uid_t>(uid), primary, geteuid(), qxProxyAllowedGroup());
}

std::vector<std::string> qxProxySplitAddresses(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text ? text : "";; ++p) {
    if (*p == ',' || *p == ' ' || *p == '\t' || *p == 0) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

QXProxyPeer qxProxyJudgePeer(long long localUid, const std::string& address) {
  QXProxyPeer out;
  out.uid = localUid;
  if (localUid >= 0) {
    out.allowed = qxProxyUserAllowed(localUid);
    if (!out.allowed) std::snprintf(out.why, sizeof out.why, "peer uid %lld is not allowed", localUid);
    return out;
  }
  if (qxProxyIsLoopback(address)) {
    std::snprintf(out.why, sizeof out.why, "the user of the local peer '%s' cannot be found", address.c_str());
    return out;
  }
  out.uid = kQXProxyRemotePeer;
  const std::vector<std::string> allowed = qxProxyAllowedPeers();
  out.allowed = std::find(allowed.begin(), allowed.end(), address) != allowed.end();
  if (!out.allowed)
    std::snprintf(out.why, sizeof out.why, "'%s' is another machine that proxyAllowedPeers does not name",
                  address.c_str());
  return out;
}

QXProxyPeer qxProxyTcpPeer(int fd) {
  sockaddr_storage peer{};
  socklen_t pl = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    QXProxyPeer out;
    std::snprintf(out.why, sizeof out.why, "the peer's address cannot be read: %s", std::strerror(errno));
    return out;
  }
  return qxProxyJudgePeer(qxProxyLocalTcpPeerUid(fd), textOf(peer));
}

bool qxProxyPeerAllowed(uid_t uid, gid_t gid, uid_t ours, gid_t group) {
  return uid == ours || (group != static_cast<gid_t>(-1) && gid == group);
}
