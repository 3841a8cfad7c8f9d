// The wrap header that starts every datagram of a thin agent: fixed-width
// lengths, then the request id, a second request id, the function name and
// the registration tags, each exactly as long as its length says.
#pragma once

#include <cstdint>
#include <string>

// The proxy reads at most this many bytes less one of a datagram.
constexpr int QX_UDP_RECEIVE_BUFFER = 16384;
// '^' and the 24 bytes of the fixed fields.
constexpr int QX_UDP_HEADER_BYTES = 25;
// Function names and request keys hold at most this many characters.
constexpr size_t QX_UDP_NAME_MAX = 1023;

enum udp_message_type : int16_t {
  UDP_MESSAGE_DEFAULT = 0,
  UDP_MESSAGE_MIREX = 1,
  UDP_CLIENT_INIT = 2,
  UDP_CLIENT_HEARTBEAT = 3,
  UDP_CLIENT_GET_YVCOOKIE = 4,
  UDP_CLIENT_GET_QXCOOKIE = 5,
  UDP_CLIENT_GET_QXCOOKIE_VALUE = 6,
  UDP_CLIENT_DUMP_LOG_MESSAGE = 7,
};

// The fixed fields at offsets 1 to 24, native byte order, no padding.
struct wrapheadervar_t {
  int32_t whLen;
  int32_t apiReqLen;
  int32_t awsReqLen;
  int32_t funcNameLen;
  int32_t tagslength;
  int16_t agentType;
  int16_t messageType;
};
static_assert(sizeof(wrapheadervar_t) == 24, "the wrap header's fixed fields take 24 bytes");

// A parsed header; absent strings stay null. The strings are the holder's and
// go with freewrapheader or the destructor.
struct wrapheader_t {
  wrapheadervar_t wrapheadervar{};
  char* apiReqId = nullptr;
  char* awsReqId = nullptr;
  char* funcName = nullptr;
  char* tags = nullptr;

  wrapheader_t() = default;
  wrapheader_t(const wrapheader_t&) = delete;
  wrapheader_t& operator=(const wrapheader_t&) = delete;
  ~wrapheader_t();
};

// 1 when `buf` (of `readbytes` bytes) starts with a valid header, else 0; the
// strings taken before a fault stay in `wrapheader` for the caller to free.
int get_ws_param_values(const char* buf, int readbytes, wrapheader_t* wrapheader);
void freewrapheader(wrapheader_t* wrapheader);

// The agent type named by the header's agent kind code.
const char* qxUdpAgentTypeName(int code);
// The request id followed by the function name, cut to 1,023 characters.
std::string qxUdpRequestKey(const wrapheader_t& wrapheader);
