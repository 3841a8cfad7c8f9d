// Entry of the proxy service.
#pragma once

void qxProxyInitWrapper();
