#include "Server.h"

#include "qx_agent.h"

void initKeywordQXCStaticScaling() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  Server_t& s = app->server;
  s.isClusterMode = 0;
  s.requestType = 1;
  s.lastConnectionTime = -1;
  s.connDuration = 0;
  s.connDestination[0] = 0;
}

// ---- Command dispatcher and handlers of the collector conversation ----

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

bool commandBegins(const char* line, std::string_view prefix) {
  return std::strncmp(line, prefix.data(), prefix.size()) == 0;
}

// The collector's heart-beat: it carries its view of the data and auto-sensor connections.
void handleCollectorHeartBeat(char* clientMsg) {
  QXProxyInstance_t* app = qxCurrentInstance();
  char elapsed[128];
  long long ms = my_gettimeofday() - app->totalElapsedTime;
  std::snprintf(elapsed, sizeof elapsed, "Hour:%lld Min:%lld sec:%lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
  QX_CTRL_LOG(1, "Info", "Heart-beat from QXC after %s of connection", elapsed);
  char* fields[10] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(clientMsg, fields, ";", 10);
  if (n < 3) return;
  qxApplyCollectorConnStates(fields, n);
}

void handleStartCommand(char* clientMsg) { QX_CTRL_LOG(0, "Info", "start: %s", clientMsg); }
void handleStopCommand(char* clientMsg) { QX_CTRL_LOG(0, "Info", "stop: %s", clientMsg); }
void handleModifyCommand(char* clientMsg) { QX_CTRL_LOG(0, "Info", "modify: %s", clientMsg); }

using CommandHandler = void (*)(char* clientMsg);

struct QXCommand {
  std::string_view prefix;
  CommandHandler handler;
};

// First match wins, in this order.
const QXCommand kCommands[] = {
    {"qx_control_req:action=start_instrumentation", handleStartCommand},
    {"qx_control_req:action=reconnect;", handleCollectorHeartBeat},
    {"qx_control_req:action=stop_instrumentation", handleStopCommand},
    {"qx_control_req:action=modify", handleModifyCommand},
};

}  // namespace

void handleReceivedClientMessageFromQXCollector(char* clientMsg) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !clientMsg) return;
  // Any line at all is a sign of life.
  app->heartbeat_count = 0;
  app->server.lastHeartBeatRcvTime = my_gettimeofday();
  for (const QXCommand& c : kCommands)
    if (commandBegins(clientMsg, c.prefix)) {
      c.handler(clientMsg);
      return;
    }
}

void closeCurrentControlConnection() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->QXSys.closeCtrlConFlag = 1;
}

namespace {

// One field of an accepted SaaS reply, recognised by the word it begins with (any case).
struct SaasField {
  const char* word;
  void (*apply)(QXProxyInstance_t* app, const char* value);
};

qxc_servers_t* primaryEntry(QXProxyInstance_t* app) {
  return app->qxc_server_arr && app->server_arr_size > 0 ? &app->qxc_server_arr[0] : nullptr;
}

const SaasField kSaasFields[] = {
    {"host",
     [](QXProxyInstance_t* app, const char* value) {
       app->QXBCISetting.num_qxc_config++;
       setQXCHost(value);
       if (qxc_servers_t* e = primaryEntry(app)) {
         set_qxc_server_host(*e, app->QXBCISetting.qxcHost);
         e->saasServer = 0;
       }
     }},
    {"port",
     [](QXProxyInstance_t* app, const char* value) {
       setQXCPort(std::atoi(value));
       if (qxc_servers_t* e = primaryEntry(app)) e->qxc_port = static_cast<uint32_t>(app->QXBCISetting.qxcPort);
     }},
    {"authtoken", [](QXProxyInstance_t*, const char* value) { setAuthtoken(value); }},
    {"protoVer", [](QXProxyInstance_t*, const char* value) { setProtoVer(value); }},
};

void applySaasField(QXProxyInstance_t* app, char* field) {
  for (const SaasField& f : kSaasFields) {
    if (strncasecmp(field, f.word, std::strlen(f.word)) != 0) continue;
    if (const char* value = search_keyword(field, f.word)) f.apply(app, value);
    return;
  }
}

}  // namespace

int parseSAASClientMsg(char* buf) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buf || !buf[0]) {
    QX_CTRL_LOG(0, "Error", " Invalid argument passed ");
    return 1;
  }
  constexpr int kMaxFields = 1024;
  auto fields = std::make_unique<char*[]>(kMaxFields);
  int n = qxlb_get_tokens_with_multi_delimiter(buf, fields.get(), ";", kMaxFields);
  if (n < 1) {
    QX_CTRL_LOG(0, "Error", "Error is tokenising client message, num_token = %d", n);
    return 1;
  }
  for (int i = 0; i < n; ++i) applySaasField(app, fields[i]);
  if (const char* host = app->QXBCISetting.qxcHost) {
    std::snprintf(app->control.dstIp, sizeof app->control.dstIp, "%s", host);
    app->control.dstPort = app->QXBCISetting.qxcPort;
  }
  return 0;
}
