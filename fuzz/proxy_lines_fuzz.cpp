// Feeds agent lines to the proxy's line dispatch and registration.
//
// Input: the bytes an agent process sends to the proxy, cut at newlines. Each
// line goes once to a new connection (as its first line, a registration or
// not) and once to a connection registered for process 0 of instance "F".
// Nothing is connected: replies and relays find no socket.
#include <cstdint>
#include <cstring>
#include <string>

#include "proxyServer/QXProxyDispatch.h"
#include "proxyServer/QXProxyRegister.h"
#include "proxyServer/QXProxyRegistry.h"

namespace {

ProxyConnPtr gRegistered;

bool noConversation(int) { return false; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qxProxyStartConversation = noConversation;
  if (!qxProxyRegistryInit()) return 1;
  kwLocalStruct_t rec{};
  std::strcpy(rec.appName, "F");
  std::strcpy(rec.agentName, "F");
  int i = qxProxyTakeSlot(rec);
  gRegistered = std::make_shared<ProxyConn>();
  gRegistered->kind = ProxyConnKind::Control;
  gRegistered->appIndex = i;
  gRegistered->processIndex = qxProxyAddProcess(*qxProxyApp(i), 1, gRegistered, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    std::string copy = line;
    auto fresh = std::make_shared<ProxyConn>();
    processReceivedMsg(fresh, copy.data());
    processReceivedMsg(gRegistered, line.data());
  }
  return 0;
}
