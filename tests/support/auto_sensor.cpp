#include "support/auto_sensor.h"

#include <apr_time.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "NIODataDispatcher.h"
#include "QXAutoSensorUsingStackTrace.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"
#include "qx_agent.h"

namespace qxtest {

void waitForControlThreadEnd(QXProxyInstance_t* app) {
  waitFor([app] { return !app->controlThreadRunning.load(); }, kWait);
}

namespace {

void replaceText(char*& field, const char* value) {
  std::free(field);
  field = strdup(value);
}

}  // namespace

void setMonitorIdentity(const char* tier, const char* server, const char* app, int tierId, int serverId, int appId) {
  waitForControlThreadEnd(qxCurrentInstance());
  QXBCISetting_t& bci = qxCurrentInstance()->QXBCISetting;
  replaceText(bci.tierName, tier);
  replaceText(bci.appServerName, server);
  replaceText(bci.appName, app);
  bci.tierID = tierId;
  bci.serverID = serverId;
  bci.appID = appId;
}

void useCollectorForAutoSensor(int port) {
  QXProxyInstance_t* app = qxCurrentInstance();
  waitForControlThreadEnd(app);
  replaceText(app->QXBCISetting.qxcHost, "127.0.0.1");
  app->QXBCISetting.qxcPort = port;
  app->ActiveAgentProtocolIndex = 1;
  app->lws_active = 0;
}

AutoSensorRun::AutoSensorRun(int port, int tickMs) {
  QXProxyInstance_t* app = qxCurrentInstance();
  qxASTickMs = tickMs;
  qxASRetryWaitMs = tickMs;
  useCollectorForAutoSensor(port);
  app->server.retryForAutoSensorConn = 1;
  app->server.testRunRunning = 1;
  QXAutoSensorUsingStackTraceInit();
  started = create_autoSensor_thread() == 0;
}

bool AutoSensorRun::stop(std::chrono::milliseconds timeout) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!started) return true;
  setToStopThread(1);
  app->server.testRunRunning = 0;
  app->server.retryForAutoSensorConn = 0;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (app->QXBCISetting.autoSensor_thread_running.load() && std::chrono::steady_clock::now() < until)
    apr_sleep(2000);
  bool ended = !app->QXBCISetting.autoSensor_thread_running.load();
  if (ended) started = false;
  return ended;
}

AutoSensorRun::~AutoSensorRun() {
  // A thread that does not end in time is left to the process exit; the test has failed already.
  stop(kWait);
}

std::vector<std::string> recordLines(const TestCollector& collector, int id) {
  std::string prefix = std::to_string(id) + ",";
  std::vector<std::string> out;
  for (const std::string& line : collector.lines(ConnKind::AutoSensor))
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

std::vector<std::string> bodyOf74(const std::string& line) {
  size_t bar = line.find('|', line.find(':'));
  if (bar == std::string::npos) return {};
  size_t start = bar + 1;
  if (start < line.size() && line[start] == '|') ++start;
  std::istringstream in(line.substr(start));
  std::vector<std::string> values;
  for (std::string v; in >> v;) values.push_back(v);
  return values;
}

}  // namespace qxtest
