// Feeds collector command lines to the keyword application.
//
// Input: one mode byte, then the text. Mode bits: 1 the sender threads of a
// run exist, 2 a modify command is
// being applied, 4 the text is a BT error rules file instead of a line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QXFileBasedKeywords.h"
#include "Server.h"
#include "fuzz_agent.h"
#include "qx_agent.h"

namespace {

constexpr uint8_t kSendersRunning = 1;
constexpr uint8_t kRuntimeChange = 2;
constexpr uint8_t kBtErrorRules = 4;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return qxfuzz::startAgent() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QXProxyInstance_t* app = QXProxyInstance;
  // Every trace line is formatted, into the in-memory agent log rather than files.
  app->sendLogsToProxy = 2;
  app->QXSys.controlTraceLevel = 4;
  app->QXSys.closeCtrlConFlag = 0;
  const uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode & kBtErrorRules) {
    parseBtError(text.c_str());
    return 0;
  }
  app->server.controlCommunicationBusyFlag = (mode & kSendersRunning) ? 1 : 0;
  app->server.isRuntimeApplied = (mode & kRuntimeChange) ? 1 : 0;
  // What the dispatcher does before it applies a start or modify line.
  makeInstrProfTableFree();
  if (text.rfind("qx_control_req:action=start_instrumentation", 0) == 0) qxlb_init_all_keywords();
  findStatusFromClientMsg(text.data());
  return 0;
}
