#include "QXStructuredMessages.h"

#include <apr_pools.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXBCISettings.h"
#include "QXDumps.h"
#include "QXInstance.h"
#include "QXKeywordFileFetch.h"
#include "QXPrivateFile.h"
#include "QXSocketManager.h"
#include "Server.h"
#include "control_thread.h"
#include "qx_sdk.h"
#include "qxcore.h"
#include "qxlb_json.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

std::atomic<int> qxStructuredBodyWaitMs{10000};

namespace {

constexpr int kDecodeSize = 1024;
constexpr int kErrorSize = 1024;
constexpr int kFileNameSize = 1024;
constexpr long long kMemoryProfilingWindowMs = 300000;
constexpr size_t kResultFileLimit = 131072;
constexpr const char* kAnotherSession = "Error:Another Session already running";
constexpr const char* kStartFailed = "Error starting memory profiling session";

using MessagePtr = std::unique_ptr<QXMessage_t>;

// The lock-profiling session of each instance: its running flag and kept request change together.
std::mutex& sessionLock() {
  static std::mutex m;
  return m;
}

QXSys_t& sys() { return qxCurrentInstance()->QXSys; }

bool isGoAgent() {
  const char* type = qxCurrentInstance()->QXBCISetting.agentType;
  return type && strcasecmp(type, "go") == 0;
}

// ---- The body ----

// The body window: ContentLength bytes (the first QX_MSG_MAX_BODY kept) and the closing empty
// line, all taken out of the receive buffer so that none of it reaches the dispatcher.
bool takeBody(QXMessage_t& m) {
  const long long waitUs = static_cast<long long>(qxStructuredBodyWaitMs.load()) * 1000;
  const int64_t kept = std::min<int64_t>(m.contentLen, QX_MSG_MAX_BODY);
  if (!qxTakeBytesBehindLine(m.body, kept, waitUs)) return false;
  if (!qxTakeBytesBehindLine(nullptr, m.contentLen - kept, waitUs)) return false;
  if (!qxTakeBytesBehindLine(m.body + kept, 2, waitUs)) return false;
  m.body[kept + 2] = '\0';
  return true;
}

// A raw newline in the window must be the closing empty line; the body ends there.
bool closeBody(QXMessage_t& m) {
  const size_t n = strnlen(m.body, sizeof m.body);
  char* nl = static_cast<char*>(std::memchr(m.body, '\n', n));
  if (!nl) return true;
  if (nl[1] != '\n') return false;
  *nl = '\0';
  return true;
}

// ---- Memory profiling ----

void handleMemoryProfiling(MessagePtr m, const char* clientMsg) {
  QXSys_t& s = sys();
  const long long now = my_gettimeofday();
  if (s.memoryProfilingStartTime != 0 && now < s.memoryProfilingStartTime + kMemoryProfilingWindowMs) {
    sendQXMessage(m.release(), clientMsg, "Error:Another Memory profiling Session already running", kAnotherSession);
    return;
  }
  char decoded[kDecodeSize];
  decodeBody(m.get(), decoded, sizeof decoded, 0);
  QX_CTRL_LOG(0, "Info", "decoded json received for memory profiling session:[%s]", decoded);
  s.memoryProfilingStartTime = now;
  sendQXMessage(m.release(), clientMsg, kStartFailed, kStartFailed);
}

// ---- Lock profiling ----

void resultFileNames(const MutexProfileData& d, char* first, char* second) {
  const char* ext = isGoAgent() ? "txt" : "json";
  std::snprintf(first, kFileNameSize, "MutexProfiling_1_%s_%d_%s_%s_%s.%s", d.name, d.id, getTierName(),
                getAppServerName(), getAppName(), ext);
  std::snprintf(second, kFileNameSize, "MutexProfiling_2_%s_%d_%s_%s_%s.properties", d.name, d.id, getTierName(),
                getAppServerName(), getAppName());
}

// Marks the session running and keeps a copy of the request for the result files: false when
// one is running already.
bool beginSession(const QXMessage_t& m, bool keep) {
  std::lock_guard<std::mutex> lock(sessionLock());
  QXSys_t& s = sys();
  if (s.mtxlockSessionRunning) return false;
  s.mtxlockSessionRunning = 1;
  if (keep) {
    if (!s.qxMSG) s.qxMSG = new (std::nothrow) QXMessage_t{};
    if (s.qxMSG) *s.qxMSG = m;
  }
  return true;
}

bool sessionRunning() {
  std::lock_guard<std::mutex> lock(sessionLock());
  return sys().mtxlockSessionRunning != 0;
}

void endSession() {
  std::lock_guard<std::mutex> lock(sessionLock());
  sys().mtxlockSessionRunning = 0;
}

bool hostStarts(const char* first, const char* second, int duration) {
  mtx_lock_func start = mtx_lock_callback_func.load();
  return start && isGoAgent() && start(first, second, duration) == 0;
}

void sendStarted(QXMessage_t& m, const char* first) {
  m.seqNo++;
  m.priority = 0;
  m.destComp = m.srcComp;
  m.srcComp = QX_MESSAGE_COMPONENT_AGENT;
  m.msgType = QX_MESSAGE_TYPE_RESPONSE;
  m.contentLen = 0;
  m.ack = 0;
  std::snprintf(m.encoding, sizeof m.encoding, "%s", "none");
  std::snprintf(m.status, sizeof m.status, "%s", "Ok");
  m.operation = QX_OPERATION_FORWARD;
  m.connType = QX_CONNECTION_NEW;
  std::snprintf(m.msg, 2048, "Mutex Profiler started with transaction id %llu File %s",
                static_cast<unsigned long long>(m.txnId), first);
  std::vector<char> line(QX_MSG_TEXT_SIZE);
  int len = 0;
  createMessage(&m, line.data(), line.size(), &len);
  QX_CTRL_LOG(0, "Info", "partial response created [%s]", line.data());
  qxSendControlBytes(line.data(), static_cast<size_t>(len));
  QX_CTRL_LOG(0, "Info", "%s", "Partial response sent successfully");
}

void handleLockProfiling(MessagePtr m, const char* clientMsg) {
  if (sessionRunning()) {
    sendQXMessage(m.release(), clientMsg, "Error:Another Mutex lock profiling Session already running",
                  kAnotherSession);
    return;
  }
  char decoded[kDecodeSize];
  decodeBody(m.get(), decoded, sizeof decoded, 0);
  QX_CTRL_LOG(0, "Info", "decoded json received for Mutex lock profiling session:[%s]", decoded);
  MutexProfileData data{};
  if (!parseJson(decoded, &data)) {
    sendQXMessage(m.release(), clientMsg, "Error:Failed to parse json", "Error:Failed to parse json");
    return;
  }
  // The name becomes part of file names the host writes.
  if (data.name[0] && !qxIsPlainFileName(data.name)) {
    sendQXMessage(m.release(), clientMsg, "Error:Invalid session name", "Error:Invalid session name");
    return;
  }
  char first[kFileNameSize], second[kFileNameSize];
  resultFileNames(data, first, second);
  // The tier, server and application names come from the collector too: a name with a path in it
  // would have the host write outside its folder.
  if (!qxIsPlainFileName(first) || !qxIsPlainFileName(second)) {
    sendQXMessage(m.release(), clientMsg, "Error:Invalid result file name", "Error:Invalid result file name");
    return;
  }
  const bool handOver = isGoAgent() && mtx_lock_callback_func.load();
  if (!beginSession(*m, handOver)) {
    sendQXMessage(m.release(), clientMsg, "Error:Another Mutex lock profiling Session already running",
                  kAnotherSession);
    return;
  }
  const long long started = my_gettimeofday();
  if (!hostStarts(first, second, data.duration)) {
    endSession();
    sendQXMessage(m.release(), clientMsg, kStartFailed, kStartFailed);
    return;
  }
  QX_CTRL_LOG(0, "Info", "Mutex lock profiling session started at:[%lld]", started);
  sendStarted(*m, first);
}

// ---- Lock-profiling result files ----

enum class Shipped { Ok, Unreadable, NoConnection };

// One result file on a bulk connection of its own: the header line announcing the bytes that
// follow, then the bytes.
Shipped shipResultFile(QXMessage_t& kept, const char* path) {
  std::string content;
  if (!qxReadFileHead(path, kResultFileLimit, content)) return Shipped::Unreadable;
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return Shipped::NoConnection;
  apr_socket_t* skt = nullptr;
  lws_handler_t handler{};
  if (create_a_temp_connection(&skt, &handler, pool) != 0) {
    if (handler.context) close_temp_connection(nullptr, &handler);
    apr_pool_destroy(pool);
    return Shipped::NoConnection;
  }
  kept.contentLen = static_cast<int64_t>(content.size());
  kept.seqNo++;
  kept.operation = QX_OPERATION_FILE;
  std::snprintf(kept.subOperation, sizeof kept.subOperation, "/mutex_profiler/%s", path);
  kept.contentType = QX_CONTENT_JSON;
  kept.msg[0] = '\0';
  std::vector<char> line(QX_MSG_TEXT_SIZE);
  int len = 0;
  createMessage(&kept, line.data(), line.size(), &len);
  send_data_through_connection(skt, &handler, line.data(), len);
  if (!content.empty()) send_data_through_connection(skt, &handler, content.data(), static_cast<int>(content.size()));
  close_temp_connection(skt, &handler);
  apr_pool_destroy(pool);
  return Shipped::Ok;
}

MessagePtr takeKeptRequest() {
  std::lock_guard<std::mutex> lock(sessionLock());
  QXSys_t& s = sys();
  MessagePtr kept(s.qxMSG);
  s.qxMSG = nullptr;
  if (!kept) s.mtxlockSessionRunning = 0;
  return kept;
}

// An unreadable file leaves the session running with its request kept (unless a newer one came).
void keepAgain(MessagePtr kept) {
  std::lock_guard<std::mutex> lock(sessionLock());
  QXSys_t& s = sys();
  if (!s.qxMSG) s.qxMSG = kept.release();
}

}  // namespace

void sendQXMessage(QXMessage_t* QXMessage, const char* clientMsg, const char* msg1, const char* msg2) {
  MessagePtr m(QXMessage);
  if (!m) return;
  if (msg1) QX_LOG("CONTROL_THREAD", "Info", "%s '%s'", msg1, clientMsg ? clientMsg : "");
  std::snprintf(m->msg, sizeof m->msg, "%.1023s", msg2 ? msg2 : "");
  char reply[kErrorSize];
  int len = 0;
  createErrorMsgRes(m.get(), reply, sizeof reply, &len);
  qxSendControlBytes(reply, static_cast<size_t>(len));
}

void SendMirexResponse(const QXMessage_t* QXMessage) {
  if (!QXMessage || !qxCurrentInstance()) return;
  QX_CTRL_LOG(0, "Info", "send mirex response to QXC for BWMID %s", QXMessage->BWMID);
  std::vector<char> line(QX_MSG_TEXT_SIZE);
  int len = 0;
  createMessageForMirex(QXMessage, line.data(), line.size(), &len);
  qxSendControlBytes(line.data(), static_cast<size_t>(len));
}

int parseMirexJson(QXMessage_t* QXMessage, int append_json) {
  if (!QXMessage) return -1;
  char decoded[kDecodeSize];
  decodeBody(QXMessage, decoded, sizeof decoded, 1);
  if (append_json) {
    const size_t used = strnlen(QXMessage->orig_message, sizeof QXMessage->orig_message);
    std::snprintf(QXMessage->orig_message + used, sizeof QXMessage->orig_message - used, "\n%s", decoded);
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::parse(decoded, nullptr, false);
  if (root.is_discarded()) return -1;
  const int duration = json_object_get_int(root, "totalDurationInSec");
  if (duration == 0) return -1;
  const int enable = json_object_get_int(root, "enable");
  if (enable != 0) QXMessage->mirex_timeout = duration;
  return enable;
}

int parseJson(const char* str, MutexProfileData* mpdata) {
  if (!str || !mpdata) return 0;
  nlohmann::ordered_json root = nlohmann::ordered_json::parse(str, nullptr, false);
  if (root.is_discarded()) return 0;
  if (root.is_object()) {
    auto name = root.find("name");
    if (name != root.end() && name->is_string())
      std::snprintf(mpdata->name, sizeof mpdata->name, "%.254s", name->get_ref<const std::string&>().c_str());
  }
  mpdata->id = json_object_get_int(root, "id");
  mpdata->duration = json_object_get_int(root, "duration");
  mpdata->sessionOverhead = json_object_get_int(root, "sessionOverhead");
  mpdata->topNmutexlocks = json_object_get_int(root, "topNmutexlocks");
  mpdata->durTopMutexlocksFind = json_object_get_int(root, "durTopMutexlocksFind");
  mpdata->maxlockcount = json_object_get_int(root, "maxlockcount");
  mpdata->maxthreadcount = json_object_get_int(root, "maxthreadcount");
  mpdata->maxstacktracecount = json_object_get_int(root, "maxstacktracecount");
  return 1;
}

void HandleQexalonMessage(char* clientMsg) {
  if (!clientMsg || !qxCurrentInstance()) return;
  MessagePtr m(new (std::nothrow) QXMessage_t{});
  if (!m) return;
  std::snprintf(m->orig_message, sizeof m->orig_message, "%s", clientMsg);
  if (parseRecdMessage(clientMsg, m.get()) != 0) {
    QX_CTRL_LOG(0, "Error", "%s", "error parsing received message");
    return;
  }
  // The body goes whatever comes of the message: its bytes are no command lines.
  const bool hasBody = m->contentLen > 0;
  const bool bodyTaken = !hasBody || takeBody(*m);
  if (m->ack) {
    QX_CTRL_LOG(0, "Info", "%s", "Message contains acknowledgement");
    return;
  }
  if (hasBody) {
    if (!bodyTaken || !closeBody(*m)) {
      QXMessage_t* refused = m.release();
      sendQXMessage(refused, refused->orig_message, "invalid message", "invalid message");
      return;
    }
    QX_CTRL_LOG(0, "Info", "body of the message recieved:[%s]", m->body);
  }
  const char* received = m->orig_message;  // lives as long as the record
  switch (m->msgName) {
    case QX_MESSAGE_MEMORY_PROFILER:
      handleMemoryProfiling(std::move(m), received);
      return;
    case QX_MESSAGE_MUTEX_LOCK:
      handleLockProfiling(std::move(m), received);
      return;
    case QX_MESSAGE_APP_MIREX_INJECT:
      break;
    default:
      return;
  }
  if (!m->BWMID[0]) return;
  const int enable = parseMirexJson(m.get(), 1);
  if (enable == -1) {
    std::snprintf(m->status, sizeof m->status, "%s", "Failed");
    QX_CTRL_LOG(0, "Error", "%s", "Failed to apply mirex Message");
    SendMirexResponse(m.get());
    return;
  }
  const QXProxyDuties* proxy = qxProxyDuties();
  if (proxy && proxy->faultInjectionForThinAgents) {
    QXMessage_t* handed = m.release();
    if (proxy->faultInjectionForThinAgents(handed, enable) != 0) return;  // the proxy's now
    m.reset(handed);
  } else {
    // No thin agents outside a proxy: a start is dropped, a stop matches nothing.
    if (enable != 0) return;
    m->stop = 1;
  }
  QX_CTRL_LOG(0, "Info", "%s", "stop mirex Message");
  SendMirexResponse(m.get());
}

QX_EXPORT void SendMutexLockResponse(const char* json_file, const char* properties_file, int) {
  if (!qxCurrentInstance()) return;
  MessagePtr kept = takeKeptRequest();
  if (!kept) return;
  const char* files[] = {json_file, properties_file};
  const char* noConnection[] = {"error while sending json for memory profiling data\n",
                                "error while sending property json for memory profiling data\n"};
  for (int i = 0; i < 2; ++i) {
    if (i == 1) QX_CTRL_LOG(0, "Info", "%s", "sending the properties file via a bulkdata connection\n");
    switch (shipResultFile(*kept, files[i] ? files[i] : "")) {
      case Shipped::Ok:
        break;
      case Shipped::Unreadable:
        keepAgain(std::move(kept));
        return;
      case Shipped::NoConnection:
        QX_LOG("CONTROL_THREAD", "Error", "%s", noConnection[i]);
        return;  // the request is dropped; the session stays marked until a later call
    }
  }
  endSession();
}
