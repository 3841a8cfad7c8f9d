// Registration of agent connections: control connections create or join an
// instance; data, auto-sensor and discovery connections join their process.
#pragma once

#include <atomic>

#include "proxyServer/QXProxyConnection.h"

struct QXProxyInstance_t;

// Registers `conn` of kind `kind` from the text after its registration
// keyword (split in place). True when accepted: the connection then carries
// its instance and process index. False: refused, to be closed by the caller.
bool parseProxyMsgReq(const ProxyConnPtr& conn, char* buffer, ProxyConnKind kind);

// The instance record of slot `appIndex`, or null.
QXProxyInstance_t* qxProxyInstanceRecord(int appIndex);
// Slot of an instance record, or -1.
int qxProxyIndexOfRecord(const QXProxyInstance_t* rec);
// Starts the collector conversation of a new instance; replaceable for tests.
extern bool (*qxProxyStartConversation)(int appIndex);
bool make_connection_with_qxc(int appIndex);
struct QXProxyApp_t;
// Prepares `rec` as the agent context of `app`'s names and starts its control
// thread; false when it has a conversation already.
bool qxProxyStartConversationOf(QXProxyInstance_t* rec, const QXProxyApp_t& app);
// True while the instance's collector control connection is up.
bool qxProxyCollectorControlUp(int appIndex);

// An instance whose processes have held no connection for this long (milliseconds) is released:
// its collector conversation ends and its slot is free for another instance.
extern std::atomic<long long> qxProxyReleaseAfterMs;
// Releases the instances idle past the bound; on the poll thread.
void qxProxyReleaseIdleInstances();
// On a released instance's control thread, once its conversation is over: closes its collector
// connections, waits (bounded) for its data and auto-sensor threads, and frees the slot.
void qxProxyConversationEnded(QXProxyInstance_t* rec);
