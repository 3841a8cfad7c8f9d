#include "support/connected_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <string>

#include "control_thread.h"
#include "support/bt_registry.h"
#include "support/collector_run.h"
#include "support/test_certs.h"
#include "support/wait_bound.h"
#include "qx_agent.h"
#include "QXSys.h"
#include "QXCServerConfig.h"
#include "QXInstance.h"
#include "QXSQLProcessor.h"

namespace qxtest {

void useShortControlWaits(int pollMs, long long retryIntervalUs, int replyWaitMs) {
  qxCtrlPollMs = pollMs;
  qxDefaultRetryIntervalUs = retryIntervalUs;
  qxReplyWaitMs = replyWaitMs;
}

std::string settingsForCollectors(const std::vector<int>& ports, const std::string& transport) {
  std::string text;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string port = std::to_string(ports[i]);
    if (i == 0)
      text += "qxcHost=127.0.0.1\nqxcPort=" + port + "\nQXC_COMM_PROTOCOL=" + transport + ":" + port + "\n";
    else
      text += "backupQxcHostName=127.0.0.1\nbackupQxcPort=" + port + "\n";
  }
  return text;
}

// The end of a run frees the statements it saw with the run's other maps; a test that ends before the
// data thread got there frees them here, as the leak checker does not see the statement keys inside the
// pool that holds the table.
void releaseStatementTable() {
  const QXProxyInstance_t* app = QXProxyInstance;
  if (app && app->QXSQLProcessor.preparedQueryIDLookup) free_preparedQueryIDLookup();
}

ConnectedAgent::ConnectedAgent(int port, const std::string& agentType)
    : ConnectedAgent(port, agentType, "TCP:" + std::to_string(port)) {}

ConnectedAgent::ConnectedAgent(int port, const std::string& agentType, const std::string& protocols)
    : traceLevelBefore_(qxStartControlTraceLevel.load()) {
  const std::string p = std::to_string(port);
  env_.set("TRV_APP_AGENT_QXCHOST", "127.0.0.1");
  env_.set("TRV_APP_AGENT_QXCPORT", p.c_str());
  env_.set("TRV_APP_AGENT_QXC_COMM_PROTOCOL", protocols.c_str());
  // The agent loads the system's trusted authorities, which OpenSSL takes from SSL_CERT_FILE when it is set.
  if (protocols.find("WSS") != std::string::npos) env_.set("SSL_CERT_FILE", testCertificates().caCert.c_str());
  qxStartControlTraceLevel = std::max(qxStartControlTraceLevel.load(), 1);  // a test may start it higher
  agent_ = std::make_unique<StartedAgent>(std::function<void(const AgentHome&)>{}, agentType, 1);
}

ConnectedAgent::ConnectedAgent(const std::vector<int>& ports, const std::string& agentType,
                               const std::string& transport)
    : traceLevelBefore_(qxStartControlTraceLevel.load()) {
  env_.set("TRV_APP_AGENT_QXCHOST", nullptr);
  env_.set("TRV_APP_AGENT_QXC_COMM_PROTOCOL", nullptr);
  if (transport == "WSS") env_.set("SSL_CERT_FILE", testCertificates().caCert.c_str());
  const std::string settings = settingsForCollectors(ports, transport);
  qxStartControlTraceLevel = std::max(qxStartControlTraceLevel.load(), 1);  // a test may start it higher
  agent_ = std::make_unique<StartedAgent>(
      [&](const AgentHome& home) { home.writeFile("config/qxsettings.conf", settings); }, agentType, 1);
}

ConnectedAgent::~ConnectedAgent() {
  // What the agent did explains a failure best.
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "---- agent trace ----\n%s\n", traceText().c_str());
  stop();
  releaseBTTagMap();
  releaseStatementTable();
  qxStartControlTraceLevel = traceLevelBefore_;
}

bool ConnectedAgent::stop() {
  qxShutdownStepMs = 100;
  agent_shutdown();
  QXProxyInstance_t* app = QXProxyInstance;
  if (!app) return true;
  return waitFor(
      [app] { return !app->controlThreadRunning.load() && !app->QXBCISetting.data_thread_running.load(); },
      kWait);
}

}  // namespace qxtest
