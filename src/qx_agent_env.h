// The agent's settings from the process environment (TRV_APP_AGENT_*).
#pragma once

#include <atomic>

int read_env_var();

// Proxy-client mode is taken from the configuration (on). Off, a configured mode is refused once
// and the agent reports to the collector itself.
extern std::atomic<bool> qxProxyClientModeAvailable;
