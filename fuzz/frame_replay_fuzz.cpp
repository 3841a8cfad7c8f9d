// Feeds the bytes of an agent's data connection to the proxy's frame decoder
// and replays every frame into a running instance, as the proxy does.
//
// Input: one byte that picks where the bytes are cut into two reads, then the
// bytes. Whatever the frames say, nothing is read past them, and the test-stop
// reclaim afterwards finds every state it gave out.
#include <cstdint>
#include <string>
#include <string_view>

#include "QXDataDispatcher.h"
#include "fuzz_agent.h"
#include "proxyServer/QXRecordDecoder.h"
#include "proxyServer/QXTransactionReplay.h"
#include "qx_agent.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "qxlb_mem_pool.h"
#include "support/tracing_fixture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!qxfuzz::startAgent(1)) return 1;
  agent_shutdown();
  QXProxyInstance->QXSys.closeCtrlConFlag = 0;
  QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  qxtest::startTracing(64, 65536);
  QXProxyInstance->QXBCISetting.data_thread_running = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  // Each read in a buffer of its own: the sanitizer sees a read past either.
  std::string first(bytes.substr(0, cut)), second(bytes.substr(cut));
  // The same bytes behind a line of a control connection: the run of frames never passes them.
  if (qxFrameRunAt(second).length > second.size()) __builtin_trap();
  QXFrameStream stream;
  decodeMessage(stream, first.data(), static_cast<int>(first.size()), 0, 0, 0, nullptr, readDataMessage);
  decodeMessage(stream, second.data(), static_cast<int>(second.size()), 0, 0, 0, nullptr, readDataMessage);
  // A test stop: every transaction left open is reclaimed and forgotten.
  qxReplayForgetTransactions(QXProxyInstance.get());
  dumpFpFromBusyList();
  qxtest::recycleSentChunks();
  qxtest::takeSentChunks();
  return 0;
}
