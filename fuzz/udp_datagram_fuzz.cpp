// Feeds datagrams to the UDP gateway's dispatch: the wrap header, the UDP
// instance table (capped at a few instances), the sender table and every
// message type. Conversations are not started and frames go to a counter;
// answers find no socket.
#include <apr_general.h>
#include <apr_network_io.h>

#include <cstdint>
#include <string>

#include "QXInstance.h"
#include "proxyServer/QXUdpGateway.h"
#include "proxyServer/QXUdpRegistry.h"

namespace {

apr_pool_t* gFuzzPool = nullptr;
apr_sockaddr_t* gSender = nullptr;
long long gFrames = 0;

bool noConversation(int) { return false; }
int countFrame(const char*, long long, int, int, int, int, const char*) { return ++gFrames, 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (apr_initialize() != APR_SUCCESS || apr_pool_create(&gFuzzPool, nullptr) != APR_SUCCESS) return 1;
  apr_sockaddr_info_get(&gSender, "127.0.0.1", APR_INET, 40000, 0, gFuzzPool);
  qxUdpStartConversation = noConversation;
  qxUdpFrameReplay = countFrame;
  QXProxy.udpMaxInstances = 4;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= QX_UDP_RECEIVE_BUFFER) size = QX_UDP_RECEIVE_BUFFER - 1;
  // As the receive step leaves it: the bytes read and a zero after them.
  std::string buf(reinterpret_cast<const char*>(data), size);
  gSender->port = static_cast<apr_port_t>(40000 + size % 7);
  decode_udp_Message(buf.c_str(), static_cast<int>(size), gSender);
  return 0;
}
