#include "QXChunkPool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

void qxChunkListPushTail(nioSettings_t*& head, nioSettings_t*& last, nioSettings_t* chunk) {
  chunk->next = nullptr;
  (last ? last->next : head) = chunk;
  last = chunk;
}

nioSettings_t* qxChunkListPopHead(nioSettings_t*& head, nioSettings_t*& last) {
  nioSettings_t* chunk = head;
  if (!chunk) return nullptr;
  head = chunk->next;
  if (!head) last = nullptr;
  chunk->next = nullptr;
  return chunk;
}

int qxCountDroppedRecord(QXProxyInstance_t* app, int result) {
  app->QXSys.discardCount.fetch_add(1, std::memory_order_relaxed);
  return result;
}

namespace {

// ---- Places in the current chunk ----

// Producers reserve from the offset that follows the last filled byte.
void openChunk(nioSettings_t* chunk) {
  if (!chunk) return;
  chunk->overrunAt.store(-1, std::memory_order_relaxed);
  chunk->reserved.store(chunk->use_len.load(std::memory_order_relaxed), std::memory_order_release);
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The waits below are for a few instructions or one short copy of another
// thread; one that was preempted meanwhile is given the processor.
void backOff(int& spins) {
  if (++spins < 256)
    cpuRelax();
  else
    std::this_thread::yield();
}

enum class Place {
  Taken,    // the record has its place
  Overrun,  // the first record that did not fit: its producer moves the chunk on, under the write lock
  Closed,   // the chunk takes no records until it is moved on or opened again
};

// One atomic add per record, so producers never retry against each other.
Place reservePlace(nioSettings_t* chunk, size_t n, int32_t* offset) {
  int64_t len = static_cast<int64_t>(n);
  // Acquire: the sender's reads of the chunk's previous bytes come before this producer's copy.
  int64_t at = chunk->reserved.fetch_add(len, std::memory_order_acquire);
  if (at + len <= chunk->capacity) {
    *offset = static_cast<int32_t>(at);
    return Place::Taken;
  }
  if (at > chunk->capacity) return Place::Closed;
  chunk->overrunAt.store(static_cast<int32_t>(at), std::memory_order_release);
  return Place::Overrun;
}

void fillPlace(nioSettings_t* chunk, int32_t at, const QXRecordPieces& rec, size_t from, size_t n) {
  rec.copy(chunk->buff + at, from, n);
  chunk->use_len.fetch_add(static_cast<int32_t>(n), std::memory_order_release);
}

void fillPlace(nioSettings_t* chunk, int32_t at, const QXPlacedRecord& rec, size_t, size_t n) {
  rec.write(chunk->buff + at, rec.context);
  chunk->use_len.fetch_add(static_cast<int32_t>(n), std::memory_order_release);
}

// The current chunk takes no more places; returns its length once every copy
// into it has finished. The caller holds the write lock.
int32_t closeChunk(nioSettings_t* chunk) {
  int64_t reserved = chunk->reserved.exchange(QX_CHUNK_SEALED, std::memory_order_acq_rel);
  int32_t end;
  int spins = 0;
  if (reserved <= chunk->capacity) {
    end = static_cast<int32_t>(reserved);
  } else if (reserved < QX_CHUNK_SEALED) {
    // Overrun: its producer names the end right after its add.
    while ((end = chunk->overrunAt.load(std::memory_order_acquire)) < 0) backOff(spins);
  } else {
    return chunk->use_len.load(std::memory_order_acquire);  // closed before
  }
  while (chunk->use_len.load(std::memory_order_acquire) != end) backOff(spins);
  return end;
}

// True once chunk `k` was moved on or opened again; false when that takes
// long (its producer was preempted, or this thread holds the write lock): the
// caller then takes the locked path.
bool awaitChunkSwitch(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, const nioSettings_t* k) {
  for (int spins = 0; spins < 1024; backOff(spins))
    if ((app->*pool.current).load(std::memory_order_acquire) != k ||
        k->reserved.load(std::memory_order_relaxed) <= k->capacity)
      return true;
  return false;
}

// ---- List moves ----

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

// The sealed current chunk moves to the read list. Returns the chunk that
// became current, still sealed, for the caller to open; or null.
nioSettings_t* moveSealedCurrent(QXProxyInstance_t* app, const QXChunkPoolRefs& pool) {
  QXMutexGuard move(app->*pool.moveLock);
  nioSettings_t* chunk = qxChunkListPopHead(app->*pool.writeList, app->*pool.writeListLast);
  if (!chunk) return nullptr;
  nioSettings_t* next = app->*pool.writeList;
  (app->*pool.current).store(next, std::memory_order_release);
  if (pool.run) chunk->run = (app->*pool.run).load(std::memory_order_relaxed);
  qxChunkListPushTail(app->*pool.readList, app->*pool.readListLast, chunk);
  if (!(app->*pool.beingSent)) app->*pool.beingSent = app->*pool.readList;
  ++(app->*pool.readListSize);
  --(app->*pool.writeListSize);
  return next;
}

// A producer filled chunk `k` to its last byte: it moves on, unless that happened already.
void moveFilledChunk(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, nioSettings_t* k) {
  QXMutexGuard write(app->*pool.writeLock);
  if ((app->*pool.current).load(std::memory_order_acquire) != k) return;
  if (k->reserved.load(std::memory_order_relaxed) < k->capacity) return;
  closeChunk(k);
  openChunk(moveSealedCurrent(app, pool));
}

// The record has its place in `k`; a chunk it fills to the last byte moves on.
template <class Record>
void fillWholeRecord(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, nioSettings_t* k, int32_t at,
                     const Record& rec) {
  fillPlace(k, at, rec, 0, rec.total);
  if (at + static_cast<int64_t>(rec.total) == k->capacity) moveFilledChunk(app, pool, k);
}

template <class Record>
bool appendWithoutLock(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, const Record& rec) {
  for (;;) {
    nioSettings_t* k = (app->*pool.current).load(std::memory_order_acquire);
    if (!k) return false;
    int32_t at = 0;
    switch (reservePlace(k, rec.total, &at)) {
      case Place::Taken:
        fillWholeRecord(app, pool, k, at, rec);
        return true;
      case Place::Overrun: return false;
      case Place::Closed:
        if (!awaitChunkSwitch(app, pool, k)) return false;
        break;
    }
  }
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
  auto* chunk = new (std::nothrow) nioSettings_t{};
  if (!chunk) {
    QX_MEM_OUT_OF_MEMORY("pool chunk", static_cast<long long>(sizeof(nioSettings_t)), -1);
    return nullptr;
  }
  chunk->buff = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (!chunk->buff) {
    QX_MEM_OUT_OF_MEMORY("pool chunk buffer", size, -1);
    delete chunk;
    return nullptr;
  }
  QX_MEM_MALLOCED("pool chunk buffer", chunk->buff, size, -1);
  chunk->buff_size = size;
  chunk->capacity = size;
  return chunk;
}

void qxChunkToWriteList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, nioSettings_t* chunk) {
  QXMutexGuard move(app->*pool.moveLock);
  qxChunkListPushTail(app->*pool.writeList, app->*pool.writeListLast, chunk);
  if (!(app->*pool.current).load(std::memory_order_relaxed)) {
    nioSettings_t* head = app->*pool.writeList;
    openChunk(head);
    (app->*pool.current).store(head, std::memory_order_release);
  }
  ++(app->*pool.writeListSize);
}

void qxCurrentChunkToReadList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool) {
  QXMutexGuard write(app->*pool.writeLock);
  nioSettings_t* k = (app->*pool.current).load(std::memory_order_acquire);
  if (!k) return;
  closeChunk(k);
  openChunk(moveSealedCurrent(app, pool));
}

void qxPartialChunkToReadList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool) {
  QXMutexGuard write(app->*pool.writeLock);
  // While the write lock is held the current chunk stays current.
  nioSettings_t* k = (app->*pool.current).load(std::memory_order_acquire);
  if (!k || k->reserved.load(std::memory_order_relaxed) < 1) return;
  if (closeChunk(k) >= 1)
    openChunk(moveSealedCurrent(app, pool));
  else
    openChunk(k);
}

void qxSentChunkToWriteList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool) {
  QXMutexGuard move(app->*pool.moveLock);
  nioSettings_t* chunk = qxChunkListPopHead(app->*pool.readList, app->*pool.readListLast);
  if (!chunk) return;
  app->*pool.beingSent = app->*pool.readList;
  --(app->*pool.readListSize);
  qxChunkToWriteList(app, pool, chunk);
}

nioSettings_t* qxChunkOffReadList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool) {
  QXMutexGuard move(app->*pool.moveLock);
  nioSettings_t* chunk = qxChunkListPopHead(app->*pool.readList, app->*pool.readListLast);
  if (!chunk) return nullptr;
  app->*pool.beingSent = app->*pool.readList;
  --(app->*pool.readListSize);
  return chunk;
}

void qxChunksToReadListHead(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, nioSettings_t* first,
                            nioSettings_t* last, int count) {
  if (!first || !last) return;
  QXMutexGuard move(app->*pool.moveLock);
  last->next = app->*pool.readList;
  if (!(app->*pool.readList)) app->*pool.readListLast = last;
  app->*pool.readList = first;
  app->*pool.beingSent = first;
  app->*pool.readListSize += count;
}

uint32_t qxSealPoolRun(QXProxyInstance_t* app, const QXChunkPoolRefs& pool) {
  QXMutexGuard write(app->*pool.writeLock);
  qxPartialChunkToReadList(app, pool);
  QXMutexGuard move(app->*pool.moveLock);
  return pool.run ? (app->*pool.run).fetch_add(1, std::memory_order_relaxed) : 0;
}

bool qxAppendToCurrentChunk(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, const QXRecordPieces& rec) {
  return appendWithoutLock(app, pool, rec);
}

bool qxWriteToCurrentChunk(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, const QXPlacedRecord& rec) {
  return appendWithoutLock(app, pool, rec);
}

int qxAppendToChunks(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, const QXRecordPieces& rec,
                     bool (*grow)(QXProxyInstance_t* app)) {
  nioSettings_t* beingSent = nullptr;
  nioSettings_t* k = currentChunk(app, pool, &beingSent);
  if (!k && grow && grow(app)) k = currentChunk(app, pool, &beingSent);
  if (!k) return qxCountDroppedRecord(app, beingSent ? QX_APPEND_NO_CURRENT_CHUNK : QX_APPEND_NO_POOL);

  size_t n = rec.total;
  int32_t at = 0;
  if (reservePlace(k, n, &at) == Place::Taken) {
    fillWholeRecord(app, pool, k, at, rec);
    return QX_APPEND_OK;
  }
  // From here on this producer alone writes into the pool; whatever is current at the end is opened again.
  size_t room = static_cast<size_t>(k->capacity - closeChunk(k));
  if (n <= room) {
    fillPlace(k, k->use_len, rec, 0, n);
    openChunk(k->use_len >= k->capacity ? moveSealedCurrent(app, pool) : k);
    return QX_APPEND_OK;
  }
  nioSettings_t* m = chunkAfter(app, pool, k);
  if (!m && grow && grow(app)) m = chunkAfter(app, pool, k);
  if (!m) {
    openChunk(k);
    return qxCountDroppedRecord(app, QX_APPEND_NO_NEXT_CHUNK);
  }

  const size_t head = pool.wholeRecords ? 0 : room;
  if (head > 0) fillPlace(k, k->use_len, rec, 0, head);
  moveSealedCurrent(app, pool);  // m is current now, and closed until the rest of the record is in it
  size_t rest = n - head;
  int result = QX_APPEND_OK;
  if (rest > static_cast<size_t>(m->capacity)) {
    // The rest is longer than a whole chunk: the part that fitted (if any) is closed with a newline.
    m->buff[m->use_len] = '\n';
    m->use_len.fetch_add(1, std::memory_order_relaxed);
    result = qxCountDroppedRecord(app, QX_APPEND_RECORD_TOO_LONG);
  } else {
    fillPlace(m, m->use_len, rec, head, rest);
  }
  openChunk(m);
  return result;
}

int qxResumeAtRecordBoundary(QXRecordBoundary b, nioSettings_t* chunk) {
  if (b.skipRecordTail) return 0;  // resumed already: the lost record's rest is skipped
  for (int i = chunk ? chunk->send_len : 0; i > 0; --i) {
    if (chunk->buff[i - 1] == '\n') {
      chunk->send_len = i;
      return 0;
    }
  }
  if (b.prevChunkEndedRecord) {
    if (chunk) chunk->send_len = 0;
    return 0;
  }
  // The record cut by the last chunk sent goes on in a chunk not yet sent (or not yet in
  // the read list): its rest is skipped wherever it comes from.
  b.skipRecordTail = true;
  return 1;
}

void qxSkipLostRecordTail(QXRecordBoundary b, nioSettings_t* chunk) {
  if (!b.skipRecordTail) return;
  const int end = chunk->use_len;
  for (int i = chunk->send_len; i < end; ++i) {
    if (chunk->buff[i] == '\n') {
      chunk->send_len = i + 1;
      b.skipRecordTail = false;
      return;
    }
  }
  chunk->send_len = end;
}

void qxNoteChunkSent(QXRecordBoundary b, const nioSettings_t* chunk) {
  const int end = chunk->use_len;
  b.prevChunkEndedRecord = end > 0 && chunk->buff[end - 1] == '\n';
}

int qxRecordsEndingIn(const nioSettings_t* chunk, int from, int to, bool& afterNewline) {
  int records = 0;
  for (int i = from; i < to; ++i) {
    const bool newline = chunk->buff[i] == '\n';
    if (newline && !afterNewline) ++records;
    afterNewline = newline;
  }
  return records;
}
