// The proxy's relay of fault-injection requests to thin agents: a request from
// the collector goes to the targeted UDP instance's agents, stays pending for
// its duration (sent again to agents that start or beat), and its end is
// reported on the conversation that delivered it. Agents' responses are logged.
#pragma once

#include <apr_network_io.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

struct QXMessage_t;
struct QXProxyInstance_t;

// Takes a fault-injection request with its enable value, on the control thread of the
// instance that received it. 1: the request is the relay's (kept, answered or released).
// 0: a stop for which nothing is pending; the record's stop is set and the caller replies
// and releases it.
int handleMirexMsgforUDPClient(QXMessage_t* QXMessage, int enable);

// The pending table and its expiry thread live while the UDP gateway runs.
void qxMirexRelayStart();
void qxMirexRelayStop();

// Datagram type 1: an agent's response, logged.
void process_mirex_response_from_agent(const char* text, int appIndex);
// Datagram types 2 and 3: the pending requests that target slot `appindex` go to the
// sender `to`; how many were sent.
int send_mirex_to_new_connected_agent(int appindex, const apr_sockaddr_t& to);

// Reports an expiry pass has made due for the calling thread's instance go out on its
// control connection. Control thread.
void qxSendDueMirexReports();

// The conversation `rec` closes: the ends of the requests it delivered are reported nowhere, and
// reports waiting for it are dropped; a later conversation in the same slot never sends them.
void qxMirexForgetConversation(const QXProxyInstance_t* rec);

// One expiry pass at `nowSeconds`: requests older than their duration plus 2 seconds end.
int qxMirexExpire(long long nowSeconds);
// Requests pending, and the reports due for `rec` taken out (tests).
size_t qxMirexPendingCount();
std::vector<std::unique_ptr<QXMessage_t>> qxMirexTakeDueReports(const QXProxyInstance_t* rec);
// The wait between two expiry passes (a seam for tests).
extern std::atomic<int> qxMirexExpiryPeriodMs;
