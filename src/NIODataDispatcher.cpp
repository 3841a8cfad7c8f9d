#include "NIODataDispatcher.h"

#include <apr_network_io.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "QXAutoSensorUsingStackTrace.h"
#include "QXChunkPool.h"
#include "QXSocketManager.h"
#include "lws_handler.h"
#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"
#include "qxlb_thread_handle.h"
#include "QXBCISettings.h"

std::atomic<int> qxASSendLimitMs{5000};

struct QXASWake {
  std::mutex lock;
  std::condition_variable woken;
  bool pending = false;
};

namespace {

// Made once per record and kept with it: a waker never meets a freed one.
QXASWake* wakeOf(QXProxyInstance_t* app) {
  QXASWake* wake = app->asWake.load(std::memory_order_acquire);
  if (wake) return wake;
  auto* made = new QXASWake;
  if (app->asWake.compare_exchange_strong(wake, made, std::memory_order_acq_rel)) return made;
  delete made;
  return wake;
}

void countDrop(QXProxyInstance_t* app) { app->QXSys.discardCount.fetch_add(1, std::memory_order_relaxed); }

QXRecordBoundary asBoundary(QXProxyInstance_t* app) {
  return QXRecordBoundary{app->asPrevChunkEndedRecord, app->asSkipRecordTail};
}

// After a failed send the collector keeps no partial record (see qxResumeAtRecordBoundary).
void resumeAtRecordBoundary(QXProxyInstance_t* app, nioSettings_t* chunk) {
  if (qxResumeAtRecordBoundary(asBoundary(app), chunk) == 0) return;
  countDrop(app);
  QX_CTRL_LOG(0, "Warning", "A monitor record cut by a failed send is dropped");
}

void finishChunk(QXProxyInstance_t* app, nioSettings_t* chunk) {
  qxNoteChunkSent(asBoundary(app), chunk);
  chunk->use_len = 0;
  chunk->send_len = 0;
  moveToASWriteList();
}

nioSettings_t* chunkToSend(QXProxyInstance_t* app) {
  QXMutexGuard move(app->bufferMoveLockAS);
  return app->readListAS;
}

// Caller holds asSendLock. Whatever way the connection ends, the next one starts with a whole record.
void closeSocket(QXProxyInstance_t* app) {
  resumeAtRecordBoundary(app, chunkToSend(app));
  qxCloseSocketRecord(app->autoSensor);
  qxLwsCloseConnection(app, QX_LWS_AS);
}

// The collector in use; the collector settings when no collector entry is active.
void peerOf(QXProxyInstance_t* app, const char** host, int* port) {
  if (qxWorksThroughProxy(app)) {
    *host = app->QXSys.proxyIP;
    *port = app->QXSys.proxyPort;
  } else if (const qxc_servers_t* e = app->active_qxc.load()) {
    *host = e->qxc_host;
    *port = static_cast<int>(e->qxc_port);
  } else {
    *host = app->QXBCISetting.qxcHost;
    *port = app->QXBCISetting.qxcPort;
  }
}

// Sends the read list: 0 drained, 1 no progress, -1 a failed send. Caller holds asSendLock.
int drainReadList(QXProxyInstance_t* app) {
  while (nioSettings_t* chunk = chunkToSend(app)) {
    qxSkipLostRecordTail(asBoundary(app), chunk);
    while (chunk->use_len - chunk->send_len > 0) {
      apr_size_t size = static_cast<apr_size_t>(chunk->use_len - chunk->send_len);
      apr_status_t rv;
      {
        QxNoSigPipeScope noSigPipe;
        rv = apr_socket_send(app->autoSensor.skt, chunk->buff + chunk->send_len, &size);
      }
      chunk->send_len += static_cast<int32_t>(size);
      if (APR_STATUS_IS_TIMEUP(rv)) {
        QX_LOG("CONTROL_THREAD", "Error",
               "autoSensorBreak The collector took nothing on the auto-sensor connection for %d ms",
               qxASSendLimitMs.load());
        return -1;
      }
      if (rv != APR_SUCCESS) {
        char text[256];
        apr_strerror(rv, text, sizeof text);
        QX_CTRL_LOG(3, "Error", "Error = %s", text);
        QX_LOG("CONTROL_THREAD", "Error", "autoSensorBreak AutoSensorThread break due failed in apr_socket_send");
        return -1;
      }
      if (size == 0) return 1;
    }
    finishChunk(app, chunk);
  }
  return 0;
}

}  // namespace

void qxWakeAutoSensor(QXProxyInstance_t* app) {
  if (!app) return;
  QXASWake* wake = wakeOf(app);
  {
    std::lock_guard<std::mutex> hold(wake->lock);
    wake->pending = true;
  }
  wake->woken.notify_one();
}

bool qxWaitForAutoSensorWork(QXProxyInstance_t* app, int ms) {
  if (!app || ms <= 0) return false;
  QXASWake* wake = wakeOf(app);
  std::unique_lock<std::mutex> hold(wake->lock);
  const bool woken = wake->woken.wait_for(hold, std::chrono::milliseconds(ms), [wake] { return wake->pending; });
  wake->pending = false;
  return woken;
}

int create_autoSensor_thread() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  QX_CTRL_LOG(0, "Info", "Creating AutoSensor thread for '%s'", app->agentName ? app->agentName : "");
  if (app->QXBCISetting.autoSensor_thread_running.load()) {
    QX_LOG("CONTROL_THREAD", "Error", "AutoSensor thread already exist.");
    return 1;
  }
  if (!app->autoSensor_pool) ASNioInit();
  // The thread is detached: its end is known only from the flag it clears as its last act on the instance.
  app->QXBCISetting.autoSensor_thread_running = 1;
  apr_thread_t* thread = nullptr;
  if (qxlb_thread_create(&thread, start_autoSensor_thread, app, app->autoSensor_err_buf, sizeof app->autoSensor_err_buf,
                         app->autoSensor_pool) != 0) {
    app->QXBCISetting.autoSensor_thread_running = 0;
    QX_LOG("CONTROL_THREAD", "Error", "Error while creating Auto Sensor thread. Error = %s", app->autoSensor_err_buf);
    return 1;
  }
  app->autoSensor_thread_id = thread;
  return 0;
}

char send_autoSensor_con_req_msg_to_qxc() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  setControlAutoSensorReqMessage();
  QXBCISetting_t& bci = app->QXBCISetting;
  QX_CTRL_LOG(0, "Info", "Send message to QXC - '%s'", bci.controlAutoSensorReqMessage);
  if (app->lws_active == 1)
    return send_as_data_via_lws_socket(bci.controlAutoSensorReqMessage, bci.controlAutoSensorReqMessage_len) == 0 ? 0 : 1;
  if (qxlb_send_n_bytes(app->autoSensor.skt, bci.controlAutoSensorReqMessage, bci.controlAutoSensorReqMessage_len,
                        app->autoSensor_err_buf, sizeof app->autoSensor_err_buf) == -2) {
    QX_LOG("CONTROL_THREAD", "Error", "Unable to send the message.");
    return 1;
  }
  return 0;
}

void get_as_ip_and_port() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  socketInfo_t& as = app->autoSensor;
  get_src_addr_wrapper(&as, as.sourceIp, sizeof as.sourceIp, &as.srcPort, app->lws_active);
  const char* host = nullptr;
  int port = 0;
  peerOf(app, &host, &port);
  std::snprintf(as.dstIp, sizeof as.dstIp, "%s", host ? host : "");
  as.dstPort = port;
  app->retryFlagAS = 0;
  QX_CTRL_LOG(0, "Info",
              "AutoSensor Connection. [Source IP : Port] ['%s':%d] created with [Destination IP : Port] ['%s':%d].",
              as.sourceIp, as.srcPort, as.dstIp, as.dstPort);
}

char startASQXCollectorCommunication() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  QX_CTRL_LOG(0, "Info", "AutoSensor Thread created successfully.");
  QX_CTRL_LOG(1, "Info", "Creating socket for AutoSensor\n");
  if (qxConnectionUp(app->autoSensor)) {
    QX_CTRL_LOG(0, "Info",
                "Going to close AutoSensor connection. [Source IP : Port] ['%s':%d] [Destination IP : Port] "
                "['%s':%d].",
                app->autoSensor.sourceIp, app->autoSensor.srcPort, app->autoSensor.dstIp, app->autoSensor.dstPort);
    closeAutoSensorConnection();
  }
  const char* host = nullptr;
  int port = 0;
  peerOf(app, &host, &port);
  bool requestLineFailed = false;
  {
    // No other thread sends on the connection before its request line has gone out.
    QXMutexGuard send(app->asSendLock);
    app->autoSensor_err_buf[0] = 0;
    if (host) create_as_conn(app, host, port, app->autoSensor_err_buf, sizeof app->autoSensor_err_buf, app->autoSensor_pool);
    if (!qxConnectionUp(app->autoSensor)) {
      QX_LOG("CONTROL_THREAD", "Error", "Error while creating the AutoSensor connection with %s:%d. Error %s\n",
             host ? host : "", port, app->autoSensor_err_buf);
      return 0;
    }
    QX_CTRL_LOG(0, "Info", "AutoSensor connection created.");
    const bool websocket = app->lws_active == 1;
    if (!websocket) get_as_ip_and_port();
    if (buff_list_init_as() == 1) {
      QX_LOG("CONTROL_THREAD", "Error", "Error in buff_list_init_as");
      return 1;
    }
    app->QXSys.autosensorConnState = 1;
    if (send_autoSensor_con_req_msg_to_qxc() != 0) {
      app->QXSys.autosensorConnState = 0;
      QX_LOG("CONTROL_THREAD", "Error",
             "autoSensorBreak AutoSensorThread break due to send_autoSensor_con_req_msg_to_qxc == FAIL");
      closeSocket(app);
      requestLineFailed = true;
    } else if (websocket) {
      get_as_ip_and_port();
    }
  }
  if (!requestLineFailed) return 0;
  releaseAutoSensorRecordBuffers();
  return 1;
}

int sendDataToQXC() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return -1;
  {
    QXMutexGuard send(app->asSendLock);
    if (!app->autoSensor.skt) return -1;
    int result = drainReadList(app);
    if (result != -1) return result;
    closeSocket(app);
    app->retryFlagAS = 1;
  }
  // The record buffers are released outside the send lock: their users take it inside theirs.
  releaseAutoSensorRecordBuffers();
  return -1;
}

int send_as_data_to_qxc() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return -1;
  QXMutexGuard send(app->asSendLock);
  if (!app->autoSensor.lws_handler.wsi) {
    // As after a failed send over TCP: the thread makes the connection again.
    app->retryFlagAS = 1;
    return -1;
  }
  while (app->QXSys.autosensorConnState.load()) {
    nioSettings_t* chunk = chunkToSend(app);
    if (!chunk) break;
    qxSkipLostRecordTail(asBoundary(app), chunk);
    if (qxLwsSendChunk(QX_LWS_AS, chunk) < 0) {
      // A piece ends anywhere in a record: the connection is given up and the next one starts with a whole record.
      QX_LOG("CONTROL_THREAD", "Error", "autoSensorBreak AutoSensorThread break due to a failed websocket write");
      closeSocket(app);
      app->retryFlagAS = 1;
      return 1;
    }
    finishChunk(app, chunk);
  }
  return 0;
}

int send_AS_data() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return -1;
  return app->lws_active == 1 ? send_as_data_to_qxc() : sendDataToQXC();
}

void flushData() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  moveCommonPartialToReadList();
  for (int i = 0; i < 100; ++i) {
    if (app->lws_active != 1 && !app->autoSensor.skt) return;
    if (send_AS_data() < 1) return;
  }
}

int checkAndStopThreadAS() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  if (app->server.testRunRunning.load() && app->server.retryForAutoSensorConn.load() &&
      !app->QXSys.closeCtrlConFlag.load())
    return 0;
  QX_LOG("CONTROL_THREAD", "Error", "AutoSensor thread is to be stopped");
  flushData();
  cleanAutoSensorThread();
  return 1;
}

char stopNIO() {
  flushData();
  cleanAutoSensorThread();
  return 1;
}

void cleanAutoSensorThread() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QX_CTRL_LOG(0, "Info", "Going to Exit AutoSensor thread of ['%s':'%d'] with ['%s':'%d']", app->autoSensor.sourceIp,
              app->autoSensor.srcPort, app->autoSensor.dstIp, app->autoSensor.dstPort);
  closeAutoSensorConnection();
  toStopASThread = 0;
  QX_CTRL_LOG(1, "Info", "Value of autoSensor_thread_running : '%c' set.", '0');
  // The last touch of the instance: from here on a start may make the next thread.
  app->QXBCISetting.autoSensor_thread_running = 0;
}

void closeAutoSensorConnection() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  releaseAutoSensorRecordBuffers();
  QXMutexGuard send(app->asSendLock);
  closeSocket(app);
}

const char* nioASDataDispatcherToString() { return nullptr; }
