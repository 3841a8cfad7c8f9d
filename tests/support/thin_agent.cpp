#include "support/thin_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qxtest {

namespace {

template <typename T>
void put(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

}  // namespace

std::string thinTags(const std::string& app, const std::string& server, const std::string& tier) {
  return "appName=" + app + ";qxAppServerHost=" + server + ";tierName=" + tier + ";agentName=" + app + "Agent;";
}

std::string thinRawHeader(int32_t whLen, int32_t apiLen, int32_t awsLen, int32_t funcLen, int32_t tagsLen,
                          int16_t agentType, int16_t type, std::string_view rest) {
  std::string d = "^";
  for (int32_t v : {whLen, apiLen, awsLen, funcLen, tagsLen}) put(d, v);
  put(d, agentType);
  put(d, type);
  d.append(rest);
  return d;
}

std::string thinDatagram(const ThinHeader& h, std::string_view payload) {
  const std::string strings = h.reqId + h.awsId + h.func + h.tags;
  const int32_t whLen = static_cast<int32_t>(25 + strings.size());
  std::string d = thinRawHeader(whLen, static_cast<int32_t>(h.reqId.size()), static_cast<int32_t>(h.awsId.size()),
                                static_cast<int32_t>(h.func.size()), static_cast<int32_t>(h.tags.size()), h.agentType,
                                h.type, strings);
  if (h.type == 1 || h.type == 7) d += '|';
  d.append(payload);
  return d;
}

ThinAgent::ThinAgent(int port) : ThinAgent(port, "127.0.0.1") {}

ThinAgent::ThinAgent(int port, const std::string& localAddress, int localPort) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(localPort));
  if (inet_pton(AF_INET, localAddress.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    localPort_ = ntohs(a.sin_port);
  }
}

ThinAgent::~ThinAgent() {
  if (fd_ >= 0) ::close(fd_);
}

bool ThinAgent::send(std::string_view datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(datagram.size());
}

std::optional<std::string> ThinAgent::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace qxtest
