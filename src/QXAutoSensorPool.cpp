#include "QXAutoSensorPool.h"

#include <mutex>
#include <string_view>

#include "QXChunkPool.h"
#include "QXDataDispatcher.h"
#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

apr_thread_mutex_t* counterLock = nullptr;

namespace {

const QXChunkPoolRefs kASPool{&QXProxyInstance_t::QXBCIAgentBBAS,  &QXProxyInstance_t::QXCollectorBBAS,
                              &QXProxyInstance_t::writeListAS,     &QXProxyInstance_t::writeListLastAS,
                              &QXProxyInstance_t::readListAS,      &QXProxyInstance_t::readListLastAS,
                              &QXProxyInstance_t::writeListSizeAS, &QXProxyInstance_t::readListSizeAS,
                              &QXProxyInstance_t::bufferMoveLockAS, &QXProxyInstance_t::bufferWriteLockAS};

}  // namespace

void ASNioInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || app->autoSensor_thread_id) return;
  QX_CTRL_LOG(0, "Info", "AutoSensor Thread started.");
  if (!app->autoSensor_pool) apr_pool_create(&app->autoSensor_pool, nullptr);
  if (!app->autoSensor_pool) return;
  for (apr_thread_mutex_t** lock : {&app->bufferWriteLockAS, &app->bufferMoveLockAS, &app->asSendLock})
    qxEnsureNestedMutex(lock, app->autoSensor_pool);
  // The counters' lock is the process's: the instances of a proxy start on threads of their own, so
  // it is made once, in a pool of its own that no instance's end frees.
  static std::once_flag counterLockMade;
  std::call_once(counterLockMade, [] {
    apr_pool_t* pool = nullptr;
    if (apr_pool_create(&pool, qxlb_base_pool()) == APR_SUCCESS) qxEnsureNestedMutex(&counterLock, pool);
  });
}

int buff_list_init_as() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 1;
  {
    QXMutexGuard move(app->bufferMoveLockAS);
    if (app->writeListAS) return 0;
  }
  int size = app->QXSys.bciASDataBufferMaxSize;
  app->dataBufferSizeAS = size;
  int add = app->QXSys.ASDataBuffMinCount;
  if (app->curBuffers + add > app->QXSys.ASDataBuffMaxCount) add = app->QXSys.ASDataBuffMaxCount - app->curBuffers;
  if (add < 1) return 1;
  app->maxBuffersAS = add;
  QX_CTRL_LOG(1, "Info",
              "buff_list_init_as : bciASDataBufferMaxSize = %d, ASDataBuffMinCount = %d, curBuffers = %d, "
              "maxBuffersAS = %d",
              size, app->QXSys.ASDataBuffMinCount, app->curBuffers, add);
  if (size <= 0) return 1;
  if (app->curBuffers == 0) app->asPrevChunkEndedRecord = true;  // the stream starts at a record boundary
  for (int i = 0; i < add; ++i) {
    if (!qxPoolHasRoom(app->asChunkBytes, size)) {
      QX_LOG("CONTROL_THREAD", "Warning", "Auto-sensor pool held to %d chunks (%lld bytes at most)", app->curBuffers,
             QX_MAX_POOL_BYTES);
      return app->curBuffers > 0 ? 0 : 1;
    }
    nioSettings_t* chunk = qxNewChunk(size);
    if (!chunk) return 1;
    qxChunkToWriteList(app, kASPool, chunk);
    ++app->curBuffers;
    app->asChunkBytes += size;
  }
  return 0;
}

namespace {

// The pool grows by its next step when a record finds no room; true when a chunk was added.
// Caller holds the write lock.
bool growASPool(QXProxyInstance_t* app) {
  const int before = app->curBuffers;
  if (buff_list_init_as() == 1) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in buff_list_init_as");
    return false;
  }
  return app->curBuffers > before;
}

int appendToASPool(const char* data, int bytesToWrite, bool (*grow)(QXProxyInstance_t*)) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return QX_APPEND_NO_POOL;
  if (!data || bytesToWrite <= 0) return QX_APPEND_OK;
  std::string_view part(data, static_cast<size_t>(bytesToWrite));
  return qxAppendToChunks(app, kASPool, QXRecordPieces{&part, 1, part.size()}, grow);
}

}  // namespace

int addDataInASSendBuffer(const char* data, int bytesToWrite) { return appendToASPool(data, bytesToWrite, nullptr); }

// A record that finds no room even after the pool grew is dropped, counted once, and its writer is told so.
int dumpASData(const char* data, int len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !data || len <= 0 || !app->bufferWriteLockAS) return 1;
  QXMutexGuard write(app->bufferWriteLockAS);
  return appendToASPool(data, len, growASPool) >= 0 ? 0 : 1;
}

void moveToASReadList() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) qxCurrentChunkToReadList(app, kASPool);
}

void moveToASWriteList() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) qxSentChunkToWriteList(app, kASPool);
}

void moveCommonPartialToReadList() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxPartialChunkToReadList(app, kASPool);
}
