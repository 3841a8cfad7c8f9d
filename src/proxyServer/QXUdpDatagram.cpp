/*
 * Turns the raw bytes of a thin agent's datagram into a wrapheader_t and builds the transaction
 * key from it. The fixed fields are copied first, then one running offset walks through the four
 * strings in wire order, so a length that doesn't fit stops the parse. The holder owns the strings
 * and frees them on destruction.
 */
#include "proxyServer/QXUdpDatagram.h"

#include <cstdlib>
#include <cstring>

#include "qxlb_mt_log.h"

wrapheader_t::~wrapheader_t() { freewrapheader(this); }

namespace {

// Copies the next `len` bytes into `out`; false when the datagram ends first or
// a zero byte cuts the string short. The declared length is checked against the
// bytes received before anything is allocated.
bool takeString(const char* buf, int readbytes, int& at, int32_t len, char*& out) {
  // A zero or negative length means an absent string: the pointer stays as it was and the offset
  // doesn't move.
  if (len <= 0) return true;
  const size_t left = at < readbytes ? static_cast<size_t>(readbytes - at) : 0;
  if (static_cast<size_t>(len) > left || std::memchr(buf + at, 0, static_cast<size_t>(len))) return false;
  out = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
  if (!out) return false;
  std::memcpy(out, buf + at, static_cast<size_t>(len));
  out[len] = '\0';
  at += len;
  return true;
}

}  // namespace

int get_ws_param_values(const char* buf, int readbytes, wrapheader_t* wh) {
  if (!buf || !wh || readbytes < QX_UDP_HEADER_BYTES || buf[0] != '^') return 0;
  // Copied rather than cast, because the fields start at offset 1 and would be misaligned.
  std::memcpy(&wh->wrapheadervar, buf + 1, sizeof wh->wrapheadervar);
  const wrapheadervar_t& v = wh->wrapheadervar;
  int at = QX_UDP_HEADER_BYTES;
  // With lengths 3, 0, 4 and 0, apiReqId takes bytes 25 to 27, funcName 28 to 31, and the other
  // two stay null.
  if (!takeString(buf, readbytes, at, v.apiReqLen, wh->apiReqId) ||
      !takeString(buf, readbytes, at, v.awsReqLen, wh->awsReqId) ||
      !takeString(buf, readbytes, at, v.funcNameLen, wh->funcName) ||
      !takeString(buf, readbytes, at, v.tagslength, wh->tags))
    return 0;
  QX_CTRL_LOG(2, "Info",
              "wrap header: whLen=%d apiReqLen=%d awsReqLen=%d funcNameLen=%d tagslength=%d agentType=%d "
              "messageType=%d apiReqId=%s awsReqId=%s funcName=%s tags=%s",
              v.whLen, v.apiReqLen, v.awsReqLen, v.funcNameLen, v.tagslength, v.agentType, v.messageType,
              wh->apiReqId ? wh->apiReqId : "", wh->awsReqId ? wh->awsReqId : "", wh->funcName ? wh->funcName : "",
              wh->tags ? wh->tags : "");
  return 1;
}

void freewrapheader(wrapheader_t* wh) {
  if (!wh) return;
  for (char** s : {&wh->apiReqId, &wh->awsReqId, &wh->funcName, &wh->tags}) {
    std::free(*s);
    *s = nullptr;
  }
}

const char* qxUdpAgentTypeName(int code) {
  switch (code) {
    case 1: return "php";
    case 2: return "Dotnet";
    case 3: return "Java";
    case 4: return "go";
    default: return "Python";
  }
}

std::string qxUdpRequestKey(const wrapheader_t& wh) {
  std::string key = wh.apiReqId ? wh.apiReqId : "";
  if (wh.funcName) key += wh.funcName;
  // A 1,020-character id with a 10-character function name keeps only the name's first 3
  // characters.
  if (key.size() > QX_UDP_NAME_MAX) key.resize(QX_UDP_NAME_MAX);
  return key;
}
