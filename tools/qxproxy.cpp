// qxproxy: runs the core as the local proxy server for the agent processes of
// this machine. Settings come from $QXHOME/proxy/config/proxysetting.conf.
#include <cstdio>
#include <cstdlib>

#include "qxcore.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: QXHOME=<agent home> %s\n", argv[0]);
    return 2;
  }
  if (!std::getenv("QXHOME")) {
    std::fprintf(stderr, "qxproxy: QXHOME names no agent home directory\n");
    return 2;
  }
  startedWithExc = 1;
  // Serves on this thread; it returns only when the proxy cannot run.
  qx_init2("proxy", "qxproxy", nullptr, nullptr);
  std::fprintf(stderr, "qxproxy: the proxy could not be started (see the trace log under $QXHOME/proxy/logs)\n");
  return 1;
}
