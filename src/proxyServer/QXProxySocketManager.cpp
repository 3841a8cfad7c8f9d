#include "proxyServer/QXProxySocketManager.h"

#include "qxlb_mt_log.h"

// The proxy service is not built yet: report that it cannot be set up.
void qxProxyInitWrapper() { QX_LOG("CONTROL_THREAD", "Error", "Proxy service is not available in this build"); }
