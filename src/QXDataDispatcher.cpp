#include "QXDataDispatcher.h"
#include "bt/QXBTTags.h"
#include "http/QXHttpHeaderDictionary.h"

#include <apr_time.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "QXAutoInstrumentation.h"
#include "QXChunkPool.h"
#include "QXDataStream.h"
#include "QXMetaDataResend.h"
#include "QXMethodManager.h"
#include "QXMonitorCommon.h"
#include "QXSQLProcessor.h"
#include "Server.h"
#include "bt/QXBTManager.h"
#include "bt/QXBTMonitor.h"
#include "control_thread.h"
#include "dynamicDiagnostic/QXDynamicSettings.h"
#include "lws_handler.h"
#include "qxbt/qxbt_rule_file.h"
#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"
#include "qxlb_format.h"
#include "qxlb_thread_handle.h"
#include "qxlb_wall_clock.h"
#include "QXBCISettings.h"

std::atomic<int> maxBuffers{1000};
std::atomic<int> dataBufferSize{102400};
std::atomic<void (*)(const char* data, int len)> qxDataRecordSink{nullptr};

namespace {

using RecordPieces = QXRecordPieces;

// The data pool's lists in the instance record; list moves and the append are shared with the auto-sensor pool.
const QXChunkPoolRefs kDataPool{&QXProxyInstance_t::QXBCIAgentBB,  &QXProxyInstance_t::QXCollectorBB,
                                &QXProxyInstance_t::writeList,     &QXProxyInstance_t::writeListLast,
                                &QXProxyInstance_t::readList,      &QXProxyInstance_t::readListLast,
                                &QXProxyInstance_t::writeListSize, &QXProxyInstance_t::readListSize,
                                &QXProxyInstance_t::bufferMoveLock, &QXProxyInstance_t::bufferWriteLock,
                                false,                              &QXProxyInstance_t::dataPoolRun};

// Set while this thread writes the last records of a run that is no longer marked running.
thread_local bool tlClosingRun = false;

// True while the pool may allocate one more chunk.
bool poolMayGrow(const QXProxyInstance_t* app) {
  return app->dataChunkCount < app->dataChunkLimit && qxPoolHasRoom(app->dataChunkBytes, app->dataChunkSize);
}

// A chunk the pool may still allocate joins the write list. Caller holds the write lock.
bool growPool(QXProxyInstance_t* app) {
  if (!poolMayGrow(app)) return false;
  nioSettings_t* chunk = qxNewChunk(app->dataChunkSize);
  if (!chunk) return false;
  ++app->dataChunkCount;
  app->dataChunkBytes += app->dataChunkSize;
  qxChunkToWriteList(app, kDataPool, chunk);
  return true;
}

// The append: fits, is split across two chunks, or ends with one of the negative codes. Caller holds the write lock.
int appendPieces(QXProxyInstance_t* app, const RecordPieces& rec) { return qxAppendToChunks(app, kDataPool, rec, growPool); }

void handToSink(const RecordPieces& rec) {
  void (*sink)(const char*, int) = qxDataRecordSink.load(std::memory_order_acquire);
  if (!sink) return;
  std::string record(rec.total, '\0');
  rec.copy(record.data(), 0, rec.total);
  sink(record.data(), static_cast<int>(record.size()));
}

int appendRecord(const RecordPieces& rec) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !(app->server.testRunRunning.load(std::memory_order_relaxed) || tlClosingRun || qxWritesHeldEnd()))
    return QX_APPEND_OK;
  if (rec.total == 0) return QX_APPEND_OK;
  handToSink(rec);
  if (qxAppendToCurrentChunk(app, kDataPool, rec)) return QX_APPEND_OK;
  int result;
  int writeCount = 0;
  int readCount = 0;
  bool warn = false;
  {
    QXMutexGuard write(app->bufferWriteLock);
    result = appendPieces(app, rec);
    if (result < 0 && app->QXSys.discardCount.load(std::memory_order_relaxed) % 1000 == 999) {
      QXMutexGuard move(app->bufferMoveLock);
      warn = true;
      writeCount = app->writeListSize;
      readCount = app->readListSize;
    }
  }
  if (warn)
    QX_LOG("CONTROL_THREAD", "Error",
           "QXDataDispatcher - dumpData(): Warning - No space left in buffer or thread is not initialized for "
           "sending data to QXCollector. Return = %d, writeListSize = %d readListSize = %d",
           result, writeCount, readCount);
  return result;
}

}  // namespace

const QXChunkPoolRefs& qxDataPoolRefs() { return kDataPool; }

void initDataBufferLocks() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->control_pool) return;
  if (!app->data_pool) {
    QXMutexGuard pool(app->controlPoolLock);
    apr_pool_create(&app->data_pool, app->control_pool);
  }
  qxEnsureNestedMutex(&app->bufferWriteLock, app->data_pool);
  qxEnsureNestedMutex(&app->bufferMoveLock, app->data_pool);
  // The application-log pool's, made with the data pool's so they exist before any host line arrives.
  qxEnsureNestedMutex(&app->logBufferWriteLock, app->data_pool);
  qxEnsureNestedMutex(&app->logBufferMoveLock, app->data_pool);
}

int buff_list_init() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  QXMutexGuard write(app->bufferWriteLock);
  {
    QXMutexGuard move(app->bufferMoveLock);
    if (app->writeList) return 0;
  }
  int count = app->QXSys.dataBuffMaxCount;
  const char* type = app->QXBCISetting.agentType;
  if (!QXProxy.proxyServerFlag && type && strcasecmp(type, "php") == 0) count /= 32;
  int size = app->QXSys.bciDataBufferMaxSize;
  maxBuffers = count;
  dataBufferSize = size;
  if (count <= 0) return 0;
  if (size <= 0) return 1;
  app->dataChunkSize = size;
  if (app->dataChunkLimit == 0) app->dataPrevChunkEndedRecord = true;  // the stream starts at a record boundary
  // A set-up while every chunk waits to be sent adds a full set; the pool as a whole stays within its caps.
  const int cap = std::max(app->dataChunkCount, qxPoolChunkCap(size));
  if (app->dataChunkLimit > cap - count) {
    QX_LOG("CONTROL_THREAD", "Warning", "Data pool held to %d chunks of %d bytes (%lld bytes at most)", cap, size,
           QX_MAX_POOL_BYTES);
    app->dataChunkLimit = cap;
  } else {
    app->dataChunkLimit += count;
  }
  // A pool at its caps is ready: its chunks come back to the write list once they are sent.
  if (!poolMayGrow(app)) return 0;
  return growPool(app) ? 0 : 1;
}

int addDataInSendBuffer(const char* data, int bytesToWrite) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !data || bytesToWrite <= 0) return QX_APPEND_OK;
  std::string_view part(data, static_cast<size_t>(bytesToWrite));
  return appendPieces(app, RecordPieces{&part, 1, part.size()});
}

void dumpData(const char* data, int len) {
  if (!data || len <= 0) return;
  std::string_view part(data, static_cast<size_t>(len));
  appendRecord(RecordPieces{&part, 1, part.size()});
}

void dumpDataParts(std::initializer_list<std::string_view> parts) {
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  appendRecord(RecordPieces{parts.begin(), parts.size(), total});
}

int dumpDataPieces(const std::string_view* parts, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += parts[i].size();
  return appendRecord(RecordPieces{parts, count, total});
}

void moveToReadList() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) qxCurrentChunkToReadList(app, kDataPool);
}

void moveToWriteList() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) qxSentChunkToWriteList(app, kDataPool);
}

void movePartialToReadList() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxPartialChunkToReadList(app, kDataPool);
}

void flushCommonData() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  movePartialToReadList();
  // Not while a run's last records go in under the run-data lock: the data thread flushes right after.
  // The service step exists only while a data connection is up.
  if (tlClosingRun || !app->dataConnService) return;
  for (int i = 0; i < 100; ++i)
    if (app->dataConnService() != 1) break;
}

void qxCloseRunRecords(uint32_t run) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXMutexGuard hold(qxRunDataLock());
  if (app->dataPoolRun.load() != run) return;
  if (app->runRecordsOpen.exchange(0)) {
    tlClosingRun = true;
    dumpFpFromBusyList();
    if (!app->server.isTenRecordDump.load()) dumpQxDataOverRecord();
    tlClosingRun = false;
  }
  if (app->bufferWriteLock)
    qxSealPoolRun(app, kDataPool);
  else
    app->dataPoolRun.fetch_add(1);
}

void qxLogRunDrops() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QX_LOG("CONTROL_THREAD", "Info", "Run ended: records dropped = %d", app->QXSys.discardCount.exchange(0));
}

int qxFormatRecordLine(char* buf, int size, const char* format, ...) {
  if (!buf || size < 2) return 0;
  va_list ap;
  va_start(ap, format);
  int n = qxlb_vformat(buf, size, format, ap);
  va_end(ap);
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  if (n < size) return n;
  // Cut at the buffer: the last byte kept becomes the newline, so the line never merges with the next.
  buf[size - 2] = '\n';
  buf[size - 1] = 0;
  return size - 1;
}

// ---- Data thread and data connection ----

std::atomic<int> qxDataRetryWaitMs{60000};

namespace {

constexpr int QX_ERROR_TEXT_SIZE = 1024;
constexpr int QX_DRAIN_PERIOD_MS = 100;
constexpr int QX_TAG_RECORD_SIZE = 5120;

// The run the data thread serves goes on, or a start is under way that the thread will serve.
bool runGoesOn(const QXProxyInstance_t* app) {
  const Server_t& s = app->server;
  return ((s.testRunRunning.load() && s.retryForDataConn.load()) || s.startInProgress.load()) &&
         !app->QXSys.closeCtrlConFlag.load();
}

bool controlGoingAway(const QXProxyInstance_t* app) {
  return !QXProxy.proxyServerFlag && (app->QXSys.closeCtrlConFlag.load() || closeCtrlThread.load());
}

void sleepMs(int ms) { apr_sleep(apr_time_from_msec(ms)); }

void copyAddress(char (&dst)[16], const char* src) { std::snprintf(dst, sizeof dst, "%s", src ? src : ""); }

const char* peerHost(const QXProxyInstance_t* app) {
  if (qxWorksThroughProxy(app)) return app->QXSys.proxyIP;
  const qxc_servers_t* e = app->active_qxc.load();
  return e ? e->qxc_host.load() : nullptr;
}

int peerPort(const QXProxyInstance_t* app) {
  if (qxWorksThroughProxy(app)) return app->QXSys.proxyPort;
  const qxc_servers_t* e = app->active_qxc.load();
  return e ? static_cast<int>(e->qxc_port) : 0;
}

void connectData(QXProxyInstance_t* app, char* error_buf) {
  const char* host = peerHost(app);
  if (!host) return;
  if (!qxWorksThroughProxy(app)) QX_CTRL_LOG(0, "Info", "Connecting the data connection to %s:%d", host, peerPort(app));
  create_data_conn(app, host, peerPort(app), error_buf, QX_ERROR_TEXT_SIZE, app->data_pool);
}

// Straight onto the data connection, ahead of whatever the pool holds. True when the bytes went out whole.
bool sendOnDataConnection(const char* data, int len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || len <= 0) return app != nullptr;
  if (app->lws_active == 1) return send_data_via_lws_socket(data, len) == 0;
  char error_buf[QX_ERROR_TEXT_SIZE] = "";
  return qxlb_send_n_bytes(app->dataSkt.skt.load(), data, len, error_buf, sizeof error_buf) == len;
}

bool intoPool(const char* data, int len) {
  dumpData(data, len);
  return true;
}

// Records 99, 110 and 111 open every data connection of an agent that is not a proxy client, and the
// record 5 of the request's pseudo method, whose id every record 4 carries. They go out first, not
// through the pool: the collector reads a data connection from its first record, and a pool full of
// what the last connection left must not keep them off, nor hold records that use the id ahead of
// its announcement. False when a send failed.
bool writeOpeningRecords(QXProxyInstance_t* app) {
  if (qxWorksThroughProxy(app)) return true;
  QX_CTRL_LOG(0, "Info", "Dumped 99 record, skt = %p,proxy flag:%d,and proxy mode:%d",
              static_cast<void*>(app->dataSkt.skt.load()), QXProxy.proxyServerFlag, app->QXSys.proxyMode);
  if (!writeNewConnectionRecord(sendOnDataConnection)) return false;
  if (app->QXSys.enableTagsSupport && !(writeTagRecord(sendOnDataConnection) && writeAttrRecord(sendOnDataConnection)))
    return false;
  return qxAnnounceDefaultMethod(sendOnDataConnection);
}

bool isLostConnection(apr_status_t rv) {
  return rv != APR_SUCCESS && !APR_STATUS_IS_EAGAIN(rv) && !APR_STATUS_IS_TIMEUP(rv);
}

QXRecordBoundary dataBoundary(QXProxyInstance_t* app) {
  return QXRecordBoundary{app->dataPrevChunkEndedRecord, app->dataSkipRecordTail};
}

nioSettings_t* chunkToSend(QXProxyInstance_t* app) {
  QXMutexGuard move(app->bufferMoveLock);
  return app->QXCollectorBB;
}

// The next chunk this connection may send: the head of the read list, after the records of earlier
// runs there were dropped; null when there is none, or when the head holds a later run's records
// (they wait for a connection of their own run).
nioSettings_t* chunkOfThisRun(QXProxyInstance_t* app) {
  qxDropRecordsOfRunsBefore(app, app->dataConnRun);
  nioSettings_t* chunk = chunkToSend(app);
  return chunk && chunk->run == app->dataConnRun ? chunk : nullptr;
}

// The connection ends: what the collector may lack goes out on the next connection from a record
// boundary on; a record whose start has gone is counted as dropped.
void endDataStream(QXProxyInstance_t* app, apr_socket_t* plain) {
  const int lost = plain ? qxDataStreamEnd(app, plain)
                         : qxResumeAtRecordBoundary(dataBoundary(app), chunkToSend(app));
  if (lost == 0) return;
  app->QXSys.discardCount.fetch_add(lost, std::memory_order_relaxed);
  QX_CTRL_LOG(0, "Warning", "A record cut by the end of the data connection is dropped");
}

enum class DataStep { Connect, RetryWait, Drain, End };

// What the stop check decided.
enum class StopCheck { GoOn, Ended, NewRun };

// The run's last records are in and went out as far as the connection takes them.
void closeAndFlushRun(QXProxyInstance_t* app) {
  qxCloseRunRecords(app->dataConnRun);
  flushCommonData();
}

// The connection ends once its peer has acknowledged what it took, and what of the run did not reach
// the collector is dropped and counted; the run's drop count is logged.
void endConnectionOfRun(QXProxyInstance_t* app) {
  if (qxConnectionUp(app->dataSkt)) close_data_connection();
  qxDropRecordsOfRunsBefore(app, app->dataConnRun + 1);
  qxLogRunDrops();
}

// The run this connection serves ends: the open transactions and record 10 close its records (unless
// the control thread did so already), the rest of the run goes out, then the connection ends.
void endRunOfConnection(QXProxyInstance_t* app) {
  closeAndFlushRun(app);
  endConnectionOfRun(app);
}

// True when the thread goes on after the run it served: a new run goes on, or a run that began and
// ended while this connection served the one before has its records in the pool (up to its record
// 10), which go out on a connection of their own. Caller holds the run-data lock.
bool anotherRunToServe(QXProxyInstance_t* app) {
  return runGoesOn(app) || (!controlGoingAway(app) && qxEndedRunWaits(app));
}

// The stop sequence: the run ends; its data are released before its connection goes, unless the
// thread serves another run next (on a connection of its own).
StopCheck runStopSequence(QXProxyInstance_t* app) {
  QX_CTRL_LOG(2, "Error", "BCI Data thread is to be stopped. Server.isTenRecordDump = %d.",
              app->server.isTenRecordDump.load());
  closeAndFlushRun(app);
  bool released = false;
  {
    QXMutexGuard run(qxRunDataLock());
    if (!anotherRunToServe(app)) {
      free_agent_data();
      released = true;
    }
  }
  endConnectionOfRun(app);
  QXMutexGuard run(qxRunDataLock());
  if (anotherRunToServe(app)) {
    QX_CTRL_LOG(0, "Info", "%s", runGoesOn(app) ? "A new run began while the data thread was stopping: it serves the new run"
                                                : "The records of a run that ended meanwhile wait: the data thread connects for them");
    return StopCheck::NewRun;
  }
  if (qxDropRecordsOfRunsBefore(app, app->dataPoolRun.load()) > 0) qxLogRunDrops();
  if (!released) free_agent_data();
  QX_CTRL_LOG(0, "Info", "dataConnectionBreak Control connecton already closed. Going to closing data thread");
  clean_data_thread();
  return StopCheck::Ended;
}

StopCheck stopCheck(QXProxyInstance_t* app) {
  {
    QXMutexGuard run(qxRunDataLock());
    // A connection serves one run: once the pool takes a later run's records, this one has ended.
    if (runGoesOn(app) && app->dataPoolRun.load() == app->dataConnRun) return StopCheck::GoOn;
  }
  return runStopSequence(app);
}

DataStep afterStopCheck(StopCheck c, DataStep goOn) {
  switch (c) {
    case StopCheck::GoOn: return goOn;
    case StopCheck::NewRun: return DataStep::Connect;
    case StopCheck::Ended: break;
  }
  return DataStep::End;
}

// A start that goes on has not yet applied its keywords (the run's number among them): the new run's
// connection opens, and announces the run, once they are applied.
void waitForStartToFinish(QXProxyInstance_t* app) {
  while (app->server.startInProgress.load() && !controlGoingAway(app)) sleepMs(20);
}

// Steps 2 to 11: connect, set up the pool, send the request line, write the opening records.
DataStep connectStep(QXProxyInstance_t* app) {
  app->QXSys.dataConnState = 0;
  app->dataConnUp = 0;
  if (qxConnectionUp(app->dataSkt)) {
    socketInfo_t& d = app->dataSkt;
    QX_CTRL_LOG(0, "Info",
                "dataConnectionBreak Going to close Data connection. [Source IP : Port] ['%s':%d] [Destination IP : "
                "Port] ['%s':%d].",
                d.sourceIp, d.srcPort, d.dstIp, d.dstPort);
    close_data_connection();
  }
  waitForStartToFinish(app);
  {
    // The run this connection serves: the one that goes on, else an ended run whose records wait.
    QXMutexGuard run(qxRunDataLock());
    app->dataConnRun = qxRunToServe(app, runGoesOn(app));
  }
  if (controlGoingAway(app)) {
    clean_data_thread();
    return DataStep::End;
  }
  char error_buf[QX_ERROR_TEXT_SIZE] = "";
  connectData(app, error_buf);
  if (!qxConnectionUp(app->dataSkt)) {
    const QXBCISetting_t& bci = app->QXBCISetting;
    QX_LOG("CONTROL_THREAD", "Error", "Error while creating the data connection with %s:%d. Error %s\n",
           bci.qxcHost ? bci.qxcHost : "", bci.qxcPort, error_buf);
    return DataStep::RetryWait;
  }
  qxDataStreamBegin(app);
  QX_CTRL_LOG(0, "Info", "Data connection created.");
  // A thread that goes on from the run before to the new one was not started by the new run's start,
  // which marks the data connection busy only for a thread it starts.
  if (runGoesOn(app)) app->server.controlCommunicationBusyFlag = 1;
  if (controlGoingAway(app)) {
    clean_data_thread();
    return DataStep::End;
  }
  if (app->lws_active != 1) {
    get_data_ip_and_port();
    apr_socket_t* skt = app->dataSkt.skt.load();
    apr_socket_opt_set(skt, APR_SO_NONBLOCK, 0);
    apr_socket_timeout_set(skt, -1);
  }
  if (buff_list_init() != 0) {
    // The thread ends, but as a thread that ended: the next start starts a new one.
    QX_LOG("CONTROL_THREAD", "Error", "Error in buff_list_init");
    clean_data_thread();
    return DataStep::End;
  }
  if (send_data_con_req_msg_to_qxc() != 0) {
    QX_LOG("CONTROL_THREAD", "Error", "dataConnectionBreak due to send_data_con_req_msg_to_qxc() == FAIL ");
    close_data_connection();
    return DataStep::Connect;
  }
  if (app->lws_active == 1) get_data_ip_and_port();
  app->QXSys.dataConnState = 1;
  app->dataConnUp = 1;
  app->dataConnService = app->lws_active == 1 ? processDataLws : processData;
  if (!writeOpeningRecords(app)) {
    QX_LOG("CONTROL_THREAD", "Error", "dataConnectionBreak due to a failed send of the opening records");
    close_data_connection();
    return DataStep::RetryWait;
  }
  // The header ids that files gave while no data connection could carry record 6 go out ahead of the
  // pool, which may already hold records 12 and 13 that use them.
  if (!qxAnnounceHeaderEntries(qxWorksThroughProxy(app) ? intoPool : sendOnDataConnection)) {
    QX_LOG("CONTROL_THREAD", "Error", "dataConnectionBreak due to a failed send of the header ids");
    close_data_connection();
    return DataStep::RetryWait;
  }
  // The method ids and pattern BTs that files gave while no data connection could carry records 5 and 7.
  // A new test run gets every cached id again instead.
  if (app->server.doNotDumpMetaData.load() == 0) {
    qxAnnounceNumberedMethods();
    qxbt_announce_rule_store();
  } else {
    dumpALLMetaDataOnTestStart();
  }
  return DataStep::Drain;
}

int serviceStep(QXProxyInstance_t* app) { return app->dataConnService ? app->dataConnService() : -1; }

// Step 12: every 100 ms the pool goes out, with a heart-beat now and then.
DataStep drainStep(QXProxyInstance_t* app) {
  for (;;) {
    StopCheck c = stopCheck(app);
    if (c != StopCheck::GoOn) return afterStopCheck(c, DataStep::Drain);
    int r = serviceStep(app);
    while (r == 1 && app->QXSys.dataConnState.load()) {
      sleepMs(QX_DRAIN_PERIOD_MS);
      qxlb_wall_clock_check();
      handleHeartBeat();
      r = serviceStep(app);
    }
    if (r == -1 || app->QXSys.dataConnState.load() == 0) {
      QX_LOG("CONTROL_THREAD", "Error", "dataConnectionBreak Data due to qxApplication->QXSys.dataConnState == 0 ");
      close_data_connection();
      return DataStep::RetryWait;
    }
    sleepMs(QX_DRAIN_PERIOD_MS);
    if (app->QXSys.retryFlag.load() || app->QXSys.closeCtrlConFlag.load()) {
      QX_LOG("CONTROL_THREAD", "Error", "dataConnectionBreak Going to close data connection and stop Data thread.");
      endRunOfConnection(app);
      clean_data_thread();
      return DataStep::End;
    }
    qxlb_wall_clock_check();
    movePartialToReadList();
    handleHeartBeat();
  }
}

// Step 13: the wait before the next connect; a stop during the wait is not kept waiting.
DataStep retryWaitStep(QXProxyInstance_t* app) {
  StopCheck c = stopCheck(app);
  if (c != StopCheck::GoOn) return afterStopCheck(c, DataStep::Connect);
  QX_CTRL_LOG(0, "Info", "Going to retry data connection after 60 sec.");
  const apr_time_t begun = apr_time_now();
  while (apr_time_now() < begun + apr_time_from_msec(qxDataRetryWaitMs.load())) {
    if (!runGoesOn(app)) return afterStopCheck(stopCheck(app), DataStep::Connect);
    sleepMs(20);
  }
  return DataStep::Connect;
}

}  // namespace

apr_thread_mutex_t* qxRunDataLock() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  qxEnsureInstanceMutex(app, &app->runDataLock);
  return app->runDataLock;
}

int check_data_thread() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  QXBCISetting_t& bci = app->QXBCISetting;
  QX_CTRL_LOG(0, "Info", "Creating Data thread for  '%s'", bci.appName ? bci.appName : "");
  if (bci.data_thread_running.load()) {
    QX_LOG("CONTROL_THREAD", "Error", "Data thread already exist.");
    return 1;
  }
  initDataBufferLocks();
  // Marked running before it exists: a thread that ends at once cannot be overtaken by this store.
  bci.data_thread_running = 1;
  app->server.controlCommunicationBusyFlag = 1;
  char error_buf[QX_ERROR_TEXT_SIZE] = "";
  if (qxlb_thread_create(&app->data_thread_id, start_data_thread, app, error_buf, sizeof error_buf,
                         app->data_pool) != 0) {
    bci.data_thread_running = 0;
    app->server.controlCommunicationBusyFlag = 0;
    QX_LOG("CONTROL_THREAD", "Error", "Error while creating data thread. Error = %s", error_buf);
    return 1;
  }
  return 0;
}

void* APR_THREAD_FUNC start_data_thread(apr_thread_t* thd, void* data) {
  auto* app = static_cast<QXProxyInstance_t*>(data);
  if (!app) return nullptr;
  tlqxApplication = app;
  QX_CTRL_LOG(0, "Info", "Data Thread created successfully.");
  DataStep step = DataStep::Connect;
  while (step != DataStep::End) {
    switch (step) {
      case DataStep::Connect: step = connectStep(app); break;
      case DataStep::Drain: step = drainStep(app); break;
      case DataStep::RetryWait: step = retryWaitStep(app); break;
      case DataStep::End: break;
    }
  }
  return nullptr;
}

int processData() {
  QXProxyInstance_t* app = qxCurrentInstance();
  apr_socket_t* skt = app ? app->dataSkt.skt.load() : nullptr;
  if (!skt) return -1;
  qxDataStreamRelease(app, skt);
  for (;;) {
    nioSettings_t* chunk = chunkOfThisRun(app);
    if (!chunk) return 0;
    qxSkipLostRecordTail(dataBoundary(app), chunk);
    qxDataStreamChunkBegins(app, chunk);
    while (chunk->use_len - chunk->send_len > 0) {
      // Bytes written after the collector has closed its side would be lost without anyone knowing.
      if (qxDataPeerHasClosed(skt)) {
        QX_CTRL_LOG(0, "Error", "The collector closed the data connection, dataLen = %d", chunk->use_len - chunk->send_len);
        return -1;
      }
      apr_size_t len = static_cast<apr_size_t>(chunk->use_len - chunk->send_len);
      apr_status_t rv;
      {
        QxNoSigPipeScope noSigPipe;
        rv = apr_socket_send(skt, chunk->buff + chunk->send_len, &len);
      }
      chunk->send_len += static_cast<int32_t>(len);
      app->dataStreamSent += len;
      if (isLostConnection(rv)) {
        char text[256];
        apr_strerror(rv, text, sizeof text);
        QX_CTRL_LOG(0, "Error", "Error = %s, dataLen = %d", text, chunk->use_len - chunk->send_len);
        return -1;
      }
      if (len == 0) return 1;
    }
    qxDataStreamChunkSent(app, chunk, skt);
    qxDataStreamRelease(app, skt);
  }
}

int processDataLws() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->dataSkt.lws_handler.wsi) return -1;
  for (;;) {
    nioSettings_t* chunk = chunkOfThisRun(app);
    if (!chunk) return 0;
    qxSkipLostRecordTail(dataBoundary(app), chunk);
    const int lastPiece = qxLwsSendChunk(QX_LWS_DATA, chunk);
    if (lastPiece < 0) return -1;
    // A chunk that ends inside a record (the rest is at the head of the next chunk) gets no
    // newline of its own: it would cut that record in two.
    const bool endsRecord = chunk->use_len > 0 && chunk->buff[chunk->use_len - 1] == '\n';
    qxDataStreamChunkSent(app, chunk, nullptr);
    if (lastPiece > 1 && endsRecord && send_data_via_lws_socket("\n", 1) != 0) return -1;
  }
}

void handleHeartBeat() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  int period = app->QXSys.qxcBciDataConnectionHeartBeat;
  if (period <= 0) return;
  if (app->heartBeatExpiryCnt.fetch_sub(1) - 1 >= 1) return;
  // Only through the pool: there it lands between two records, never inside one. A heart-beat that
  // finds no room is no record lost: it is not counted as dropped.
  static constexpr std::string_view kHeartBeat{"\n"};
  if (dumpDataPieces(&kHeartBeat, 1) < 0) app->QXSys.discardCount.fetch_sub(1, std::memory_order_relaxed);
  app->heartBeatExpiryCnt = period;
}

char send_data_con_req_msg_to_qxc() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  setControlDataReqMessage();
  const QXBCISetting_t& bci = app->QXBCISetting;
  QX_CTRL_LOG(0, "Info", "Sending message to QXC  - '%s'", bci.controlDataReqMessage);
  if (app->lws_active == 1) return send_data_via_lws_socket(bci.controlDataReqMessage, bci.controlDataReqMessage_len) == 0 ? 0 : 1;
  apr_socket_t* skt = app->dataSkt.skt.load();
  char error_buf[QX_ERROR_TEXT_SIZE] = "";
  if (qxlb_send_n_bytes(skt, bci.controlDataReqMessage, bci.controlDataReqMessage_len, error_buf, sizeof error_buf) ==
      -2) {
    QX_CTRL_LOG(0, "Error", "Unable to send control req message. Going to closing connection");
    return 1;
  }
  qxlb_send_n_bytes(skt, "\n", 1, error_buf, sizeof error_buf);
  return 0;
}

void get_data_ip_and_port() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  socketInfo_t& d = app->dataSkt;
  char ip[64] = "";
  int port = 0;
  if (get_src_addr_wrapper(&d, ip, sizeof ip, &port, app->lws_active) == 0) {
    copyAddress(d.sourceIp, ip);
    d.srcPort = port;
  }
  copyAddress(d.dstIp, peerHost(app));
  d.dstPort = peerPort(app);
  QX_CTRL_LOG(0, "Info", "Data connection. [Source IP : Port] ['%s':%d] created with [Destination IP : Port] ['%s':%d].",
              d.sourceIp, d.srcPort, d.dstIp, d.dstPort);
}

void close_data_connection() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  socketInfo_t& d = app->dataSkt;
  qxLwsCloseConnection(app, QX_LWS_DATA);
  QX_CTRL_LOG(0, "Info", "Going to close Data connection of %s:%d with %s:%d.\n", d.sourceIp, d.srcPort, d.dstIp,
              d.dstPort);
  app->server.controlCommunicationBusyFlag = 0;
  app->dataConnUp = 0;
  app->dataConnService = nullptr;
  apr_socket_t* plain = app->lws_active == 1 ? nullptr : d.skt.load();
  if (app->bufferMoveLock) endDataStream(app, plain);
  qxCloseSocketRecord(d);
}

void clean_data_thread() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  const socketInfo_t& d = app->dataSkt;
  QX_CTRL_LOG(0, "Info", "dataConnectionBreak Going to clean Data connection of %s:%d with %s:%d.\n", d.sourceIp,
              d.srcPort, d.dstIp, d.dstPort);
  close_data_connection();
  app->QXBCISetting.data_thread_running = 0;
  QX_CTRL_LOG(0, "Info", "Closing Data thread.");
}

void free_agent_data() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXMutexGuard run(qxRunDataLock());
  if (app->QXSQLProcessor.preparedQueryIDLookup) free_preparedQueryIDLookup();
  // No counter may refer to a BT of the run that ends; the report of the next run names only its own.
  unbindAggregateBTs();
  if (app->manager.bt_obj_map_lock) {
    QXMutexGuard bt(app->manager.bt_obj_map_lock);
    free_BTObjMap();
  }
  free_methodHashMapNode();
  if (app->threadBasedModelMap) {
    QXMutexGuard models(app->controlThreadTmpLock);
    free_threadBasedModelMap();
  }
  // The dense counter indices go with the counters: ids of the next run start from index 0 again.
  Free_Tag_Map();
  Free_BT_Tag_Map();
  free_methodbasedBTHash();
  free_HttpHashMapNode();
  // A run's rule files give only the tag lists they name: the next run starts with none.
  freeTagDefinitions();
  initQXDynamicSettings();
  setdefaultValues();
}

bool writeNewConnectionRecord(QXRecordWriter write) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return false;
  char record[1024];
  int n = qxFormatRecordLine(record, sizeof record, "\n%d,NewConnection,FPGVersion:%s\n", QX_EV_NEW_CONNECTION,
                             app->server.fpgVID);
  return write(record, n);
}

namespace {

// Records 110 and 111: the id, a comma, the JSON text, a newline.
bool writeStaticJsonRecord(QXRecordWriter write, int id, const char* json) {
  auto record = std::make_unique<char[]>(QX_TAG_RECORD_SIZE);
  int n = qxFormatRecordLine(record.get(), QX_TAG_RECORD_SIZE, "%d,%s\n", id, json);
  return write(record.get(), n);
}

}  // namespace

bool writeTagRecord(QXRecordWriter write) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const char* json = app ? app->QXBCISetting.json_tag : nullptr;
  return !(json && json[0]) || writeStaticJsonRecord(write, CATPURE_TAG_STATIC, json);
}

bool writeAttrRecord(QXRecordWriter write) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const char* json = app ? app->QXBCISetting.tierAttr : nullptr;
  return !(json && std::strlen(json) >= 3) || writeStaticJsonRecord(write, CATPURE_ATTRIBUTES_STATIC, json);
}

void dumpNewConnectionRecord() { writeNewConnectionRecord(intoPool); }
void tag_record() { writeTagRecord(intoPool); }
void attr_record() { writeAttrRecord(intoPool); }
