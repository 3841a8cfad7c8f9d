// The proxy's UDP gateway for thin agents: one socket, one thread that
// receives and dispatches every datagram, and the idle expiry of UDP
// instances. Answers go to the sender of the datagram; the cookie settings a
// keyword gives an instance go to that instance's thin agents.
#pragma once

#include <apr_network_io.h>

#include <atomic>
#include <string>
#include <string_view>

#include "proxyServer/QXRecordDecoder.h"

struct QXProxyInstance_t;

// Binds `address` (null: loopback) and `port` (0: any) and starts the
// receive and idle-expiry threads. False when the socket cannot be bound
// (the reason in `err`).
bool qxUdpGatewayStart(const char* address, int port, std::string* err);
// Starts the gateway thread of the proxy's settings when they name a UDP port;
// it retries the bind every 10 seconds while the port is unavailable.
void proxy_udp_handler_start();
// Ends the threads and closes the socket (embedding and tests).
void qxUdpGatewayStop();
// The bound port, or 0.
int qxUdpGatewayPort();

// Sends `text` as one datagram from the gateway's socket to `to`; false when it did not go out.
bool qxUdpSendTo(const apr_sockaddr_t& to, std::string_view text);

// Handles one received datagram of `readbytes` bytes from `saddr`.
void decode_udp_Message(const char* buf, int readbytes, const apr_sockaddr_t* saddr);

// Seconds without a replayed record after which an instance is closed (900
// when the setting is below 1), and the wait between two expiry scans (a seam for tests).
long long qxUdpTimeoutSeconds();
extern std::atomic<int> qxUdpExpiryPeriodMs;
// The gateway binds any free port instead of the setting's (a seam for tests).
extern std::atomic<bool> qxUdpBindAnyPort;
// The replay of type-0 frames (the transaction replay; a seam for tests).
extern QXFrameReplay qxUdpFrameReplay;
// Datagrams received, and receives that failed.
extern std::atomic<long long> qxUdpDatagramsReceived;
extern std::atomic<long long> qxUdpReceiveFailures;

// The texts sent to thin agents.
std::string make_json_for_qxcookie(const char* cookieName, const char* domainName, int headerInResponse, int mpos);
// "QXcookieValue:" and the ten fields of the transaction of `key` of UDP slot
// `appindex`; empty when sessions are off or there is no such transaction.
std::string qxUdpCookieValueText(int appindex, const std::string& key);
