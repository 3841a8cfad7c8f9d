// The record of one collector connection, held in the instance record.
#pragma once

#include <apr_network_io.h>
#include <apr_pools.h>

#include <atomic>

struct lws;
struct lws_context;

// A websocket connection and the context that serves it.
struct lws_handler_t {
  struct lws* wsi;
  struct lws_context* context;
};

// One collector connection. It is up while `skt` or `lws_handler.wsi` is set.
// Only the owner thread opens and closes it; other threads only look whether it is up.
struct socketInfo_t {
  char sourceIp[16];
  char dstIp[16];
  int srcPort;
  int dstPort;
  std::atomic<apr_socket_t*> skt;
  lws_handler_t lws_handler;
  apr_pool_t* skt_pool;  // holds the socket alone; destroyed when the socket is closed
};
