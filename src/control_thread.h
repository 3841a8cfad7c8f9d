// The control thread of an instance: its collector conversation. It picks the
// collector and the transport, connects, sends the handshake line, applies
// the reply, then reads newline-terminated lines from the collector and hands
// them to the command dispatcher, keeping the conversation alive with
// heart-beats, and reconnects by the retry policy when the connection ends.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstddef>
#include <string_view>

#include "QXControlBuffer.h"
#include "QXSocketManager.h"

// Test seams (hosts keep the defaults) of the control connection: qxCtrlPollMs, qxReplyWaitMs and
// qxHeartBeatThresholdMs, with its record (QXSocketManager.h).

void* APR_THREAD_FUNC control_thread_entry_fun(apr_thread_t* thread, void* data);

// ---- The proxy's share of a control thread ----
// What a control thread of the proxy process leaves to the proxy: the proxy fills the table when
// it starts. Empty outside a proxy, where each duty does nothing.
struct QXProxyInstance_t;
struct QXMessage_t;
struct QXProxyDuties {
  void (*relayRegistrationReply)(QXProxyInstance_t* rec, std::string_view reply);
  void (*relayCommand)(QXProxyInstance_t* rec, std::string_view line);
  void (*relayToFirstProcess)(QXProxyInstance_t* rec, std::string_view line);
  void (*relayStart)(QXProxyInstance_t* rec, std::string_view line);
  void (*relayStop)(QXProxyInstance_t* rec, std::string_view line);
  void (*collectorClosed)(QXProxyInstance_t* rec);
  // The instance's control thread ends: the proxy gives the instance's slot back when it is done with it.
  void (*controlThreadEnded)(QXProxyInstance_t* rec);
  // Hands a fault-injection request to the thin agents: 0 when the caller keeps the message and
  // answers it, else the message is the proxy's.
  int (*faultInjectionForThinAgents)(QXMessage_t* message, int enable);
};
// The table lives as long as the process.
void qxSetProxyDuties(const QXProxyDuties* duties);
// The table, or null outside a proxy.
const QXProxyDuties* qxProxyDuties();
// The relay duties (what they pass on is in proxyServer/QXProxyRelay.h), run by the control
// channel: the collector's registration reply, a command line to every agent process or to the
// first one, a start and a stop, and the closed collector control connection.
void qxProxyRelayRegistrationReply(QXProxyInstance_t* rec, std::string_view reply);
void qxProxyRelayCommand(QXProxyInstance_t* rec, std::string_view line);
void qxProxyRelayToFirstProcess(QXProxyInstance_t* rec, std::string_view line);
void qxProxyRelayStart(QXProxyInstance_t* rec, std::string_view line);
void qxProxyRelayStop(QXProxyInstance_t* rec, std::string_view line);
void qxProxyCollectorClosed(QXProxyInstance_t* rec);
// Registers what the senders hand to the control channel (received lines, heart-beats, the
// control connection's writers); start-up calls it once before the first control thread.
void qxControlChannelRegisterHooks();

// ---- Handshake ----
// Builds and sends the handshake line: 0 sent, 1 failed.
char send_control_con_req_msg_to_qxc();
// Reads the registration reply and applies it: 0 go on, 1 not accepted, 2 the transport must change.
char rec_control_con_rep_msg_from_qxc_wrapper(controlSocketBuffer_t* buf);
char rec_control_con_rep_msg_from_qxc(controlSocketBuffer_t* buf);
char handle_qxc_con_res_msg(controlSocketBuffer_t* buf);

// ---- Receive buffer and line splitter ----
void controlSockBufInit();
void controlSockBufReset();
void resetctrlBufInfoBuffer(controlSocketBuffer_t* buf);
// Hands every complete line to the dispatcher and keeps an unfinished tail.
void processControlConnectionMessage(controlSocketBuffer_t* buf);

// ---- Receive loop and heart-beat ----
// One receive on the control socket and its lines: 0 go on, 1 abandon the connection.
int read_msg_from_qxc(controlSocketBuffer_t* buf);
// 1 when the connection was abandoned (or the thread is to end); else 0.
int handle_msg_from_qxc(controlSocketBuffer_t* buf);
int handle_msg_from_qxc_wrapper(controlSocketBuffer_t* buf);
void send_control_conn_heartbeat_to_qxc();
// 1 when the collector has been silent for the heart-beat threshold (the connection is then marked for closing).
int checkQXCAlive();
int handleAgentLogs();
void control_connection_cleanup();
void checkAllConnectionsReadyToClose();

// Applies the "dataConnState" and "AutosensorConnState" fields of a collector heart-beat line.
void qxApplyCollectorConnStates(char* const* fields, int count);

// ---- Transport negotiation ----
// 1 when the control connection was closed to be made again with another transport; else 0.
int setProtocolFromResponseMessage(char* text);
void setSupportedProtocolQXCArray(int code);
int getIndexOfMatchedProtocol(int code);
int getProtocolPort(int code);
int getActiveProtocolIndex();
void setActiveProtocolIndex(int code);
void setConnectionChannel();
