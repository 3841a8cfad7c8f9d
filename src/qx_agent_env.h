// The agent's settings from the process environment (TRV_APP_AGENT_*).
#pragma once

#include <atomic>

int read_env_var();

// Test seam: proxy-client mode is taken from the configuration (off for hosts until the agent
// proxy server is available: a configured mode is refused and the agent reports to the collector itself).
extern std::atomic<bool> qxProxyClientModeAvailable;
