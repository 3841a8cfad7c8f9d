// The proxy's UDP instances: one per function name and server name of thin
// agents, each a full agent context with its own collector conversation, in
// a table apart from the registered applications'. Per slot: the addresses
// of its thin agents and the time of its last replayed record.
//
// One lock covers the table, the address tables, the activity times and the
// instance count; it is never held while records replay or a conversation starts.
#pragma once

#include <apr_network_io.h>

#include <atomic>
#include <string>
#include <vector>

#include "proxyServer/QXUdpDatagram.h"

struct QXProxyInstance_t;

constexpr int QX_UDP_INSTANCE_SLOTS = 512;
// Distinct sender addresses kept per instance.
constexpr int QX_UDP_CLIENTS_PER_INSTANCE = 256;

// Parses the header of a datagram and returns the slot of its instance, made
// when new; -1 when the header is invalid or names no instance.
int process_ws_header(const char* buf, int readbytes, wrapheader_t* wrapheader);
// The slot of the header's instance (created unless the datagram is an agent's
// response), or -1: no request id, function or tags, no server name, a
// function name too long, or no slot left.
int record_process_with_qxc_conn(wrapheader_t* wrapheader);
// Fills the zeroed registration record from the header's tags and agent kind; 0 without a server name.
int parsetagsforUDPconnection(wrapheader_t* wrapheader, struct kwLocalStruct_t* kwLocalStruct);
// Notes now as the last activity of `appindex`; a slot without an entry gets
// one only when `newconn` is set.
void updateUDPClientDetails(int appindex, int newconn);
// Adds the sender's whole address to the slot's table unless it is there or the table is full.
void addUDPClientSocket(int appindex, const apr_sockaddr_t* addr);

// Copies of the slot's addresses, in the order they were first seen.
std::vector<apr_sockaddr_t> qxUdpClientsOf(int appindex);
// Slots in use, in slot order.
std::vector<int> qxUdpSlotsInUse();
// The key names of a slot in use; false when the slot is free.
bool qxUdpSlotNames(int appindex, std::string* funcName, std::string* serverName);
// Instance record of slot `appindex` (null before the table exists) and the reverse.
QXProxyInstance_t* qxUdpInstanceRecord(int appindex);
int qxUdpIndexOfRecord(const QXProxyInstance_t* rec);
// Slots allocated (0 until the first instance, then 512) and instances live.
int qxUdpMaxSlots();
int qxUdpLiveInstances();

// Flags every instance whose last activity is more than `timeoutSeconds`
// before `nowSeconds` for its control thread to close; returns how many.
int qxUdpExpireIdle(long long nowSeconds, long long timeoutSeconds);
// Tears an instance down on its control thread: the ends of fault injections
// it delivered no longer reported, its data and auto-sensor threads stopped
// (at most qxUdpSenderStopWaitMs; open transactions go out as unfinished ones)
// and its collector sockets closed, transactions left reset, names and
// addresses freed, the slot free again.
// A slot whose threads have not ended by then is taken again only once they have.
void closeUDPThread(QXProxyInstance_t* rec);
// How long closeUDPThread waits for the instance's data and auto-sensor threads (a seam for tests).
extern std::atomic<int> qxUdpSenderStopWaitMs;
// Releases every address of a slot's table.
void freeUDPConnections(int appindex);

// Starts the collector conversation of slot `appindex`; replaceable for tests.
// True when it started one.
extern bool (*qxUdpStartConversation)(int appindex);
bool qxUdpMakeConnectionWithQxc(int appindex);
// Forgets every slot (tests).
void qxUdpRegistryReset();
