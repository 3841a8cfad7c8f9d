#include "QXReRoute.h"

#include <apr_time.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "QXBCISettings.h"
#include "QXCServerConfig.h"
#include "QXInstance.h"
#include "QXPrivateFile.h"
#include "QXSys.h"
#include "Server.h"
#include "qx_agent_protocols.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr int kMaxReRouteFields = 10;
constexpr const char* kSettingsFile = "qxsettings.conf";
// A settings file larger than this is not one the agent wrote: it is left alone.
constexpr off_t kMaxSettingsFile = 1 << 20;
// Longest wait of the control thread for the ended run's data thread.
constexpr int kRunEndWaitMs = 5000;
// The names end up in result-file names and settings-file lines.
constexpr size_t kMaxNameLength = 255;

// What a re-route line asks for; every field optional.
struct ReRoute {
  const char* host = nullptr;
  int port = 0;  // 0: not given
  const char* tier = nullptr;
  const char* server = nullptr;
  const char* instance = nullptr;
  const char* clusterMode = nullptr;
  bool valid = true;
};

// A value the collector left out: missing, or ALL in any case.
bool givenValue(const char* value) { return value && *value && strcasecmp(value, "ALL") != 0; }

bool readPort(const char* value, int* port) {
  std::string_view v(value);
  int p = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
  if (ec != std::errc() || end != v.data() + v.size() || p < 1 || p > 65535) return false;
  *port = p;
  return true;
}

// A new tier, server or instance name is one plain file-name component: no path, no line break.
bool plainName(std::string_view key, const char* value) {
  if (std::strlen(value) <= kMaxNameLength && qxIsPlainFileName(value)) return true;
  QX_CTRL_LOG(0, "Error", "Re-route refused: %.*s name '%.300s' is not a plain name of letters, digits, '.', '_' and '-'",
              static_cast<int>(key.size()), key.data(), value);
  return false;
}

void takeField(ReRoute& r, char* field) {
  char* eq = std::strchr(field, '=');
  if (!eq) return;
  *eq = '\0';
  std::string_view key(field);
  const char* value = eq + 1;
  if (key == "clusterMode") {
    if (*value) r.clusterMode = value;
    return;
  }
  if (!givenValue(value)) return;
  if (key == "qxcHost") {
    r.host = value;
    if (checkQXCHost(value) != 0) {
      QX_CTRL_LOG(0, "Error", "Re-route refused: collector host '%s' is not an IPv4 address", value);
      r.valid = false;
    }
  } else if (key == "qxcPort") {
    if (!readPort(value, &r.port)) {
      QX_CTRL_LOG(0, "Error", "Re-route refused: collector port '%s' is not within 1-65535", value);
      r.valid = false;
    }
  } else if (const char** name = key == "tier" ? &r.tier : key == "server" ? &r.server
                                  : key == "instance" ? &r.instance : nullptr) {
    *name = value;
    if (!plainName(key, value)) r.valid = false;
  }
}

ReRoute parseReRouteMessage(char* clientMsg) {
  ReRoute r;
  char* fields[kMaxReRouteFields] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(clientMsg, fields, ";", kMaxReRouteFields);
  if (n < 2) {
    QX_CTRL_LOG(0, "Error", "Message not sent properly fron QXC. numFields = %d", n);
    return r;
  }
  for (int i = 1; i < n; ++i) takeField(r, fields[i]);
  return r;
}

void applyReRoute(QXProxyInstance_t* app, const ReRoute& r) {
  if (r.host) setQXCHost(r.host);
  if (r.port) setQXCPort(r.port);
  if (r.tier) setTierName(r.tier, nullptr, -1);
  if (r.server) setAppServerName(r.server, nullptr, -1);
  if (r.instance) setAppName(r.instance, nullptr, -1);
  if (r.clusterMode) app->server.isClusterMode = std::atoi(r.clusterMode);
}

void pointEntryAtCollector(QXProxyInstance_t* app, qxc_servers_t* entry) {
  if (!entry || !app->QXBCISetting.qxcHost) return;
  set_qxc_server_host(*entry, app->QXBCISetting.qxcHost);
  entry->qxc_port = static_cast<uint32_t>(app->QXBCISetting.qxcPort);
}

// In cluster mode the backup entry takes the new collector; otherwise the entry the control thread
// connects to next does, and the settings file keeps it for the next start.
void keepNewCollector(QXProxyInstance_t* app) {
  if (app->server.isClusterMode) {
    if (app->qxc_server_arr && app->server_arr_size > 1) pointEntryAtCollector(app, &app->qxc_server_arr[1]);
    return;
  }
  pointEntryAtCollector(app, get_active_qxc());
  if (!qxControlConnectionVerified()) {
    QX_CTRL_LOG(0, "Error", "Settings file not rewritten: the re-route did not come over a verified secure websocket");
    return;
  }
  updateQXSettingFile();
}

bool startsWithNoCase(std::string_view line, std::string_view key) {
  return line.size() >= key.size() && strncasecmp(line.data(), key.data(), key.size()) == 0;
}

std::string replacedLine(std::string_view line, const QXBCISetting_t& bci) {
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  if (startsWithNoCase(line, "tier")) return "tier=" + text(bci.tierName) + "\n";
  if (startsWithNoCase(line, "server")) return "server=" + text(bci.appServerName) + "\n";
  if (startsWithNoCase(line, "qxcHost") && bci.qxcHost) return "qxcHost=" + text(bci.qxcHost) + "\n";
  if (startsWithNoCase(line, "qxcPort")) return "qxcPort=" + std::to_string(bci.qxcPort) + "\n";
  return std::string(line);
}

// The whole file, read without following a link; false when it is not a regular file one can read.
bool readSettings(const QXDirHandle& dir, std::string* content, mode_t* mode) {
  int fd = ::openat(dir.fd(), kSettingsFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSettingsFile;
  char buf[4096];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *mode = st.st_mode & 07777;
  return ok;
}

// The data thread sends what the ended run left, record 10 last, before the connection goes.
void awaitRunEnd(QXProxyInstance_t* app) {
  const apr_time_t until = apr_time_now() + apr_time_from_msec(kRunEndWaitMs);
  while (app->QXBCISetting.data_thread_running.load() == 1 && apr_time_now() < until) apr_sleep(apr_time_from_msec(5));
}

}  // namespace

bool qxControlConnectionVerified() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app && app->lws_active == 1 && app->ActiveAgentProtocolIndex == QX_PROTOCOL_WSS;
}

bool updateQXSettingFile() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return false;
  std::string path = std::string(getQXHome() ? getQXHome() : "") + "/config/" + kSettingsFile;
  QXDirHandle home = qxOpenDir(getQXHome());
  QXDirHandle config = qxOpenPrivateSubdir(home, "config", false);
  std::string old;
  mode_t mode = 0640;
  if (!config.valid() || !readSettings(config, &old, &mode)) {
    QX_CTRL_LOG(0, "Error", "Error in opening file '%s'. Hence can't update qxsetting file.", path.c_str());
    return false;
  }
  std::string next;
  for (size_t at = 0; at < old.size();) {
    size_t end = old.find('\n', at);
    end = end == std::string::npos ? old.size() : end + 1;
    next += replacedLine(std::string_view(old).substr(at, end - at), app->QXBCISetting);
    at = end;
  }
  if (!qxWriteFileReplacing(config, kSettingsFile, next.data(), next.size(), mode)) {
    QX_CTRL_LOG(0, "Error", "Error in writing file '%s'. Hence can't update qxsetting file.", path.c_str());
    return false;
  }
  return true;
}

void handleReRouteCommand(char* clientMsg) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !clientMsg) return;
  QX_CTRL_LOG(0, "Info", "Re-route command received '%s'", clientMsg);
  ReRoute r = parseReRouteMessage(clientMsg);
  if (!r.valid) return;
  Server_t& s = app->server;
  s.requestType = 2;
  const char* oldHost = app->QXBCISetting.qxcHost;
  std::snprintf(s.connDestination, sizeof s.connDestination, "%s:%d", oldHost ? oldHost : "",
                app->QXBCISetting.qxcPort);
  {
    std::lock_guard<std::mutex> hold(qxConnectionIdentityLock());
    applyReRoute(app, r);
  }
  keepNewCollector(app);
  s.connDuration = my_gettimeofday() - s.lastConnectionTime.load();
  if (s.InstrumentationBusy.load()) {
    handleStoppingCaseAtStopInstrumentCase();
    awaitRunEnd(app);
  }
  s.numberOfTestRunsTillNow = 0;
  closeCurrentControlConnection();
  setAllFlagAndCountVars();
  QX_CTRL_LOG(0, "Info", "Rerouting operation completed.");
}
