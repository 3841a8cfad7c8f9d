#include "QXChunkPool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QXDataDispatcher.h"
#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"

namespace {

// The lists are singly linked with a tail pointer; callers hold the move lock.
void pushTail(nioSettings_t*& head, nioSettings_t*& last, nioSettings_t* chunk) {
  chunk->next = nullptr;
  (last ? last->next : head) = chunk;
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

int countDrop(QXProxyInstance_t* app, int result) {
  app->QXSys.discardCount.fetch_add(1, std::memory_order_relaxed);
  return result;
}

// The current chunk. While a producer holds the write lock a current chunk
// stays current (only producers move it on), so it is read without the move
// lock; a sender may make one current only when there is none.
nioSettings_t* currentChunk(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, nioSettings_t** beingSent) {
  nioSettings_t* k = (app->*pool.current).load(std::memory_order_acquire);
  if (k) return k;
  QXMutexGuard move(app->*pool.moveLock);
  *beingSent = app->*pool.beingSent;
  return (app->*pool.current).load(std::memory_order_relaxed);
}

nioSettings_t* chunkAfter(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, nioSettings_t* chunk) {
  QXMutexGuard move(app->*pool.moveLock);
  return chunk->next;
}

}  // namespace

void QXRecordPieces::copy(char* dst, size_t offset, size_t n) const {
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

nioSettings_t* qxNewChunk(int size) {
  if (size <= 0) return nullptr;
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

void qxChunkToWriteList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, nioSettings_t* chunk) {
  QXMutexGuard move(app->*pool.moveLock);
  pushTail(app->*pool.writeList, app->*pool.writeListLast, chunk);
  if (!(app->*pool.current).load(std::memory_order_relaxed))
    (app->*pool.current).store(app->*pool.writeList, std::memory_order_release);
  ++(app->*pool.writeListSize);
}

void qxCurrentChunkToReadList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool) {
  QXMutexGuard move(app->*pool.moveLock);
  nioSettings_t* chunk = popHead(app->*pool.writeList, app->*pool.writeListLast);
  if (!chunk) return;
  (app->*pool.current).store(app->*pool.writeList, std::memory_order_release);
  pushTail(app->*pool.readList, app->*pool.readListLast, chunk);
  if (!(app->*pool.beingSent)) app->*pool.beingSent = app->*pool.readList;
  ++(app->*pool.readListSize);
  --(app->*pool.writeListSize);
}

void qxSentChunkToWriteList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool) {
  QXMutexGuard move(app->*pool.moveLock);
  nioSettings_t* chunk = popHead(app->*pool.readList, app->*pool.readListLast);
  if (!chunk) return;
  app->*pool.beingSent = app->*pool.readList;
  --(app->*pool.readListSize);
  qxChunkToWriteList(app, pool, chunk);
}

int qxAppendToChunks(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, const QXRecordPieces& rec,
                     bool (*grow)(QXProxyInstance_t* app)) {
  nioSettings_t* beingSent = nullptr;
  nioSettings_t* k = currentChunk(app, pool, &beingSent);
  if (!k && grow && grow(app)) k = currentChunk(app, pool, &beingSent);
  if (!k) return countDrop(app, beingSent ? QX_APPEND_NO_CURRENT_CHUNK : QX_APPEND_NO_POOL);

  size_t n = rec.total;
  size_t room = static_cast<size_t>(k->buff_size - k->use_len);
  if (n <= room) {
    rec.copy(k->buff + k->use_len, 0, n);
    k->use_len += static_cast<int32_t>(n);
    if (k->use_len >= k->buff_size) qxCurrentChunkToReadList(app, pool);
    return QX_APPEND_OK;
  }
  nioSettings_t* m = chunkAfter(app, pool, k);
  if (!m && grow && grow(app)) m = chunkAfter(app, pool, k);
  if (!m) return countDrop(app, QX_APPEND_NO_NEXT_CHUNK);

  rec.copy(k->buff + k->use_len, 0, room);
  k->use_len += static_cast<int32_t>(room);
  qxCurrentChunkToReadList(app, pool);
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
