#include "control_thread.h"

#include <apr_poll.h>
#include <apr_time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "QXAutoInstrReport.h"
#include "QXDataDispatcher.h"
#include "QXFileBasedKeywords.h"
#include "QXKeywordFileFetch.h"
#include "QXSocketManager.h"
#include "Server.h"
#include "lws_handler.h"
#include "qx_agent.h"
#include "qx_agent_env.h"
#include "qx_agent_protocols.h"
#include "qx_agent_settings.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"
#include "qxlb_utiles.h"
#include "dynamicDiagnostic/QXDynamicStatus.h"
#include "QXCServerConfig.h"
#include "QXSys.h"
#include "QXBCISettings.h"

namespace {

std::atomic<const QXProxyDuties*> gProxyDuties{nullptr};

template <auto Duty, class... Args>
void runProxyDuty(Args... args) {
  const QXProxyDuties* duties = gProxyDuties.load(std::memory_order_acquire);
  if (duties && duties->*Duty) (duties->*Duty)(args...);
}

}  // namespace

void qxSetProxyDuties(const QXProxyDuties* duties) { gProxyDuties.store(duties, std::memory_order_release); }
const QXProxyDuties* qxProxyDuties() { return gProxyDuties.load(std::memory_order_acquire); }

void qxProxyRelayRegistrationReply(QXProxyInstance_t* rec, std::string_view reply) {
  runProxyDuty<&QXProxyDuties::relayRegistrationReply>(rec, reply);
}
void qxProxyRelayCommand(QXProxyInstance_t* rec, std::string_view line) {
  runProxyDuty<&QXProxyDuties::relayCommand>(rec, line);
}
void qxProxyRelayToFirstProcess(QXProxyInstance_t* rec, std::string_view line) {
  runProxyDuty<&QXProxyDuties::relayToFirstProcess>(rec, line);
}
void qxProxyRelayStart(QXProxyInstance_t* rec, std::string_view line) { runProxyDuty<&QXProxyDuties::relayStart>(rec, line); }
void qxProxyRelayStop(QXProxyInstance_t* rec, std::string_view line) { runProxyDuty<&QXProxyDuties::relayStop>(rec, line); }
void qxProxyCollectorClosed(QXProxyInstance_t* rec) { runProxyDuty<&QXProxyDuties::collectorClosed>(rec); }

namespace {

constexpr int QX_ERROR_TEXT_SIZE = 1024;
constexpr apr_interval_time_t kWaitSliceUs = 20 * 1000;
constexpr long long kFlowpathIdBase = 0x4000000000000000LL;

std::string maskedText(std::string_view text) { return qxMaskCredentials(text); }

// ---- Receive buffer ----

char* bufferStart(controlSocketBuffer_t* b) { return b->read_socket_buf; }

void clearOffsets(controlSocketBuffer_t* b) {
  b->readOffset = b->writeOffset = b->readBytes = 0;
  if (b->read_socket_buf) b->read_socket_buf[0] = 0;
}

// The first line of the unconsumed bytes, without its newline (the whole rest when it has none).
std::string_view firstLine(controlSocketBuffer_t* b) {
  const char* start = bufferStart(b) + b->readOffset;
  const void* nl = std::memchr(start, '\n', static_cast<size_t>(b->readBytes));
  size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : static_cast<size_t>(b->readBytes);
  return std::string_view(start, len);
}

void dropFirstLine(controlSocketBuffer_t* b) {
  std::string_view line = firstLine(b);
  int used = static_cast<int>(line.size()) + (static_cast<int>(line.size()) < b->readBytes ? 1 : 0);
  b->readOffset += used;
  b->readBytes -= used;
  if (b->readBytes < 1) clearOffsets(b);
}

// Appends one receive to the buffer; the count, or a negative value when nothing came or there is no
// room (QX_CTRL_LINE_TOO_LONG, with its text in error_buf).
int receiveInto(apr_socket_t* skt, controlSocketBuffer_t* b, char* error_buf, int error_buf_len) {
  int room = static_cast<int>(b->read_len) - b->writeOffset;
  if (room < 2) {
    describeLineTooLong(b, error_buf, static_cast<size_t>(error_buf_len));
    return QX_CTRL_LINE_TOO_LONG;
  }
  int n = qxlb_read_bytes(skt, bufferStart(b) + b->writeOffset, room, error_buf, error_buf_len);
  if (n < 0) return n;
  b->readBytes += n;
  b->writeOffset += n;
  return n;
}

// Waits for input on the socket: 1 activity, 0 nothing within the wait.
int waitForCollector(apr_socket_t* skt, apr_pool_t* pool, int waitMs) {
  apr_pollfd_t pfd{};
  pfd.p = pool;
  pfd.desc_type = APR_POLL_SOCKET;
  pfd.reqevents = APR_POLLIN | APR_POLLERR | APR_POLLHUP | APR_POLLNVAL;
  pfd.desc.s = skt;
  apr_time_t deadline = apr_time_now() + apr_time_from_msec(waitMs);
  for (;;) {
    apr_int32_t ready = 0;
    apr_time_t left = deadline - apr_time_now();
    apr_status_t rv = apr_poll(&pfd, 1, &ready, left > 0 ? left : 0);
    if (APR_STATUS_IS_EINTR(rv) && left > 0) continue;  // a signal is not the end of the wait
    return rv == APR_SUCCESS && ready > 0 ? 1 : 0;
  }
}

// ---- Waits of the connection cycle ----

// Sleeps for one wait of the retry policy. Shutdown cuts it short: false then.
bool retryWait(QXProxyInstance_t* app, const char* why) {
  apr_interval_time_t us = app->retry_policy.time_interval;
  QX_CTRL_LOG(0, "Info", "Going to retry control connection after %lld ms (%s)", static_cast<long long>(us / 1000),
              why);
  apr_time_t deadline = apr_time_now() + (us > 0 ? us : 0);
  for (;;) {
    if (closeCtrlThread.load() || app->close_udp_thread.load()) return false;
    apr_time_t left = deadline - apr_time_now();
    if (left <= 0) return true;
    apr_sleep(left < kWaitSliceUs ? left : kWaitSliceUs);
  }
}

// ---- Connection cycle ----

enum class CtrlStep { NewCycle, Attempt, RetryCheck, FailOver, End };

struct CtrlCycle {
  bool retried = false;      // one extra wait was made in this cycle
  bool preferFirst = false;  // cluster mode: take entry 0 next
};

// The thread was asked to end: the connection goes, the request is answered.
CtrlStep endOnShutdown() {
  control_connection_cleanup();
  closeCtrlThread = 0;
  return CtrlStep::End;
}

// A wait cut short: by a shutdown, or because the instance's own conversation is to end.
CtrlStep endOfWait(QXProxyInstance_t* app) {
  if (!app->close_udp_thread.load()) return endOnShutdown();
  control_connection_cleanup();
  return CtrlStep::End;
}

CtrlStep afterWait(QXProxyInstance_t* app, const char* why, CtrlStep next) {
  return retryWait(app, why) ? next : endOfWait(app);
}

void connectControl(QXProxyInstance_t* app, CtrlCycle& cycle, char* error_buf) {
  if (qxWorksThroughProxy(app)) {
    create_control_conn(app, app->QXSys.proxyIP, app->QXSys.proxyPort, error_buf, QX_ERROR_TEXT_SIZE,
                        app->control_pool);
    return;
  }
  qxc_servers_t* entry = qxChooseCollectorForAttempt(cycle.preferFirst);
  if (entry && entry->qxc_host)
    create_control_conn(app, entry->qxc_host, static_cast<int>(entry->qxc_port), error_buf, QX_ERROR_TEXT_SIZE,
                        app->control_pool);
}

void noteConnectFailure(QXProxyInstance_t* app, const char* error_buf) {
  const qxc_servers_t* e = qxWorksThroughProxy(app) ? nullptr : app->active_qxc.load();
  const char* host = e ? e->qxc_host.load() : app->QXSys.proxyIP;
  int port = e ? static_cast<int>(e->qxc_port) : app->QXSys.proxyPort;
  QX_LOG("CONTROL_THREAD", "Error", "Error in creating control connection with QXC [host|port] = [%s|%d]. Error = %s",
         host ? host : "", port, error_buf);
}

void markConnectionMade(QXProxyInstance_t* app) {
  Server_t& s = app->server;
  std::snprintf(s.connDestination, sizeof s.connDestination, "%s:%d",
                app->QXBCISetting.qxcHost ? app->QXBCISetting.qxcHost : "", app->QXBCISetting.qxcPort);
  s.lastConnectionTime = my_gettimeofday();
}

// R7: the reply decides whether the conversation goes on.
CtrlStep afterReply(QXProxyInstance_t* app, char reply) {
  if (reply == 2) {
    setConnectionChannel();
    QX_CTRL_LOG(0, "Info", "Changing protocol");
    return CtrlStep::Attempt;
  }
  QX_LOG("CONTROL_THREAD", "Error", "Unexpected response received | Response = %s",
         maskedText(firstLine(&app->ctrlBufInfo)).c_str());
  control_connection_cleanup();
  // A collector that keeps refusing is asked again only after a retry interval.
  if (!app->is_switch_over) return afterWait(app, "unexpected reply", CtrlStep::FailOver);
  app->QXSys.closeCtrlConFlag = 1;
  return afterWait(app, "switch-over", CtrlStep::Attempt);
}

// R8: the receive loop has returned.
CtrlStep afterReceiveLoop(QXProxyInstance_t* app, int result) {
  if (result == 1) {
    app->QXSys.closeCtrlConFlag = 1;
    control_connection_cleanup();
    if (app->close_udp_thread.load()) return CtrlStep::End;
    if (closeCtrlThread.load()) return endOnShutdown();
    return afterWait(app, "connection abandoned", CtrlStep::Attempt);
  }
  if (app->close_udp_thread.load()) {
    app->QXSys.closeCtrlConFlag = 1;
    control_connection_cleanup();
    return CtrlStep::End;
  }
  if (closeCtrlThread.load()) return endOnShutdown();
  return CtrlStep::RetryCheck;
}

// R1 to R8: one connect attempt and, when it is accepted, the conversation.
CtrlStep attemptConnection(QXProxyInstance_t* app, CtrlCycle& cycle) {
  app->QXSys.closeCtrlConFlag = 0;
  char error_buf[QX_ERROR_TEXT_SIZE] = "";
  connectControl(app, cycle, error_buf);
  if (!qxConnectionUp(app->control)) {
    app->QXSys.closeCtrlConFlag = 1;
    noteConnectFailure(app, error_buf);
    if (!retryWait(app, "connect failed")) return endOfWait(app);
    app->retry_policy.count++;
    return CtrlStep::RetryCheck;
  }
  cycle.preferFirst = false;
  if (app->lws_active != 1) get_ip_and_port();
  if (closeCtrlThread.load()) return endOnShutdown();

  if (send_control_con_req_msg_to_qxc() != 0) {
    control_connection_cleanup();
    cycle.preferFirst = app->isMasterQxc != 0;
    if (closeCtrlThread.load()) return endOnShutdown();
    return afterWait(app, "handshake not sent", CtrlStep::FailOver);
  }
  if (app->lws_active == 1) get_ip_and_port();
  markConnectionMade(app);
  controlSockBufReset();

  char reply = rec_control_con_rep_msg_from_qxc_wrapper(&app->ctrlBufInfo);
  if (reply != 0) return afterReply(app, reply);
  app->server.lastHeartBeatRcvTime = my_gettimeofday();
  // A reply that never came closed the connection: abandoned like a dropped conversation.
  int result = qxConnectionUp(app->control) ? handle_msg_from_qxc_wrapper(&app->ctrlBufInfo) : 1;
  return afterReceiveLoop(app, result);
}

// R9.
CtrlStep retryCheck(QXProxyInstance_t* app, CtrlCycle& cycle) {
  retryPolicy_t& p = app->retry_policy;
  if (p.count < p.num_retry) {
    if (cycle.retried && check_file_size_of_qxsetting_files(1) != 0) return CtrlStep::FailOver;
    if (!retryWait(app, "retry")) return endOfWait(app);
    cycle.retried = true;
    return CtrlStep::Attempt;
  }
  QX_CTRL_LOG(0, "Info", "[QX DR Feature]; Max number of retry attempt reached");
  cycle.preferFirst = true;
  app->server.requestType = 3;
  return CtrlStep::FailOver;
}

void runConnectionCycles(QXProxyInstance_t* app) {
  CtrlCycle cycle;
  CtrlStep step = CtrlStep::NewCycle;
  while (step != CtrlStep::End) {
    switch (step) {
      case CtrlStep::NewCycle:
        cycle.retried = false;
        app->isMasterQxc = 0;
        step = CtrlStep::Attempt;
        break;
      case CtrlStep::Attempt: step = attemptConnection(app, cycle); break;
      case CtrlStep::RetryCheck: step = retryCheck(app, cycle); break;
      case CtrlStep::FailOver:
        if (app->qx_dr_state && !app->server.isClusterMode) connection_retry_failed();
        step = CtrlStep::NewCycle;
        break;
      case CtrlStep::End: break;
    }
  }
}

// Thread start: transport, policy, collector list and configuration. False when no collector is configured.
bool prepareControlThread(QXProxyInstance_t* app) {
  if (!qxWorksThroughProxy(app)) {
    app->ActiveAgentProtocolIndex = QX_PROTOCOL_WSS;
    app->lws_active = 1;
  }
  app->server.lastHeartBeatRcvTime = my_gettimeofday();
  init_qxc_server_config();
  app->isMasterQxc = 0;
  if (!app->QXSys.proxyMode && !app->server.isClusterMode) clear_qxc_server_setting();
  if (read_env_var() != 0 && read_conf_file() != 0) {
    QX_LOG("CONTROL_THREAD", "Error", "No collector is configured: the control thread ends.");
    return false;
  }
  app->retry_policy.count = 0;
  // A proxy client reaches its proxy over the transport its proxy settings name (plain TCP by default).
  if (qxWorksThroughProxy(app) && app->QXSys.proxyProtocol != QX_PROTOCOL_NONE) {
    app->ActiveAgentProtocolIndex = app->QXSys.proxyProtocol;
    app->lws_active = app->QXSys.proxyProtocol > QX_PROTOCOL_TCP ? 1 : 0;
  }
  if (app->ActiveAgentProtocolIndex == QX_PROTOCOL_TCP) app->lws_active = 0;
  return true;
}

// ---- Reply handling ----

// Splits a copy of the line at ";" and applies the connection states; false with fewer than 3 fields.
bool applyHeartBeatReply(std::string_view line) {
  std::string copy(line);
  char* fields[10] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(copy.data(), fields, ";", 10);
  if (n < 3) return false;
  qxApplyCollectorConnStates(fields, n);
  return true;
}

constexpr std::string_view kHeartBeatReply = "qx_control_req:action=reconnect;heartBeat";
constexpr std::string_view kSaasAccepted = "trv_saas_auth_agent_msg_rep:status=OK";
constexpr std::string_view kSaasRefused = "trv_saas_auth_agent_msg_rep:status=ERROR";
constexpr std::string_view kRegistrationReply = "qx_ctrl_msg_rep:result=";
constexpr std::string_view kReplyNotRunning = "qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;";
constexpr std::string_view kReplyRunning = "qx_ctrl_msg_rep:result=Ok;status=RUNNING";
constexpr std::string_view kReplyOk = "qx_ctrl_msg_rep:result=Ok;";

bool beginsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

char handleSaasAccepted(QXProxyInstance_t* app, std::string_view line) {
  std::string copy(line);
  bool closed = false;
  if (parseSAASClientMsg(copy.data()) != 0) {
    QX_LOG("CONTROL_THREAD", "Error", "Closing Control Connection with SAAS");
    control_connection_cleanup();
    closed = true;
  } else if (app->lws_active == 1) {
    QX_CTRL_LOG(0, "Info", "Closing Control Connection with SAAS and going to make connection with QXC");
    control_connection_cleanup();
    closed = true;
  }
  // The reply is consumed here; lines that came right behind it are the receive loop's.
  dropFirstLine(&app->ctrlBufInfo);
  markConnectionMade(app);
  return closed ? 1 : 0;
}

void applyProcessIndex(QXProxyInstance_t* app, std::string_view reply) {
  size_t at = reply.find("procIndex=");
  if (at == std::string_view::npos) return;
  std::string number(reply.substr(at + std::strlen("procIndex=")));
  long long n = std::strtoll(number.c_str(), nullptr, 10);
  uint64_t base = static_cast<uint64_t>(kFlowpathIdBase) + (static_cast<uint64_t>(n) << 46);
  app->QXSys.flowPathInstanceInitialID = static_cast<long long>(base);
}

char handleRegistrationReply(QXProxyInstance_t* app, std::string_view reply) {
  if (beginsWith(reply, kReplyNotRunning)) {
    app->server.retryForDataConn = 0;
    app->server.retryForAutoSensorConn = 0;
  } else if (beginsWith(reply, kReplyRunning)) {
    app->server.retryForDataConn = 1;
  } else if (!beginsWith(reply, kReplyOk)) {
    QX_LOG("CONTROL_THREAD", "Error", "Control connection was closed. Invalid message receive,'%s'.",
           maskedText(reply).c_str());
    control_connection_cleanup();
    return 1;
  }
  char result = 0;
  std::string policy(reply);
  if (parse_policy_from_clientMsg(policy.c_str()) != 0) {
    QX_LOG("CONTROL_THREAD", "Error", "controlBreak Control connection was closed due to parse_policy_from_clientMsg");
    control_connection_cleanup();
    result = 1;
  }
  if (!qxWorksThroughProxy(app)) {
    std::string negotiation(reply);
    if (setProtocolFromResponseMessage(negotiation.data()) == 1) result = 2;
  }
  applyProcessIndex(app, reply);
  return result;
}

// ---- Transport negotiation ----

struct TransportName {
  const char* name;
  int code;
  void (*setPort)(int);
};

constexpr TransportName kTransports[] = {
    {"TCP", QX_PROTOCOL_TCP, setQXC_TCP_Port},
    {"WS", QX_PROTOCOL_WS, setQXC_WS_Port},
    {"WSS", QX_PROTOCOL_WSS, setQXC_WSS_Port},
};

// The text after the first "=" of a field, with the key copied into `key`; null without "=".
char* valueOfField(char* field, std::string& key) {
  char* eq = std::strchr(field, '=');
  if (!eq) return nullptr;
  key.assign(field, static_cast<size_t>(eq - field));
  return eq + 1;
}

void learnCollectorTransports(char* list) {
  char* entries[10] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(list, entries, ",", 10);
  if (n < 1) {
    QX_LOG("CONTROL_THREAD", "Error", "controlBreak connection is closed from QXC due to 'num_fields' less than 2.");
    return;
  }
  for (int i = 0; i < n; ++i) {
    char name[1024];
    char* port = split_key_value_colon(entries[i], name);
    if (!port) continue;  // an entry without a port names nothing to connect to
    for (const TransportName& t : kTransports)
      if (std::strcmp(name, t.name) == 0) {
        t.setPort(std::atoi(port));
        setSupportedProtocolQXCArray(t.code);
      }
  }
}

int chosenTransport(const QXProxyInstance_t* app) {
  for (int code : app->supportedProtocolQXCArray)
    if (code != 0 && getIndexOfMatchedProtocol(code) != -1) return code;
  return 0;
}

}  // namespace

// ---- Receive buffer and line splitter ----

void controlSockBufInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  controlSocketBuffer_t& b = app->ctrlBufInfo;
  std::free(b.read_socket_buf);
  b.readOffset = b.writeOffset = b.readBytes = 0;
  b.read_len = QX_CTRL_BUF_LEN;
  b.read_socket_buf = static_cast<char*>(std::calloc(1, QX_CTRL_BUF_LEN + 1));
}

void resetctrlBufInfoBuffer(controlSocketBuffer_t* b) {
  if (!b) return;
  b->readOffset = b->writeOffset = b->readBytes = 0;
  b->read_len = QX_CTRL_BUF_LEN;
  if (b->read_socket_buf) std::memset(b->read_socket_buf, 0, QX_CTRL_BUF_LEN + 1);
}

void controlSockBufReset() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) resetctrlBufInfoBuffer(&app->ctrlBufInfo);
}

void processControlConnectionMessage(controlSocketBuffer_t* b) {
  if (!b || !b->read_socket_buf || b->readBytes < 1) return;
  QXProxyInstance_t* app = qxCurrentInstance();
  char* buf = b->read_socket_buf;
  while (b->readBytes > 0) {
    if (buf[b->readOffset] == 0) {  // NUL bytes between lines are skipped
      b->readOffset++;
      b->readBytes--;
      continue;
    }
    char* line = buf + b->readOffset;
    // memchr, not strchr: a NUL byte inside a line must not hide its newline.
    auto* nl = static_cast<char*>(std::memchr(line, '\n', static_cast<size_t>(b->readBytes)));
    if (!nl) break;
    *nl = 0;
    int lineLen = static_cast<int>(nl - line) + 1;
    b->heldUntil = b->readOffset + lineLen;
    handleReceivedClientMessageFromQXCollector(line);
    b->heldUntil = 0;
    if (!QXProxy.proxyServerFlag && app && (app->QXSys.closeCtrlConFlag == 1 || closeCtrlThread.load())) return;
    // A reply could not be written: the lines behind it came on a connection that is given up.
    if (app && app->controlSendFailed.load()) return;
    b->readOffset += lineLen;
    b->readBytes -= lineLen;
  }
  if (b->readBytes < 1) {
    clearOffsets(b);
    return;
  }
  if (b->readOffset > 0) {
    std::memmove(buf, buf + b->readOffset, static_cast<size_t>(b->readBytes));
    b->readOffset = 0;
    b->writeOffset = b->readBytes;
    buf[b->writeOffset] = 0;
  }
}

// ---- Handshake ----

char send_control_con_req_msg_to_qxc() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  setControlConnectionReqMessage();
  const QXBCISetting_t& bci = app->QXBCISetting;
  std::string logged = maskedText(std::string_view(bci.controlConnectionReqMessage,
                                                   static_cast<size_t>(bci.controlConnectionReqMessage_len)));
  if (app->lws_active == 1) {
    if (send_control_data_via_lws_socket(bci.controlConnectionReqMessage, bci.controlConnectionReqMessage_len) != 0) {
      QX_LOG("CONTROL_THREAD", "Error", "Control conn req to send via lws failed");
      return 1;
    }
    QX_CTRL_LOG(0, "Info", "Sent control connection request message '%s'", logged.c_str());
    return 0;
  }
  if (!app->control.skt.load()) return 1;
  char error_buf[QX_ERROR_TEXT_SIZE] = "";
  if (qxSendOnControlSocket(app, bci.controlConnectionReqMessage, bci.controlConnectionReqMessage_len, error_buf,
                            sizeof error_buf) == -2) {
    QX_LOG("CONTROL_THREAD", "Error", "Unable to send Init message '%s'", logged.c_str());
    return 1;
  }
  QX_CTRL_LOG(0, "Info", "Sent control connection request message '%s'", logged.c_str());
  return 0;
}

char rec_control_con_rep_msg_from_qxc_wrapper(controlSocketBuffer_t* b) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  if (app->lws_active != 1) return rec_control_con_rep_msg_from_qxc(b);
  if (!b || !b->read_socket_buf || rec_control_conn_response_lws(b) != 0) return 1;
  if (!holdsCompleteLine(b)) {
    // As over TCP: no reply line means no conversation; the receive loop is not entered.
    QX_LOG("CONTROL_THREAD", "Error", "Control connection closed by QX server. %s",
           "No complete reply within the time limit.");
    control_connection_cleanup();
    return 0;
  }
  return handle_qxc_con_res_msg(b);
}

// The reply is read up to its newline within the reply time limit; a reply
// split across segments is gathered whole. A peer that closes, fails or stays
// silent closes the connection: the receive loop is then not entered.
char rec_control_con_rep_msg_from_qxc(controlSocketBuffer_t* b) {
  QXProxyInstance_t* app = qxCurrentInstance();
  apr_socket_t* skt = app ? app->control.skt.load() : nullptr;
  if (!skt || !b || !b->read_socket_buf) return 1;
  char error_buf[QX_ERROR_TEXT_SIZE] = "";
  apr_time_t deadline = apr_time_now() + apr_time_from_msec(qxReplyWaitMs.load());
  bool complete = false;
  bool timedOut = false;
  int got = 0;
  while (!complete) {
    apr_time_t left = deadline - apr_time_now();
    timedOut = left <= 0 || waitForCollector(skt, app->control_pool, static_cast<int>(apr_time_as_msec(left) + 1)) == 0;
    if (timedOut || (got = receiveInto(skt, b, error_buf, sizeof error_buf)) < 0) break;
    complete = holdsCompleteLine(b);
  }
  if (!complete) {
    if (got == QX_CTRL_LINE_TOO_LONG)
      QX_LOG("CONTROL_THREAD", "Error", "Control connection closed by the agent: registration reply %s", error_buf);
    else
      QX_LOG("CONTROL_THREAD", "Error", "Control connection closed by QX server. %s",
             timedOut ? "No complete reply within the time limit." : error_buf);
    control_connection_cleanup();
    return 0;
  }
  return handle_qxc_con_res_msg(b);
}

char handle_qxc_con_res_msg(controlSocketBuffer_t* b) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !b || !b->read_socket_buf) return 1;
  std::string_view line = firstLine(b);
  QX_CTRL_LOG(1, "Info", "Cntrl conn rep msg from qxc is:%s", maskedText(line).c_str());

  size_t hb = line.find(kHeartBeatReply);
  if (hb != std::string_view::npos) {
    app->server.lastHeartBeatRcvTime = my_gettimeofday();
    if (QXProxy.proxyServerFlag) qxProxyRelayCommand(app, line.substr(hb));
    if (!applyHeartBeatReply(line.substr(hb))) {
      QX_LOG("CONTROL_THREAD", "Error", "controlBreak connection is closed from QXC due to 'num_fields' less than 3.");
      control_connection_cleanup();
      return 1;
    }
    return 0;
  }
  if (beginsWith(line, kSaasAccepted)) return handleSaasAccepted(app, line);
  if (beginsWith(line, kSaasRefused)) {
    QX_LOG("CONTROL_THREAD", "Error", "Error Received: '%s'", maskedText(line).c_str());
    control_connection_cleanup();
    return 1;
  }
  size_t at = line.find(kRegistrationReply);
  if (at == std::string_view::npos) {
    QX_LOG("CONTROL_THREAD", "Error", "Control connection was closed. Invalid message receive,'%s'.",
           maskedText(line).c_str());
    control_connection_cleanup();
    return 1;
  }
  std::string reply(line.substr(at));
  char result = handleRegistrationReply(app, reply);
  if (QXProxy.proxyServerFlag) qxProxyRelayRegistrationReply(app, reply);
  return result;
}

// ---- Receive loop and heart-beat ----

int read_msg_from_qxc(controlSocketBuffer_t* b) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !b || !b->read_socket_buf) return 1;
  char error_buf[QX_ERROR_TEXT_SIZE] = "";
  const int got = receiveInto(app->control.skt.load(), b, error_buf, sizeof error_buf);
  if (got < 0) {
    app->QXSys.retryFlag = 1;
    if (got == QX_CTRL_LINE_TOO_LONG)
      QX_LOG("CONTROL_THREAD", "Error", "Control connection closed by the agent: %s", error_buf);
    else
      QX_LOG("CONTROL_THREAD", "Error", "Control connection closed while reading data from QXC. Error Buffer = %s",
             error_buf[0] ? error_buf : "connection closed by QX server");
    return 1;
  }
  processControlConnectionMessage(b);
  if (app->QXSys.closeCtrlConFlag) {
    QX_LOG("CONTROL_THREAD", "Info", "Close ctrl conn flag is enabled. Closing connection.");
    app->QXSys.retryFlag = 1;
    return 1;
  }
  return 0;
}

namespace {

bool tooManyUnansweredHeartBeats(QXProxyInstance_t* app) {
  if (app->QXSys.proxyMode != 0 || app->heartbeat_count < app->retry_policy.reply_unsuccessful_count) return false;
  QX_LOG("CONTROL_THREAD", "Error", "heartbeat count reaches to the threshold = %d", app->heartbeat_count);
  app->heartbeat_count = 0;
  app->is_switch_over = 1;
  return true;
}

}  // namespace

int handle_msg_from_qxc(controlSocketBuffer_t* b) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->control.skt.load()) return 1;
  if (setQxBuild(&app->QXSys.latestBuild) != 0) QX_CTRL_LOG(0, "Error", "Could not read the build of the agent");
  processControlConnectionMessage(b);
  int idle = 0;
  for (;;) {
    if (app->close_udp_thread.load() || closeCtrlThread.load()) break;
    if (app->QXSys.closeCtrlConFlag == 1 || app->controlSendFailed.load()) return 1;
    if (tooManyUnansweredHeartBeats(app)) return 1;
    apr_socket_t* skt = app->control.skt.load();
    if (!skt) return 1;
    int waitMs = qxCtrlPollMs.load() * (QXProxy.proxyServerFlag ? 2 : 1);
    qxRunControlConnectionWriters();
    if (waitForCollector(skt, app->control_pool, waitMs) == 0) {
      handleAgentLogs();
      if (checkQXCAlive()) {
        QX_LOG("CONTROL_THREAD", "Info", "Close ctrl conn flag is enabled. Closing connection.");
        return 1;
      }
      if (app->qx_dr_state && idle == app->retry_policy.heartbeat_reply_timeout_check) {
        send_control_conn_heartbeat_to_qxc();
        idle = 0;
        // A heart-beat that could not be sent closed the connection: nothing is left to wait on.
        if (!app->control.skt.load()) return 1;
      }
      ++idle;
      continue;
    }
    app->server.lastHeartBeatRcvTime = my_gettimeofday();
    if (read_msg_from_qxc(b) == 1) return 1;
  }
  return closeCtrlThread.load() ? 1 : 0;
}

namespace {

constexpr QXKeywordFileFetches kKeywordFileFetches{get_file_from_QXC_wrapper, get_instr_profile_wrapper};

}  // namespace

void qxControlChannelRegisterHooks() {
  qxLwsSetControlHooks(processControlConnectionMessage, send_control_conn_heartbeat_to_qxc);
  qxAddControlConnectionWriter(qxSendPendingDDNotices);
  qxAutoInstrSetReplySender(qxSendControlText);
  qxSetKeywordFileFetches(&kKeywordFileFetches);
}

int handle_msg_from_qxc_wrapper(controlSocketBuffer_t* b) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  if (app->lws_active == 1) return handle_msg_from_qxc_lws(b) != 0 ? 1 : 0;
  return handle_msg_from_qxc(b);
}

void send_control_conn_heartbeat_to_qxc() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  make_control_conn_heartbeat_msg();
  app->heartbeat_count++;
  const QXBCISetting_t& bci = app->QXBCISetting;
  if (app->lws_active == 1) {
    if (app->control.lws_handler.wsi &&
        send_control_data_via_lws_socket(bci.control_conn_heartbeat_msg, bci.control_conn_heartbeat_msg_len) == 1)
      control_connection_cleanup();
    return;
  }
  char error_buf[QX_ERROR_TEXT_SIZE] = "";
  if (qxSendOnControlSocket(app, bci.control_conn_heartbeat_msg, bci.control_conn_heartbeat_msg_len, error_buf,
                            sizeof error_buf) == -2) {
    QX_LOG("CONTROL_THREAD", "Error",
           "controlBreak Unable to send heartbeat message to control connection. Going to close connection");
    control_connection_cleanup();
  }
}

int checkQXCAlive() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  const long long threshold = qxHeartBeatThreshold(app);
  long long silent = my_gettimeofday() - app->server.lastHeartBeatRcvTime.load();
  if (silent < threshold) return 0;
  QX_LOG("CONTROL_THREAD", "Error",
         "Last Received heartbeat msg time is greater than qxcHeartBeatThreshold.Hence going to closing all "
         "connection. HeartBeatDuration = %lld, qxcHeartBeatThreshold = %lld",
         silent, threshold);
  closeCurrentControlConnection();
  return 1;
}

int handleAgentLogs() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || QXProxy.proxyServerFlag || app->sendLogsToProxy != 2 || !app->agentLogBuffer) return 0;
  if (!app->control.skt.load() || app->lws_active == 1) return 0;
  // Every thread that logs takes agentLogLock: it is held for the copy only, never for the send, so
  // that a proxy that stops reading holds up no host thread.
  std::string text;
  {
    QXMutexGuard hold(app->agentLogLock);
    text.assign(app->agentLogBuffer, strnlen(app->agentLogBuffer, QX_AGENT_LOG_BUFFER_SIZE));
  }
  const int len = static_cast<int>(text.size());
  if (len == 0) return 0;
  char error_buf[QX_ERROR_TEXT_SIZE] = "";
  const int sent = qxSendOnControlSocket(app, text.data(), len, error_buf, sizeof error_buf);
  if (sent == len) {
    // Writers only ever add behind the text that was taken: what came meanwhile stays for the next tick.
    QXMutexGuard hold(app->agentLogLock);
    const size_t now = strnlen(app->agentLogBuffer, QX_AGENT_LOG_BUFFER_SIZE);
    const size_t rest = now > text.size() ? now - text.size() : 0;
    std::memmove(app->agentLogBuffer, app->agentLogBuffer + text.size(), rest);
    std::memset(app->agentLogBuffer + rest, 0, QX_AGENT_LOG_BUFFER_SIZE - rest);
    return 0;
  }
  QX_LOG("CONTROL_THREAD", "Error", "Incomplete Agent logs sent to proxy, tried %d, success %d bytes", len, sent);
  return len;
}

void control_connection_cleanup() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxCloseSocketRecord(app->control, app->controlWriteLock);
  app->server.testRunRunning = 0;
  // The data thread ends the run; with none, the run's last records go in and its drop count is told here.
  if (app->runRecordsOpen.load() && !app->QXBCISetting.data_thread_running.load()) {
    qxCloseRunRecords(app->dataPoolRun.load());
    qxLogRunDrops();
  }
  if (QXProxy.proxyServerFlag) qxProxyCollectorClosed(app);
  QX_CTRL_LOG(0, "Info", "Control connection closed.");
  // The websocket context stays for the next control connection.
  if (app->control.lws_handler.wsi) clean_control_conn(0);
}

void checkAllConnectionsReadyToClose() {
  QXProxyInstance_t* app = qxCurrentInstance();
  auto controlThreadGone = [app] { return !app || !app->controlThreadRunning.load(); };
  closeCtrlThread = 1;
  // A websocket service call waiting for the collector sees the request at once.
  qxLwsWakeControlService();
  int retry = 0;
  while (retry < 6 && ((closeCtrlThread.load() && !controlThreadGone()) || toStopASThread.load())) {
    apr_sleep(static_cast<apr_interval_time_t>(qxShutdownStepMs.load()) * 1000);
    if (app && !app->QXBCISetting.autoSensor_thread_running.load()) toStopASThread = 0;
    ++retry;
  }
  // A control thread that ended on its own (no collector configured, say) never answers the
  // request: left set, it would end the next start's control thread at its first connect.
  if (controlThreadGone()) closeCtrlThread = 0;
  QX_CTRL_LOG(1, "Info", "retry count = %d", retry);
}

void qxApplyCollectorConnStates(char* const* fields, int count) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  for (int i = 0; i < count; ++i) {
    std::string key;
    const char* value = valueOfField(fields[i], key);
    if (!value) continue;
    if (key == "dataConnState") {
      app->QXSys.dataConnState = std::atoi(value);
      if (app->QXSys.dataConnState == 0) QX_CTRL_LOG(0, "Info", "Data connection is closed from QXC.");
    } else if (key == "AutosensorConnState") {
      app->QXSys.autosensorConnState = std::atoi(value);
      if (app->QXSys.autosensorConnState == 0)
        QX_CTRL_LOG(0, "Info", "AutoSensor connection is closed from QXC.Going to closing auto sensor connection.");
    }
  }
}

// ---- Transport negotiation ----

int setProtocolFromResponseMessage(char* text) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !text) return 0;
  char* fields[10] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(text, fields, ";", 10);
  for (int i = 0; i < n; ++i) {
    std::string key;
    char* value = valueOfField(fields[i], key);
    if (value && key == "supportedProtocols") learnCollectorTransports(value);
  }
  int chosen = chosenTransport(app);
  if (chosen == 0) {
    QX_CTRL_LOG(0, "Warning", "WARNING:- QXC Protocol are present.Hence, Control Connection will Persist");
    return 0;
  }
  if (chosen != app->ActiveAgentProtocolIndex) {
    int active = app->ActiveAgentProtocolIndex;
    setActiveProtocolIndex(chosen);
    control_connection_cleanup();
    QX_CTRL_LOG(0, "Info", "QXC protocol - %d and  ActiveAgentProtocolIndex - %d are not same", chosen, active);
    QX_CTRL_LOG(0, "Info", "Hence Switching Protocol");
    return 1;
  }
  QX_CTRL_LOG(0, "Info", "Protocols and Ports are same so control connection will remain same.");
  return 0;
}

void setSupportedProtocolQXCArray(int code) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || code < QX_PROTOCOL_TCP || code > QX_PROTOCOL_WSS) return;
  for (int i = 0; i < 3; ++i)
    if (app->supportedProtocolQXCArray[i] == 0) {
      app->supportedProtocolQXCArray[i] = code;
      return;
    }
}

int getIndexOfMatchedProtocol(int code) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || code == 0) return -1;
  for (int slot : app->supportedProtocolArray)
    if (slot == code) return code;
  return -1;
}

int getProtocolPort(int code) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  const QXBCISetting_t& bci = app->QXBCISetting;
  int port = 0;
  switch (code) {
    case QX_PROTOCOL_TCP: port = bci.qxcPort; break;
    case QX_PROTOCOL_WS: port = bci.qxc_WS_Port; break;
    case QX_PROTOCOL_WSS: port = bci.qxc_WSS_Port; break;
    default: break;
  }
  return port > 0 ? port : 0;
}

int getActiveProtocolIndex() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? app->ActiveAgentProtocolIndex : 0;
}

void setActiveProtocolIndex(int code) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QX_CTRL_LOG(0, "Info", "ActiveAgentProtocolIndex changed from %d to %d", app->ActiveAgentProtocolIndex, code);
  app->ActiveAgentProtocolIndex = code;
}

void setConnectionChannel() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxc_servers_t* entry = get_active_qxc();
  const QXBCISetting_t& bci = app->QXBCISetting;
  int port;
  switch (app->ActiveAgentProtocolIndex) {
    case QX_PROTOCOL_TCP:
      app->lws_active = 0;
      port = bci.qxcPort;
      break;
    case QX_PROTOCOL_WS:
      app->lws_active = 1;
      port = bci.qxc_WS_Port;
      break;
    case QX_PROTOCOL_WSS:
      app->lws_active = 1;
      port = bci.qxc_WSS_Port;
      break;
    default: QX_CTRL_LOG(0, "Error", "Unknown protocol"); return;
  }
  if (entry) entry->qxc_port = static_cast<uint32_t>(port);
}

// ---- The thread ----

void* APR_THREAD_FUNC control_thread_entry_fun(apr_thread_t* thread, void* data) {
  auto* app = static_cast<QXProxyInstance_t*>(data);
  if (!app) return nullptr;
  tlqxApplication = app;
  app->controlThreadRunning = 1;
  if (prepareControlThread(app)) runConnectionCycles(app);
  // Read before the running flag drops: a shutdown that saw the thread end touches nothing it reads.
  const bool proxyProcess = QXProxy.proxyServerFlag != 0;
  if (proxyProcess) runProxyDuty<&QXProxyDuties::controlThreadEnded>(app);
  app->controlThreadRunning = 0;
  // An agent's only control thread answers a shutdown request however it ended, also one that
  // came after the shutdown stopped waiting (the proxy's many threads leave it to the shutdown).
  // Cleared after the running flag, so a request made meanwhile is cleared by one of the two.
  if (!proxyProcess) closeCtrlThread = 0;
  return nullptr;
}
