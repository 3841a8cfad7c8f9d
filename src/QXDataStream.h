// The data connection's byte stream. Over plain TCP a chunk sent whole is held until the
// collector's host has acknowledged its bytes: when the connection ends, what was not
// acknowledged (its kernel can tell: SIOCOUTQ) is sent again from the first record the
// collector may lack, on the next connection of the same run. A run's records never go out on
// a connection opened for a later run, whose ids mean something else: they are dropped and
// counted. Everything here runs on the data thread.
#pragma once

#include <apr_network_io.h>

#include <cstdint>

struct QXProxyInstance_t;
struct nioSettings_t;

// A data connection carries records from now on, those of run `dataConnRun`.
void qxDataStreamBegin(QXProxyInstance_t* app);
// The chunk's bytes are about to go out on the connection.
void qxDataStreamChunkBegins(QXProxyInstance_t* app, nioSettings_t* chunk);
// The chunk at the head of the read list was sent whole: over a plain socket it is held until its
// bytes are acknowledged; with no socket (websocket) it goes back to the write list at once.
void qxDataStreamChunkSent(QXProxyInstance_t* app, nioSettings_t* chunk, apr_socket_t* skt);
// Held chunks whose bytes the peer acknowledged go back to the write list.
void qxDataStreamRelease(QXProxyInstance_t* app, apr_socket_t* skt);
// The plain connection ends. Unless it was reset, the peer is given a while to acknowledge the rest
// (a peer that closed its side may still read); what it has not acknowledged then is withdrawn (the
// connection is reset, so that it cannot arrive later) and the pool resumes at the first record the
// collector may lack. Returns the records lost for good (at most one, whose start was released).
int qxDataStreamEnd(QXProxyInstance_t* app, apr_socket_t* skt);
// Drops the chunks at the head of the read list whose records belong to a run before `run`, and
// counts their records as dropped. Returns that count. Nothing of the connection may be held.
int qxDropRecordsOfRunsBefore(QXProxyInstance_t* app, uint32_t run);

// True when the pool holds records of a run that began after the connection's run and has ended.
bool qxEndedRunWaits(QXProxyInstance_t* app);
// The run the next connection serves: the pool's current run while a run goes on (what the pool holds
// of ended runs is then dropped: a start closed them), else the oldest ended run after the last
// connection's whose records wait.
uint32_t qxRunToServe(QXProxyInstance_t* app, bool runGoesOn);

// True once the collector has closed its side of the plain connection (it never writes on it).
bool qxDataPeerHasClosed(apr_socket_t* skt);
