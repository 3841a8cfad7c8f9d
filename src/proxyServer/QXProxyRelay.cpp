#include "proxyServer/QXProxyRelay.h"

#include <chrono>
#include <string>
#include <thread>

#include "proxyServer/QXProxyRegister.h"
#include "proxyServer/QXProxyRegistry.h"
#include "QXSocketManager.h"
#include "qx_agent_protocols.h"
#include "qx_agent.h"
#include "control_thread.h"
#include "qxlb_mt_log.h"

namespace {

// Notes what the poll thread needs of the conversation; on the instance's control thread.
QXProxyApp_t* appOf(QXProxyInstance_t* rec) {
  QXProxyApp_t* app = qxProxyApp(qxProxyIndexOfRecord(rec));
  if (!app) return nullptr;
  const QXBCISetting_t& b = rec->QXBCISetting;
  std::lock_guard<std::mutex> g(app->lock);
  app->appID = b.appID;
  app->tierID = b.tierID;
  app->serverID = b.serverID;
  app->qxcHost = b.qxcHost ? b.qxcHost : "";
  switch (rec->ActiveAgentProtocolIndex) {
    case QX_PROTOCOL_TCP: app->qxcPort = b.qxcPort; break;
    case QX_PROTOCOL_WS: app->qxcPort = b.qxc_WS_Port; break;
    case QX_PROTOCOL_WSS: app->qxcPort = b.qxc_WSS_Port; break;
    default: app->qxcPort = 0; break;
  }
  app->collectorWebsocket = rec->lws_active == 1;
  return app;
}

std::string_view firstLineOf(std::string_view text) { return text.substr(0, text.find('\n')); }

void sendToAll(QXProxyApp_t& app, std::string_view bytes) {
  for (auto& [p, conn] : qxProxyControlConns(app))
    if (!qxProxyConnSend(*conn, bytes))
      QX_LOG("CONTROL_THREAD", "Error", "Control connection of process index %d does not take what is relayed", p);
}

std::string framed(std::string_view line) {
  std::string out = "\n";
  out.append(firstLineOf(line));
  out += "\n";
  return out;
}

constexpr int kStartRelayWaitMs = 5000;

// An agent traces as soon as it sees the start, and its records can only go out on the instance's
// collector data connection: the start is passed on once that connection is up, or after a bound.
void waitForCollectorData(QXProxyInstance_t* rec) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartRelayWaitMs);
  while (rec->dataConnUp.load() != 1) {
    if (!rec->server.testRunRunning.load() || rec->QXSys.closeCtrlConFlag.load() || closeCtrlThread.load()) return;
    if (std::chrono::steady_clock::now() >= until) {
      QX_LOG("CONTROL_THREAD", "Warning",
             "The collector data connection is not up after %d ms: the start goes on to the processes without it",
             kStartRelayWaitMs);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void qxRelayRegistrationReply(QXProxyInstance_t* rec, std::string_view reply) {
  QXProxyApp_t* app = appOf(rec);
  if (!app) return;
  app->collectorUp = qxConnectionUp(rec->control);
  std::string_view line = firstLineOf(reply);
  for (auto& [p, conn] : qxProxyControlConns(*app)) {
    // The index and the line end are kept whatever the reply's length.
    std::string out(line);
    out += ";procIndex=" + std::to_string(p) + "\n";
    qxProxyConnSend(*conn, out);
  }
}

void qxRelayCommand(QXProxyInstance_t* rec, std::string_view line) {
  if (QXProxyApp_t* app = appOf(rec)) sendToAll(*app, framed(line));
}

void qxRelayToFirstProcess(QXProxyInstance_t* rec, std::string_view line) {
  QXProxyApp_t* app = appOf(rec);
  if (!app) return;
  ProxyConnPtr first;
  {
    std::lock_guard<std::mutex> g(app->lock);
    if (app->processCount > 0) first = app->processInfo[0].ctrl;
  }
  if (first) qxProxyConnSend(*first, framed(line));
}

void qxRelayStart(QXProxyInstance_t* rec, std::string_view line) {
  QXProxyApp_t* app = appOf(rec);
  if (!app) return;
  waitForCollectorData(rec);
  {
    std::lock_guard<std::mutex> g(app->lock);
    app->startInstMsg = std::string(firstLineOf(line));
  }
  sendToAll(*app, framed(line));
}

void qxRelayStop(QXProxyInstance_t* rec, std::string_view line) {
  QXProxyApp_t* app = appOf(rec);
  if (!app) return;
  sendToAll(*app, framed(line));
  std::lock_guard<std::mutex> g(app->lock);
  if (app->activeProcessCount > 0) app->startInstMsg.clear();
}

void qxRelayCollectorClosed(QXProxyInstance_t* rec) {
  if (QXProxyApp_t* app = qxProxyApp(qxProxyIndexOfRecord(rec))) app->collectorUp = false;
}
