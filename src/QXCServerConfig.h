// The collector list of an instance: entry 0 the primary collector (or the
// SaaS endpoint), entries 1 and on the backups, in settings-file order. Also
// the retry policy that paces reconnection and the rules by which the control
// thread moves from one collector to another (fail-over, master/backup
// switch-over, cluster mode).
#pragma once

#include <apr_time.h>

#include <atomic>
#include <cstdint>

#include "QXCServerRecord.h"

struct QXProxyInstance_t;

constexpr uint32_t QXC_SERVER_ARR_STEP = 5;

// Test seam: the retry interval the policy starts with (60 s for hosts), in microseconds.
extern std::atomic<long long> qxDefaultRetryIntervalUs;

// Makes sure entry `idx` of the instance's list exists: the list is created
// with 5 zeroed entries and grows by 5 at a time, keeping every entry.
// False when memory is short (the list is then left as it was).
bool reserve_qxc_server_entry(QXProxyInstance_t* app, uint32_t idx);

// Replaces the host of `entry` by a copy of `host` (none clears it).
void set_qxc_server_host(qxc_servers_t& entry, const char* host);

// Zeroes every entry of the current instance's list, releasing their hosts,
// and clears qx_dr_state and num_qxc_config.
void clear_qxc_server_setting();

// The retry policy's defaults: 3 retries, 10 unanswered heart-beats, a
// heart-beat every 6 idle ticks, the default interval.
void init_qxc_server_config();

// The entry the rotation has reached (may be null before the list exists).
qxc_servers_t* get_active_qxc();
// Moves the rotation to the next configured entry, wrapping to 0; 0.
int lookup_for_next_qxc();
// After a failed cycle of attempts: with fail-over on, marks the entry down and moves on.
void connection_retry_failed();
// Applies the state and retry policy of a registration reply. 0 applied;
// 1 for no text, an unsplittable text, or a switch-over request (state 0).
int parse_policy_from_clientMsg(const char* text);
// Formats the agent heart-beat line with the current heartbeat_count.
void make_control_conn_heartbeat_msg();

// The entry for the next connect attempt by the switch-over, master/backup
// and cluster-mode rules; marked in use and made active_qxc. `preferFirst`
// is the control thread's prefer-first flag. Null when the list is empty.
qxc_servers_t* qxChooseCollectorForAttempt(bool preferFirst);
