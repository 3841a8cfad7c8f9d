#include "agent_thread.h"

#include <apr_file_info.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "QXControlBuffer.h"
#include "QXInstance.h"
#include "qx_agent_settings.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "QXSys.h"
#include "QXSQLProcessor.h"

void QXAgentSettingInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->QXAgentSetting.proxyPort = 0;
  app->QXAgentSetting.enableProxyServer = 0;
  // The database backend's name, which the DBIPName keyword changes, and its copy.
  qxSetText(&app->QXSQLProcessor.DBIPName, QX_DEFAULT_DB_BACKEND_NAME);
  qxSetText(&app->sqlDefaultDBName, QX_DEFAULT_DB_BACKEND_NAME);
}

// The environment is read directly: an agent process has no proxy pool.
extern "C" QX_EXPORT void checkEnableProxyAgent(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  if (const char* v = std::getenv("QX_ENABLE_PROXY_SERVER")) app->QXAgentSetting.enableProxyServer = std::atoi(v);
  QX_CTRL_LOG(0, "Info", " Value of QX_ENABLE_PROXY_SERVER = %d", app->QXAgentSetting.enableProxyServer);
}

extern "C" QX_EXPORT int read_proxy_conf_file(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/config/proxysetting.conf", app->QXSys.qxHomePath ? app->QXSys.qxHomePath : "");
  QX_CTRL_LOG(0, "Info", "Proxy setting file path '%s'.", path);
  apr_finfo_t info{};
  if (qx_stat(path, &info, app->control_pool) != 0) {
    QX_LOG("CONTROL_THREAD", "Error", "%s is not present, so returning", path);
    return 1;
  }
  FILE* fp = std::fopen(path, "r");
  if (!fp) {
    QX_LOG("CONTROL_THREAD", "Error", "Could not open file '%s' in read mode.", path);
    return -1;
  }
  bool found = false;
  char line[1024];
  while (qxReadSettingsLine(fp, line, sizeof line)) {
    if (const char* v = strncasecmp(line, "proxyPort", 9) == 0 ? search_keyword(line, "proxyPort") : nullptr) {
      app->QXAgentSetting.proxyPort = std::atoi(v);
      QX_CTRL_LOG(0, "Info", "Proxy Port = %d", app->QXAgentSetting.proxyPort);
      found = true;
    }
  }
  std::fclose(fp);
  if (found) return 0;
  QX_LOG("CONTROL_THREAD", "Error", "Error in content of file %s. proxyPort = %d, Please check...", path,
         app->QXAgentSetting.proxyPort);
  return 1;
}

extern "C" QX_EXPORT void agentSockBufInit(controlSocketBuffer_t* b) {
  if (!b) return;
  b->readOffset = b->writeOffset = b->readBytes = 0;
  b->read_len = QX_CTRL_BUF_LEN;
  b->read_socket_buf = static_cast<char*>(std::calloc(1, QX_CTRL_BUF_LEN + 1));
  if (!b->read_socket_buf) {
    QX_MEM_OUT_OF_MEMORY("agent connection buffer", QX_CTRL_BUF_LEN + 1, -1);
    QX_LOG("CONTROL_THREAD", "Error", "The agent connection buffer cannot be allocated");
    return;
  }
  QX_MEM_MALLOCED("agent connection buffer", b->read_socket_buf, QX_CTRL_BUF_LEN + 1, -1);
}

extern "C" QX_EXPORT void processAgentConnectionMessage(controlSocketBuffer_t* b) {
  if (!b || !b->read_socket_buf) return;
  QX_CTRL_LOG(1, "Info", "in processAgentConnectionMessage, readBytes = %d", b->readBytes);
  if (b->readOffset < 0 || b->readBytes <= 0 || b->read_len > QX_CTRL_BUF_LEN ||
      static_cast<size_t>(b->readOffset) + static_cast<size_t>(b->readBytes) > b->read_len)
    return;
  char* buf = b->read_socket_buf;
  while (b->readBytes > 0) {
    char* start = buf + b->readOffset;
    auto* nl = static_cast<char*>(std::memchr(start, '\n', static_cast<size_t>(b->readBytes)));
    if (!nl) break;
    *nl = 0;
    QX_CTRL_LOG(2, "Info", "read buff = %s", start);
    int len = static_cast<int>(nl - start) + 1;
    b->readOffset += len;
    b->readBytes -= len;
  }
  if (b->readBytes < 1) {
    buf[0] = 0;
    b->readOffset = b->writeOffset = b->readBytes = 0;
    return;
  }
  // The unterminated tail moves to the front: the next receive appends to it.
  if (b->readOffset != 0) {
    std::memmove(buf, buf + b->readOffset, static_cast<size_t>(b->readBytes));
    b->readOffset = 0;
    b->writeOffset = b->readBytes;
    buf[b->writeOffset] = 0;
  }
}
