#include "QXDataPool.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <string>

#include "QXInstance.h"
#include "qxlb_mem_pool.h"
#include "qxlb_format.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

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

// The pool takes the records of a running run, and those that belong to it once its stop has come.
bool takesRecordsOfTheRun(const QXProxyInstance_t* app) {
  return app->server.testRunRunning.load(std::memory_order_relaxed) || tlClosingRun ||
         qxWritesHeldRecordsOf(app->dataPoolRun.load(std::memory_order_relaxed));
}

int appendRecord(const RecordPieces& rec) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !takesRecordsOfTheRun(app)) return QX_APPEND_OK;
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

bool qxDumpAnnouncement(const char* data, int len) {
  if (!data || len <= 0) return false;
  QXProxyInstance_t* app = qxCurrentInstance();
  // With no run taking records there is no stream the id could reach: a start renumbers.
  if (!app || !takesRecordsOfTheRun(app)) return true;
  std::string_view part(data, static_cast<size_t>(len));
  if (appendRecord(RecordPieces{&part, 1, part.size()}) == QX_APPEND_OK) return true;
  // A pool never set up carries nothing to a collector, the records that would use the id included.
  QXMutexGuard write(app->bufferWriteLock);
  return app->dataChunkLimit == 0;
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

void dumpQxDataOverRecord() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) app->server.isTenRecordDump = 1;
  static constexpr char kDataOver[] = "10,\n";
  dumpData(kDataOver, static_cast<int>(sizeof kDataOver - 1));
}

void qxSetClosingRunRecords(bool closing) { tlClosingRun = closing; }

apr_thread_mutex_t* qxRunDataLock() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  qxEnsureInstanceMutex(app, &app->runDataLock);
  return app->runDataLock;
}
