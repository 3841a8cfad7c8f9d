#include "QXCServerConfig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "QXSys.h"

std::atomic<long long> qxDefaultRetryIntervalUs{60000000};

bool reserve_qxc_server_entry(QXProxyInstance_t* app, uint32_t idx) {
  if (!app) return false;
  if (app->qxc_server_arr && idx < app->server_arr_size) return true;
  uint32_t size = app->qxc_server_arr ? app->server_arr_size : 0;
  uint32_t grown = size;
  do grown += QXC_SERVER_ARR_STEP;
  while (idx >= grown);
  auto* arr = static_cast<qxc_servers_t*>(
      std::realloc(static_cast<void*>(app->qxc_server_arr), grown * sizeof(qxc_servers_t)));
  if (!arr) {
    QX_MEM_OUT_OF_MEMORY("qxc_server_arr", static_cast<long long>(grown * sizeof(qxc_servers_t)), -1);
    return false;
  }
  QX_MEM_REALLOCED("qxc_server_arr", arr, static_cast<long long>(grown * sizeof(qxc_servers_t)), -1);
  std::memset(static_cast<void*>(arr + size), 0, (grown - size) * sizeof(qxc_servers_t));
  app->qxc_server_arr = arr;
  app->server_arr_size = grown;
  return true;
}

void set_qxc_server_host(qxc_servers_t& entry, const char* host) {
  qxRetireText(entry.qxc_host.exchange(host ? strdup(host) : nullptr));
}

void clear_qxc_server_setting() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  for (uint32_t i = 0; app->qxc_server_arr && i < app->server_arr_size; ++i) {
    qxc_servers_t& e = app->qxc_server_arr[i];
    set_qxc_server_host(e, nullptr);
    e.state = 0;
    e.qxc_port = 0;
    e.saasServer = 0;
  }
  app->qx_dr_state = 0;
  app->QXBCISetting.num_qxc_config = 0;
}

void init_qxc_server_config() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  retryPolicy_t& p = app->retry_policy;
  p.num_retry = 3;
  p.count = 0;
  p.reply_unsuccessful_count = 10;
  p.heartbeat_reply_timeout_check = 6;
  p.time_interval = static_cast<apr_interval_time_t>(qxDefaultRetryIntervalUs.load());
}

namespace {

qxc_servers_t* entryAt(QXProxyInstance_t* app, uint32_t idx) {
  if (!app->qxc_server_arr || idx >= app->server_arr_size) return nullptr;
  return &app->qxc_server_arr[idx];
}

const char* hostText(const qxc_servers_t* e) {
  const char* h = e ? e->qxc_host.load() : nullptr;
  return h ? h : "";
}
int portOf(const qxc_servers_t* e) { return e ? static_cast<int>(e->qxc_port) : 0; }

void markState(qxc_servers_t* e, uint8_t state) {
  if (e) e->state = state;
}

bool hasHostAndPort(const qxc_servers_t* e) { return e && e->qxc_host && e->qxc_host[0] && e->qxc_port != 0; }

// The master/backup switch that a pending switch-over asks for.
qxc_servers_t* switchMasterAndBackup(QXProxyInstance_t* app) {
  app->is_switch_over = 0;
  qxc_servers_t* inUse = app->active_qxc.load();
  markState(inUse ? inUse : get_active_qxc(), 0);
  if (app->isMasterQxc == 0) {
    app->isMasterQxc = 1;
    return entryAt(app, 0);
  }
  qxc_servers_t* backup = entryAt(app, 1);
  if (!hasHostAndPort(backup)) {
    QX_CTRL_LOG(0, "Info", "[QX DR FEATURE]Active. Backup QXC Host/Port not provided in configurtion file.");
    QX_CTRL_LOG(0, "Info", "[QX DR FEATURE]Active. Switching again on Master QXC");
    return entryAt(app, 0);
  }
  app->isMasterQxc = 0;
  QX_CTRL_LOG(0, "Info", "[QX DR FEATURE]Active. Switched to Backup QXC");
  return backup;
}

// Reads "count%interval%misses%period" into the policy; parts that are missing keep their values.
void applyRetryPolicy(QXProxyInstance_t* app, char* value) {
  char* parts[10] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(value, parts, "%", 10);
  if (n < 1) {
    QX_CTRL_LOG(0, "Error", "[QX DR Feature]; Error in parsing QX DR retry policy");
    return;
  }
  retryPolicy_t& p = app->retry_policy;
  p.num_retry = static_cast<char>(std::atoi(parts[0]));
  // 64-bit product: an interval beyond 2,147 s must not wrap into a negative wait, and one no
  // microsecond count can hold is held at the largest that can.
  if (n > 1) {
    constexpr long long kLimit = std::numeric_limits<apr_interval_time_t>::max() / 1000000;
    p.time_interval = static_cast<apr_interval_time_t>(std::clamp(std::atoll(parts[1]), -kLimit, kLimit)) * 1000000;
  }
  if (n > 2) p.reply_unsuccessful_count = std::atoi(parts[2]);
  if (n > 3) p.heartbeat_reply_timeout_check = std::atoi(parts[3]) / 10;
  QX_CTRL_LOG(0, "Info",
              "[QX DR Feature]; Retry policy from QXC: [Retry Count | Retry Interval | HeartBeat Miss Count] = [ %d | "
              "%lld | %d]",
              p.num_retry, static_cast<long long>(p.time_interval), p.reply_unsuccessful_count);
}

bool keyBegins(const char* field, const char* key) { return std::strncmp(field, key, std::strlen(key)) == 0; }

}  // namespace

qxc_servers_t* get_active_qxc() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? entryAt(app, app->active_qxc_idx) : nullptr;
}

int lookup_for_next_qxc() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  uint32_t next = app->active_qxc_idx + 1;
  bool configured = static_cast<int64_t>(next) < app->QXBCISetting.num_qxc_config && next < app->server_arr_size;
  app->active_qxc_idx = configured ? next : 0;
  return 0;
}

void connection_retry_failed() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  if (!app->qx_dr_state) {
    app->active_qxc_idx = 0;
  } else {
    QX_CTRL_LOG(0, "Info", "[QX DR Feature]; Retry for connection attempt failed DR is enabled, looking for backup");
    markState(get_active_qxc(), 0);
    lookup_for_next_qxc();
    qxc_servers_t* next = get_active_qxc();
    QX_CTRL_LOG(0, "Info", "[QX DR Feature]; Got next QXC info: [host | port] = [%s | %d]", hostText(next),
                portOf(next));
  }
  markState(get_active_qxc(), 1);
}

int parse_policy_from_clientMsg(const char* text) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !text || !text[0]) {
    QX_CTRL_LOG(0, "Error", " Invalid argument passed ");
    return 1;
  }
  char copy[512];
  std::snprintf(copy, sizeof copy, "%s", text);
  char* fields[5] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(copy, fields, ";", 5);
  if (n < 1) {
    QX_CTRL_LOG(0, "Error", "Error is tokenising client message, num_token = %d", n);
    return 1;
  }
  bool state = false, policy = false, version = false;
  for (int i = 0; i < n; ++i) {
    char* eq = std::strchr(fields[i], '=');
    if (!eq) {
      QX_CTRL_LOG(0, "Info", " unknown keyword = %s ", fields[i]);
      state = policy = version = false;
      continue;
    }
    char* value = eq + 1;
    if (keyBegins(fields[i], "state")) {
      int s = std::atoi(value);
      markState(get_active_qxc(), static_cast<uint8_t>(s));
      if (s == 0) {
        QX_CTRL_LOG(0, "Info", " QXC state is zero, setting qx_dr_state is set false");
        app->is_switch_over = 1;
        return 1;
      }
      state = true;
    } else if (keyBegins(fields[i], "retryPolicy")) {
      applyRetryPolicy(app, value);
      policy = true;
    } else if (keyBegins(fields[i], "ProtoVersion")) {
      version = true;
    }
  }
  if (state && policy && version) {
    QX_CTRL_LOG(0, "Info", "[QX DR Feature]; DR feature is enable");
  } else {
    app->qx_dr_state = 0;
    QX_CTRL_LOG(0, "Info", "[QX DR Feature]; DR feature is disable");
  }
  return 0;
}

void make_control_conn_heartbeat_msg() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBCISetting_t& bci = app->QXBCISetting;
  int n = std::snprintf(bci.control_conn_heartbeat_msg, sizeof bci.control_conn_heartbeat_msg,
                        "qx_control_req:action=reconnect;heartBeat %d;\n", app->heartbeat_count);
  bci.control_conn_heartbeat_msg_len = n < 0 ? 0 : n;
}

qxc_servers_t* qxChooseCollectorForAttempt(bool preferFirst) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  qxc_servers_t* chosen;
  if (!app->server.isClusterMode || app->QXBCISetting.isEnableEnvVar) {
    if (!app->is_switch_over) {
      chosen = get_active_qxc();
      app->isMasterQxc = 1;
    } else {
      chosen = switchMasterAndBackup(app);
    }
  } else if (preferFirst) {
    chosen = entryAt(app, 0);
    app->isMasterQxc = 1;
  } else {
    chosen = entryAt(app, 1);
  }
  app->active_qxc = chosen;
  markState(chosen, 1);
  QX_CTRL_LOG(0, "Info", "Active Qexalon server (QXC) [host|port] = [%s|%d].", hostText(chosen), portOf(chosen));
  return chosen;
}
