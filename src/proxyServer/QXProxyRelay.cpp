#include "proxyServer/QXProxyRelay.h"

#include <string>

#include "proxyServer/QXProxyRegister.h"
#include "proxyServer/QXProxyRegistry.h"
#include "qx_agent.h"
#include "qxlb_mt_log.h"

namespace {

QXProxyApp_t* appOf(QXProxyInstance_t* rec) { return qxProxyApp(qxProxyIndexOfRecord(rec)); }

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

}  // namespace

void qxProxyRelayRegistrationReply(QXProxyInstance_t* rec, std::string_view reply) {
  QXProxyApp_t* app = appOf(rec);
  if (!app) return;
  std::string_view line = firstLineOf(reply);
  for (auto& [p, conn] : qxProxyControlConns(*app)) {
    // The index and the line end are kept whatever the reply's length.
    std::string out(line);
    out += ";procIndex=" + std::to_string(p) + "\n";
    qxProxyConnSend(*conn, out);
  }
}

void qxProxyRelayCommand(QXProxyInstance_t* rec, std::string_view line) {
  if (QXProxyApp_t* app = appOf(rec)) sendToAll(*app, framed(line));
}

void qxProxyRelayToFirstProcess(QXProxyInstance_t* rec, std::string_view line) {
  QXProxyApp_t* app = appOf(rec);
  if (!app) return;
  ProxyConnPtr first;
  {
    std::lock_guard<std::mutex> g(app->lock);
    if (app->processCount > 0) first = app->processInfo[0].ctrl;
  }
  if (first) qxProxyConnSend(*first, framed(line));
}

void qxProxyRelayStart(QXProxyInstance_t* rec, std::string_view line) {
  QXProxyApp_t* app = appOf(rec);
  if (!app) return;
  {
    std::lock_guard<std::mutex> g(app->lock);
    app->startInstMsg = std::string(firstLineOf(line));
  }
  sendToAll(*app, framed(line));
}

void qxProxyRelayStop(QXProxyInstance_t* rec, std::string_view line) {
  QXProxyApp_t* app = appOf(rec);
  if (!app) return;
  sendToAll(*app, framed(line));
  std::lock_guard<std::mutex> g(app->lock);
  if (app->activeProcessCount > 0) app->startInstMsg.clear();
}
