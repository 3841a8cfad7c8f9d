// A collector entry of an instance's list and the retry policy that paces reconnection, as the
// instance record holds them.
#pragma once

#include <apr_time.h>

#include <atomic>
#include <cstdint>

struct qxc_servers_t {
  uint8_t state;  // 1 in use / up, 0 down
  // Read by the data, auto-sensor and discovery threads while the control thread
  // re-routes; a replaced host is retired, not freed, as readers hold no lock.
  std::atomic<uint32_t> qxc_port;
  std::atomic<char*> qxc_host;  // owned copy
  int32_t saasServer;  // 1: the entry is the SaaS endpoint
};

struct retryPolicy_t {
  char num_retry;                      // failed connects after which the extra waits stop and fail-over begins
  int count;                           // failed connects so far
  int reply_unsuccessful_count;        // unanswered agent heart-beats before a switch-over
  int heartbeat_reply_timeout_check;   // idle poll ticks between agent heart-beats
  apr_interval_time_t time_interval;   // wait between attempts, microseconds
};
