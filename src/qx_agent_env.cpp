#include "qx_agent_env.h"

#include <apr_general.h>
#include <apr_time.h>
#include <apr_network_io.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXInstance.h"
#include "qx_agent_readers.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "qx_agent_protocols.h"
#include "qx_agent_settings.h"
#include "qx_agent_tags.h"
#include "QXSys.h"
#include "QXCServerConfig.h"
#include "QXBCISettings.h"

std::atomic<bool> qxProxyClientModeAvailable{true};

// ---- Environment ----

static void readIdentityFromEnv(QXProxyInstance_t* app) {
  QXBCISetting_t& bci = app->QXBCISetting;
  const char* v = envValue("TRV_INSTANCE_AS_TIER");
  if (v && v[0] == '1') {
    setTierName(bci.appName, nullptr, -1);
    bci.TRV_INSTANCE_AS_TIER = 1;
  }
  if ((v = envValue("TRV_APP_AGENT_TIER")) && !bci.TRV_INSTANCE_AS_TIER) setTierName(v, nullptr, -1);
  if (!bci.tierName) setTierName("Default", nullptr, -1);
  if ((v = envValue("QX_LOG_RETENTION_DAYS"))) setPastLogTime(v);
  if ((v = envValue("TRV_APP_AGENT_SERVER"))) setAppServerName(v, nullptr, -1);
  else defaultServerNameToHostName(app);
  if ((v = envValue("TRV_APP_AGENT_INSTANCE"))) setAppName(v, nullptr, -1);
}

// The configured proxy mode: 0, the agent talks to the collector; 1, it works through a local proxy
// server. Any other mode, and proxy-client mode where it is switched off, is refused: the agent says
// so once and traces and reports to the collector itself.
void applyProxyMode(QXProxyInstance_t* app, const char* value) {
  int mode = std::atoi(value);
  const bool known = mode == 0 || mode == 1;
  app->qxProxyMode = known ? mode : 0;
  const bool refused = !known || (mode != 0 && !QXProxy.proxyServerFlag && !qxProxyClientModeAvailable.load());
  if (refused && !app->proxyModeRefusalLogged) {
    if (known)
      QX_LOG("CONTROL_THREAD", "Error",
             "Proxy-client mode (proxyMode %d) is not available yet: the agent traces and sends its data to the "
             "collector itself",
             mode);
    else
      QX_LOG("CONTROL_THREAD", "Error",
             "proxyMode %d is not known (0 or 1): the agent traces and sends its data to the collector itself", mode);
    app->proxyModeRefusalLogged = 1;
  }
  app->QXSys.proxyMode = refused ? 0 : mode;
}

void applyProxyProtocol(QXProxyInstance_t* app, const char* value) {
  const int code = qxProtocolCode(value);
  if (code == QX_PROTOCOL_NONE) {
    QX_LOG("CONTROL_THREAD", "Error", "Unknown transport '%s' to the proxy (TCP, WS or WSS): plain TCP is used",
           value ? value : "");
  }
  app->QXSys.proxyProtocol = code;
}

static void readProxyClientFromEnv(QXProxyInstance_t* app) {
  QXSys_t& sys = app->QXSys;
  const char* v;
  if ((v = envValue("TRV_APP_AGENT_PROXYMODE"))) applyProxyMode(app, v);
  if (envValue("TRV_APP_AGENT_PROXYCONTYPE")) sys.proxyConType = 0;  // only connection type 0 exists
  if ((v = envValue("TRV_APP_AGENT_PROXYIP"))) qxSetText(&sys.proxyIP, v);
  if ((v = envValue("TRV_APP_AGENT_PROXYPORT"))) sys.proxyPort = std::atoi(v);
  if ((v = envValue("TRV_APP_AGENT_PROXYPROTOCOL"))) applyProxyProtocol(app, v);
}

int read_env_var() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  QXBCISetting_t& bci = app->QXBCISetting;
  readIdentityFromEnv(app);
  if (!reserve_qxc_server_entry(app, 0)) QX_LOG("CONTROL_THREAD", "Error", "Could not create the collector list");
  const char* v = envValue("TRV_APP_AGENT_STACK_SIZE");
  if (v && isValidStackSize(std::atoi(v))) setStackSize(std::atoi(v));

  if (!(v = envValue("TRV_APP_AGENT_QXCHOST"))) return 1;
  bci.num_qxc_config++;
  setQXCHost(v);
  if (!bci.qxcHost || !app->qxc_server_arr) return 1;
  set_qxc_server_host(app->qxc_server_arr[0], bci.qxcHost);
  app->qxc_server_arr[0].state = 1;
  v = envValue("TRV_APP_AGENT_QXCPORT");
  setQXCPort(v ? std::atoi(v) : 443);
  app->qxc_server_arr[0].qxc_port = static_cast<uint32_t>(bci.qxcPort);
  bci.isEnableEnvVar = 1;

  readProxyClientFromEnv(app);
  bool protocolListGiven = false;
  if (!qxWorksThroughProxy(app)) {
    if ((v = envValue("TRV_APP_AGENT_QXC_COMM_PROTOCOL"))) {
      protocolListGiven = true;
      applyProtocolList(app, v);
    }
  }
  if ((v = envValue("TRV_APP_AGENT_TAGS")) && fillTagList(app, &bci.taglist, v))
    storeTagJson(&bci.json_tag, bci.taglist, 1);
  if ((v = envValue("TRV_APP_AGENT_ATTRIBUTES")) && fillTagList(app, &bci.attributelist, v))
    storeTagJson(&bci.tierAttr, bci.attributelist, 0);
  if ((v = envValue("TRV_APP_AGENT_TIERATTRIBUTES"))) setTierAttr(v, nullptr, -1);
  if ((v = envValue("TRV_APP_AGENT_APPNAME"))) setAgentAppName(v);
  setEndPointPrefix((v = envValue("TRV_APP_AGENT_ENDPOINTPREFIX")) ? v : "collector");
  if ((v = envValue("TRV_APP_AGENT_QXSAASURL"))) {
    setSaasHostPort(v);
    app->qxc_server_arr[0].qxc_port = static_cast<uint32_t>(bci.saasPort);
  }
  if ((v = envValue("TRV_APP_AGENT_QXPROJECTKEY"))) {
    setProjKey(v);
    bci.saasMode = 1;
  }

  if (protocolListGiven)
    activateListedProtocol(app);
  else
    updateANYAgentSupportedProtocolData(QX_PROTOCOL_WSS);
  FREE_PROPFILELIST(app->propfilelist);
  return 0;
}
