#include "support/agent_fixture.h"

#include <chrono>
#include <thread>
#include <vector>

#include "QXInstance.h"
#include "qx_agent.h"
#include "qx_agent_env.h"
#include "qxlb_mt_log.h"
#include "QXBCISettings.h"
#include "support/bt_registry.h"

namespace qxtest {

QXProxyInstance_t& A() { return *QXProxyInstance; }
QXProxyInstance_t& app() { return *QXProxyInstance; }
QXBCISetting_t& bci() { return QXProxyInstance->QXBCISetting; }

// The instance record and the start-up names live until the process ends, as they do in a
// host. A test that starts the agent more than once keeps the earlier ones reachable, so the
// leak checker does not report what a host never gives back either.
void keepEarlierStart() {
  static auto* earlier = new std::vector<void*>;  // never destroyed: it outlives the leak check
  for (void* p : {static_cast<void*>(QXProxyInstance.get()), static_cast<void*>(pool_name),
                  static_cast<void*>(proc_name)})
    if (p) earlier->push_back(p);
}

StartedAgent::StartedAgent(const std::string& agentType, int connect, const char* pool, const char* process,
                           const std::string& version)
    : home(agentType) {
  home.exportHome();
  if (!version.empty()) home.writeFile("version", version);
  qxShutdownStepMs = 20;
  keepEarlierStart();
  agent_init(pool, connect, process, agentType.empty() ? nullptr : agentType.c_str(), nullptr);
}

StartedAgent::StartedAgent(const std::function<void(const AgentHome&)>& prepare, const std::string& agentType,
                           int connect)
    : home(agentType) {
  home.exportHome();
  if (prepare) prepare(home);
  qxShutdownStepMs = 20;
  keepEarlierStart();
  agent_init("pool1", connect, "proc1", agentType.empty() ? nullptr : agentType.c_str(), nullptr);
}

StartedAgent::~StartedAgent() {
  if (!QXProxyInstance) return;
  FREE_STATIC_DATA();
  releaseBTTagMap();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

bool StartedAgent::shutDown() {
  agent_shutdown();
  QXProxyInstance_t* a = QXProxyInstance;
  if (!a) return true;
  return waitFor(
      [a] {
        const QXBCISetting_t& b = a->QXBCISetting;
        return !a->controlThreadRunning.load() && !b.data_thread_running.load() &&
               !b.autoSensor_thread_running.load();
      },
      kWait);
}

std::string StartedAgent::traceFile(int index) const {
  if (!trace_log_key) return {};
  return trace_log_key->log_file[index];
}

std::string StartedAgent::traceText(int index) const { return readFile(traceFile(index)); }

std::vector<std::string> traceLines(const std::string& text) { return splitLines(text); }

ProxyClientModeOn::ProxyClientModeOn() { qxProxyClientModeAvailable = true; }
ProxyClientModeOn::~ProxyClientModeOn() { qxProxyClientModeAvailable = true; }
ProxyClientModeOff::ProxyClientModeOff() { qxProxyClientModeAvailable = false; }
ProxyClientModeOff::~ProxyClientModeOff() { qxProxyClientModeAvailable = true; }

}  // namespace qxtest
