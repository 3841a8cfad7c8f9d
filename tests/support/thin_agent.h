// A thin agent as the proxy's UDP gateway sees one: datagrams with the wrap
// header, sent from a socket of its own, and the replies read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qxtest {

struct ThinHeader {
  std::string reqId;
  std::string awsId;
  std::string func;
  std::string tags;
  int16_t agentType = 0;
  int16_t type = 0;
};

// Tags of a thin agent of application `app` on server `server`.
std::string thinTags(const std::string& app, const std::string& server, const std::string& tier = "T1");

// The datagram: '^', the fixed fields, the strings, then the payload. Types
// 1 and 7 read their text one byte after the header's end, so one separator
// byte goes in front of it.
std::string thinDatagram(const ThinHeader& h, std::string_view payload = {});

// A raw header with the fixed fields as given and `rest` after them (for malformed cases).
std::string thinRawHeader(int32_t whLen, int32_t apiLen, int32_t awsLen, int32_t funcLen, int32_t tagsLen,
                          int16_t agentType, int16_t type, std::string_view rest);

class ThinAgent {
 public:
  explicit ThinAgent(int port);  // sends to 127.0.0.1:port from an ephemeral port
  // The same from `localAddress` (a loopback address such as 127.0.0.2) at `localPort` (0: any).
  ThinAgent(int port, const std::string& localAddress, int localPort = 0);
  ~ThinAgent();
  ThinAgent(const ThinAgent&) = delete;
  ThinAgent& operator=(const ThinAgent&) = delete;

  bool send(std::string_view datagram);
  // The next datagram received within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  int localPort() const { return localPort_; }

 private:
  int fd_ = -1;
  int port_;
  int localPort_ = 0;
};

}  // namespace qxtest
