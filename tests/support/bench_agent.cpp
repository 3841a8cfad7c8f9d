#include "support/bench_agent.h"

#include <unistd.h>

#include "QXDataDispatcher.h"
#include "bt/QXBTManager.h"
#include "qx_agent.h"
#include "support/tracing_fixture.h"

namespace qxtest {

BenchAgent& BenchAgent::get() {
  static BenchAgent* agent = new BenchAgent();  // lives until the process exits, with its sender
  return *agent;
}

BenchAgent::BenchAgent() : agent_("cppAgent", 1) {
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.dataBuffMaxCount = 512;
  app->QXSys.bciDataBufferMaxSize = 102400;
  app->QXSys.bciInstrSessionPct = 100;
  QXBTConfigModelInit();  // as a start-instrumentation command does
  buff_list_init();
  app->server.testRunRunning = 1;
  sender_ = std::thread([this] {
    while (!stop_.load()) {
      recycleSentChunks();
      usleep(200);
    }
  });
  sender_.detach();
}

long long BenchAgent::dropped() const { return qxCurrentInstance()->QXSys.discardCount.load(); }

}  // namespace qxtest
