#include "QXDataDispatcher.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

int maxBuffers = 1000;
int dataBufferSize = 102400;
void (*qxDataRecordSink)(const char* data, int len) = nullptr;

namespace {

// A record given as consecutive pieces; copies take any byte range of it.
struct RecordPieces {
  const std::string_view* parts;
  size_t count;
  size_t total;

  void copy(char* dst, size_t offset, size_t n) const {
    for (size_t i = 0; i < count && n > 0; ++i) {
      size_t len = parts[i].size();
      if (offset >= len) {
        offset -= len;
        continue;
      }
      size_t take = std::min(len - offset, n);
      std::memcpy(dst, parts[i].data() + offset, take);
      dst += take;
      n -= take;
      offset = 0;
    }
  }
};

nioSettings_t* newChunk(int size) {
  auto* chunk = static_cast<nioSettings_t*>(std::calloc(1, sizeof(nioSettings_t)));
  if (!chunk) return nullptr;
  chunk->buff = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (!chunk->buff) {
    std::free(chunk);
    return nullptr;
  }
  chunk->buff_size = size;
  return chunk;
}

// The chunk lists are singly linked with a tail pointer; callers hold the move lock.
void pushTail(nioSettings_t*& head, nioSettings_t*& last, nioSettings_t* chunk) {
  chunk->next = nullptr;
  if (last)
    last->next = chunk;
  else
    head = chunk;
  last = chunk;
}

nioSettings_t* popHead(nioSettings_t*& head, nioSettings_t*& last) {
  nioSettings_t* chunk = head;
  if (!chunk) return nullptr;
  head = chunk->next;
  if (!head) last = nullptr;
  chunk->next = nullptr;
  return chunk;
}

// Appends an empty chunk to the write list; it becomes current when there is none. Caller holds the move lock.
void appendToWriteList(QXProxyInstance_t* app, nioSettings_t* chunk) {
  pushTail(app->writeList, app->writeListLast, chunk);
  if (!app->QXBCIAgentBB.load(std::memory_order_relaxed)) app->QXBCIAgentBB.store(app->writeList, std::memory_order_release);
  ++app->writeListSize;
}

// A chunk the pool may still allocate joins the write list. Caller holds the write lock.
bool growPool(QXProxyInstance_t* app) {
  if (app->dataChunkCount >= app->dataChunkLimit || app->dataChunkSize <= 0) return false;
  nioSettings_t* chunk = newChunk(app->dataChunkSize);
  if (!chunk) return false;
  ++app->dataChunkCount;
  QXMutexGuard move(app->bufferMoveLock);
  appendToWriteList(app, chunk);
  return true;
}

// The current chunk. While a producer holds the write lock a current chunk
// stays current (only producers move it on), so it is read without the move
// lock; the data thread may make one current only when there is none.
nioSettings_t* currentChunk(QXProxyInstance_t* app, nioSettings_t** beingSent) {
  nioSettings_t* k = app->QXBCIAgentBB.load(std::memory_order_acquire);
  if (k || !beingSent) return k;
  QXMutexGuard move(app->bufferMoveLock);
  *beingSent = app->QXCollectorBB;
  return app->QXBCIAgentBB.load(std::memory_order_relaxed);
}

nioSettings_t* chunkAfter(QXProxyInstance_t* app, nioSettings_t* chunk) {
  QXMutexGuard move(app->bufferMoveLock);
  return chunk->next;
}

int countDrop(QXProxyInstance_t* app, int result) {
  app->QXSys.discardCount.fetch_add(1, std::memory_order_relaxed);
  return result;
}

// The append: fits, is split across two chunks, or ends with one of the negative codes. Caller holds the write lock.
int appendPieces(QXProxyInstance_t* app, const RecordPieces& rec) {
  nioSettings_t* beingSent = nullptr;
  nioSettings_t* k = currentChunk(app, &beingSent);
  if (!k && growPool(app)) k = currentChunk(app, &beingSent);
  if (!k) return countDrop(app, beingSent ? QX_APPEND_NO_CURRENT_CHUNK : QX_APPEND_NO_POOL);

  size_t n = rec.total;
  size_t room = static_cast<size_t>(k->buff_size - k->use_len);
  if (n <= room) {
    rec.copy(k->buff + k->use_len, 0, n);
    k->use_len += static_cast<int32_t>(n);
    if (k->use_len >= k->buff_size) moveToReadList();
    return QX_APPEND_OK;
  }
  nioSettings_t* m = chunkAfter(app, k);
  if (!m && growPool(app)) m = chunkAfter(app, k);
  if (!m) return countDrop(app, QX_APPEND_NO_NEXT_CHUNK);

  rec.copy(k->buff + k->use_len, 0, room);
  k->use_len += static_cast<int32_t>(room);
  moveToReadList();
  size_t rest = n - room;
  if (rest > static_cast<size_t>(m->buff_size)) {
    // The rest is longer than a whole chunk: the part that fitted is closed with a newline.
    m->buff[m->use_len++] = '\n';
    return countDrop(app, QX_APPEND_RECORD_TOO_LONG);
  }
  rec.copy(m->buff + m->use_len, room, rest);
  m->use_len += static_cast<int32_t>(rest);
  return QX_APPEND_OK;
}

void handToSink(const RecordPieces& rec) {
  void (*sink)(const char*, int) = qxDataRecordSink;
  if (!sink) return;
  std::string record(rec.total, '\0');
  rec.copy(record.data(), 0, rec.total);
  sink(record.data(), static_cast<int>(record.size()));
}

void appendRecord(const RecordPieces& rec) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->server.testRunRunning.load(std::memory_order_relaxed)) return;
  if (rec.total == 0) return;
  handToSink(rec);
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
}

}  // namespace

void initDataBufferLocks() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->control_pool) return;
  if (!app->data_pool) apr_pool_create(&app->data_pool, app->control_pool);
  if (!app->bufferWriteLock) apr_thread_mutex_create(&app->bufferWriteLock, APR_THREAD_MUTEX_NESTED, app->data_pool);
  if (!app->bufferMoveLock) apr_thread_mutex_create(&app->bufferMoveLock, APR_THREAD_MUTEX_NESTED, app->data_pool);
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
  app->dataChunkLimit += count;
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

void moveToReadList() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXMutexGuard move(app->bufferMoveLock);
  nioSettings_t* chunk = popHead(app->writeList, app->writeListLast);
  if (!chunk) return;
  app->QXBCIAgentBB.store(app->writeList, std::memory_order_release);
  pushTail(app->readList, app->readListLast, chunk);
  if (!app->QXCollectorBB) app->QXCollectorBB = app->readList;
  ++app->readListSize;
  --app->writeListSize;
}

void moveToWriteList() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXMutexGuard move(app->bufferMoveLock);
  nioSettings_t* chunk = popHead(app->readList, app->readListLast);
  if (!chunk) return;
  app->QXCollectorBB = app->readList;
  appendToWriteList(app, chunk);
  --app->readListSize;
}

void movePartialToReadList() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXMutexGuard write(app->bufferWriteLock);
  nioSettings_t* k = currentChunk(app, nullptr);
  if (k && k->use_len >= 1) moveToReadList();
}

void flushCommonData() {
  QXProxyInstance_t* app = qxCurrentInstance();
  // The service step exists only while a data connection is up.
  if (!app || !app->dataConnService) return;
  movePartialToReadList();
  for (int i = 0; i < 100; ++i)
    if (app->dataConnService() != 1) break;
}

int qxFormatRecordLine(char* buf, int size, const char* format, ...) {
  if (!buf || size < 2) return 0;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, static_cast<size_t>(size), format, ap);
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
