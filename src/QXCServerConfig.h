// The collector list of an instance: entry 0 the primary collector (or the
// SaaS endpoint), entries 1 and on the backups, in settings-file order.
#pragma once

#include <cstdint>

struct QXProxyInstance_t;

struct qxc_servers_t {
  uint8_t state;  // 1 in use / up, 0 down
  uint32_t qxc_port;
  char* qxc_host;  // owned copy
  int32_t saasServer;  // 1: the entry is the SaaS endpoint
};

constexpr uint32_t QXC_SERVER_ARR_STEP = 5;

// Makes sure entry `idx` of the instance's list exists: the list is created
// with 5 zeroed entries and grows by 5 at a time, keeping every entry.
// False when memory is short (the list is then left as it was).
bool reserve_qxc_server_entry(QXProxyInstance_t* app, uint32_t idx);

// Replaces the host of `entry` by a copy of `host` (none clears it).
void set_qxc_server_host(qxc_servers_t& entry, const char* host);

// Zeroes every entry of the current instance's list, releasing their hosts,
// and clears qx_dr_state and num_qxc_config.
void clear_qxc_server_setting();
