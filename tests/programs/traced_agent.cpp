// traced_agent: one agent process of a host application, for tests that run
// several of them (through the proxy, say). The core starts through qx_init2
// as a host starts it, with the settings of the environment (QXHOME, the
// collector or proxy variables). Commands come as lines on standard input,
// answers go as lines to standard output:
//   trace <count> <name> <methods> [callouts]
//                                   traces <count> requests "/<name>", each with
//                                   <methods> method pairs "<name>_<i>" (and, with
//                                   callouts 1, a database callout "queryCart" and
//                                   an HTTP callout "payment", with the correlation
//                                   header asked for, inside the first; with
//                                   callouts 2, "queryCart" once more after them;
//                                   with callouts 3, an exception the method throws
//                                   reported before the HTTP callout: its class is
//                                   the name up to its last ".", the rest its
//                                   method), and
//                                   answers "traced <id> <id> ..." (their ids), with
//                                   callouts followed by " |" and the correlation
//                                   header each request's HTTP callout got
//   (end of input)                  shuts the core down and exits 0
// The program answers "running" once the collector (or proxy) has started
// instrumentation and the data connection is up, within 60 seconds, or
// "not running" and exits 1.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "QXCServerConfig.h"
#include "QXInstance.h"
#include "QXSocketManager.h"
#include "control_thread.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_sdk.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/wait_bound.h"

namespace {

bool waitUntilRunning() {
  const auto deadline = std::chrono::steady_clock::now() + qxtest::kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    QXProxyInstance_t* app = qxCurrentInstance();
    if (app && app->server.testRunRunning.load() && qxConnectionUp(app->dataSkt) && app->QXSys.dataConnState.load() == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

long long idOf(qxBTHandle h) {
  QXStateHold hold(qxAcquireState(h));
  return hold.state ? hold.state->flowpathInstance : 0;
}

// The core ends as a host's process ends it. The process then ends without running exit handlers,
// as qxproxy does: the runtime's pools would go with the tables the core keeps for the life of the
// process still pointing into them.
[[noreturn]] void shutDown(int status) {
  agent_shutdown();
  std::cout.flush();
  std::_Exit(status);
}

// The header the host would send on with the HTTP call: the call's place in the sequence.
std::string callOut(qxBTHandle h, int callouts, const std::string& method) {
  qx_ip_db_callout_begin("queryCart", h, "select * from cart where id = ?", nullptr);
  qx_ip_db_callout_end("queryCart", "jdbc|cartdb|5432|select|PostgreSQL|cart", h, nullptr);
  if (const size_t dot = method.rfind('.'); callouts == 3 && dot != std::string::npos) {
    const std::string thrower = method.substr(0, dot), name = method.substr(dot + 1);
    getstacktracearray(h, "at shop.Cart.pay(Cart.java:12)", nullptr, "java.lang.IllegalStateException",
                       thrower.c_str(), "cart closed", name.c_str(), 12, nullptr);
  }
  qx_ip_http_callout_begin("payment", h, "http://pay.example/charge");
  const char* header = get_custom_qx_header(h);
  std::string text = header && *header ? header : "-";
  qx_ip_http_callout_end("payment", "http|pay.example|8443|/charge", h, nullptr);
  if (callouts == 2) {
    qx_ip_db_callout_begin("queryCart", h, "select * from cart where id = ?", nullptr);
    qx_ip_db_callout_end("queryCart", "jdbc|cartdb|5432|select|PostgreSQL|cart", h, nullptr);
  }
  return text;
}

std::string traceRequests(int count, const std::string& name, int methods, int callouts) {
  std::string answer = "traced";
  std::string headers;
  const std::string bt = "/" + name;
  for (int n = 0; n < count; ++n) {
    qxBTHandle h = qx_bt_begin(bt.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!h) return "no transaction";
    answer += " " + std::to_string(idOf(h));
    for (int m = 1; m <= methods; ++m) {
      const std::string method = name + "_" + std::to_string(m);
      qx_method_entry(h, method.c_str());
      if (callouts && m == 1) headers += " " + callOut(h, callouts, method);
      qx_method_exit(h, method.c_str(), nullptr);
    }
    qx_bt_end(h, 200, 0, nullptr);
  }
  return callouts ? answer + " |" + headers : answer;
}

}  // namespace

int main() {
  qxInitWaitMs = 0;
  qxCtrlPollMs = 50;
  qxDefaultRetryIntervalUs = 200000;
  qx_init2("PHP", "traced_agent", nullptr, nullptr);
  if (!waitUntilRunning()) {
    std::cout << "not running" << std::endl;
    shutDown(1);
  }
  std::cout << "running " << getpid() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, name;
    int count = 0, methods = 0, callouts = 0;
    in >> command >> count >> name >> methods >> callouts;
    if (command == "trace" && count > 0 && !name.empty())
      std::cout << traceRequests(count, name, methods, callouts) << std::endl;
    else
      std::cout << "unknown command" << std::endl;
  }
  shutDown(0);
}
