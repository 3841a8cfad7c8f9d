// init_memory: the resident memory that qx_init2 adds to a host process before
// any collector answers. The host starts the core as a host does (QXHOME, the
// collector named in the environment), on a loopback port where nothing
// listens, and prints its resident set and the heap in use before qx_init2 and
// after it returns (its wait for the collector shortened to the argument).
//   init_memory [wait ms]   (default 1000)
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qx_sdk.h"
#include "qxcore.h"
#include "support/agent_home.h"

namespace {

long long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

long long heapInUseKiB() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long long>((m.uordblks + m.hblkhd) / 1024);
}

// A loopback port that nothing listens on: taken from the system, then let go.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const int waitMs = argc > 1 ? std::atoi(argv[1]) : 1000;
  qxtest::AgentHome home("PHP");
  home.exportHome();
  const std::string port = std::to_string(closedPort());
  setenv("TRV_APP_AGENT_QXCHOST", "127.0.0.1", 1);
  setenv("TRV_APP_AGENT_QXCPORT", port.c_str(), 1);
  setenv("TRV_APP_AGENT_QXC_COMM_PROTOCOL", ("TCP:" + port).c_str(), 1);
  qxInitWaitMs = waitMs;

  const long long rssBefore = residentKiB(), heapBefore = heapInUseKiB();
  qx_init2("PHP", "init_memory", nullptr, nullptr);
  const long long rssAfter = residentKiB(), heapAfter = heapInUseKiB();
  std::printf("qx_init2 (no collector, %d ms wait): resident %lld KiB -> %lld KiB, added %lld KiB; "
              "heap in use added %lld KiB\n",
              waitMs, rssBefore, rssAfter, rssAfter - rssBefore, heapAfter - heapBefore);
  std::fflush(stdout);
  std::_Exit(0);  // the control thread still runs; the process ends without tearing the core down
}
