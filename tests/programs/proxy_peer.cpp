// A local client of the proxy, run by the tests as another user: it connects over TCP, websocket
// (sub-protocol "QX_ws") or the unix socket, sends each line argument (one websocket message per
// line; "%PID%" in a line becomes its own pid), reads what comes until the proxy closes or it has waited PEER_WAIT_MS (default 2000),
// and reports on stdout:
//   connect=ok|failed
//   upgrade=101|refused          (websocket only)
//   closed=1|0
//   received=<bytes>             (the bytes, websocket payloads joined, to the end of the output)
//
//   proxy_peer tcp <port> <line>...
//   proxy_peer ws <port> <line>...
//   proxy_peer unix <path> <line>...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A masked binary frame of a client.
std::string frame(const std::string& payload) {
  const unsigned char mask[4] = {0x21, 0x43, 0x65, 0x87};
  std::string f(1, static_cast<char>(0x82));
  const size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<unsigned long long>(n) >> (8 * i)) & 0xFF);
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// The payloads of the server's frames in `raw`.
std::string payloads(const std::string& raw) {
  std::string out;
  for (size_t at = 0; at + 2 <= raw.size();) {
    size_t len = static_cast<unsigned char>(raw[at + 1]) & 0x7F, head = 2;
    if (len >= 126) {
      const size_t k = len == 126 ? 2 : 8;
      if (at + 2 + k > raw.size()) break;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | static_cast<unsigned char>(raw[at + 2 + i]);
      head += k;
    }
    if (at + head + len > raw.size()) break;
    if ((static_cast<unsigned char>(raw[at]) & 0x0F) <= 0x2) out.append(raw, at + head, len);
    at += head + len;
  }
  return out;
}

// Reads until the peer closes or `waitMs` passed; true when it closed.
bool readAll(int fd, std::string& got, int waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: proxy_peer tcp|ws|unix <port|path> <line>...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int waitMs = std::getenv("PEER_WAIT_MS") ? std::atoi(std::getenv("PEER_WAIT_MS")) : 2000;
  int fd = -1;
  if (mode == "unix") {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", argv[2]);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd = -1;
  } else {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd = -1;
  }
  std::printf("connect=%s\n", fd >= 0 ? "ok" : "failed");
  if (fd < 0) return 0;
  std::string got;
  bool closed = false;
  if (mode == "ws") {
    sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Protocol: QX_ws\r\n\r\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (got.find("\r\n\r\n") == std::string::npos && !closed && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) closed = true;
      else got.append(buf, static_cast<size_t>(n));
    }
    const bool upgraded = got.rfind("HTTP/1.1 101", 0) == 0;
    std::printf("upgrade=%s\n", upgraded ? "101" : "refused");
    if (!upgraded) {
      std::printf("closed=%d\nreceived=", closed ? 1 : 0);
      return 0;
    }
    got.erase(0, got.find("\r\n\r\n") + 4);
  }
  for (int i = 3; i < argc && !closed; ++i) {
    std::string line = std::string(argv[i]) + "\n";
    for (size_t at = line.find("%PID%"); at != std::string::npos; at = line.find("%PID%"))
      line.replace(at, 5, std::to_string(getpid()));
    if (!sendAll(fd, mode == "ws" ? frame(line) : line)) closed = true;
  }
  if (!closed) closed = readAll(fd, got, waitMs);
  std::printf("closed=%d\nreceived=", closed ? 1 : 0);
  const std::string text = mode == "ws" ? payloads(got) : got;
  std::fwrite(text.data(), 1, text.size(), stdout);
  close(fd);
  return 0;
}
