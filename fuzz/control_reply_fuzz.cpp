// Feeds collector bytes to the control connection's readers.
//
// Input: one mode byte, then the bytes as they came off the control
// connection. Mode bit 1: the bytes are the collector's answer to the
// handshake (registration, SaaS or heart-beat reply); otherwise they are the
// stream of command lines of a running conversation. Start commands are left
// out (they start sender threads; their keywords have a target of their own).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "control_thread.h"
#include "fuzz_agent.h"
#include "qx_agent.h"
#include "qx_agent_protocols.h"

namespace {

constexpr uint8_t kHandshakeReply = 1;

// Each input starts from the same negotiation state.
void resetConversation(QXProxyInstance_t* app) {
  app->sendLogsToProxy = 2;
  app->QXSys.controlTraceLevel = 4;
  app->QXSys.closeCtrlConFlag = 0;
  closeCtrlThread = 0;
  std::fill(std::begin(app->supportedProtocolQXCArray), std::end(app->supportedProtocolQXCArray), 0);
  app->ActiveAgentProtocolIndex = QX_PROTOCOL_TCP;
  app->lws_active = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!qxfuzz::startAgent()) return 1;
  controlSockBufInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QXProxyInstance_t* app = QXProxyInstance;
  const uint8_t mode = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), std::min(size - 1, QX_CTRL_BUF_LEN));
  if (bytes.find("start_instrumentation") != std::string_view::npos) return 0;
  resetConversation(app);
  controlSocketBuffer_t& b = app->ctrlBufInfo;
  resetctrlBufInfoBuffer(&b);
  std::memcpy(b.read_socket_buf, bytes.data(), bytes.size());
  b.readBytes = b.writeOffset = static_cast<int>(bytes.size());
  if (mode & kHandshakeReply)
    handle_qxc_con_res_msg(&b);
  else
    processControlConnectionMessage(&b);
  return 0;
}
