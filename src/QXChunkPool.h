// The chunk lists of a send-buffer pool and the append into them, for pools
// whose lists are members of the instance record. A pool names its members
// once in a QXChunkPoolRefs; the list moves and the append are the same for
// every pool.
//
// Producers take their place in the current chunk without a lock, with one
// atomic add to its `reserved` word. Only the current chunk is open; every
// other chunk is sealed, so a producer that still holds a chunk that has moved
// on gets no place in it and tries the chunk that is current now. The first
// record that does not fit moves the chunk on under the write lock (the split
// and the drop cases); the producers behind it wait for that switch rather
// than queue on the lock. A chunk leaves for the read list only once every
// copy into it has finished: the chunks of the read list are always complete.
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct QXProxyInstance_t;

// The `reserved` word of a chunk that is not the current one (and no less while producers add to it).
constexpr int64_t QX_CHUNK_SEALED = int64_t{1} << 62;

// One chunk of a send-buffer pool. Producers of the current chunk write
// `reserved` and `use_len` on every append: each has a cache line of its own,
// apart from the fields they only read.
struct nioSettings_t {
  char* buff;
  alignas(64) std::atomic<int32_t> use_len;  // bytes filled: copies that have finished
  int32_t send_len;                          // bytes already handed to the connection
  int32_t buff_size;                         // capacity, the same for every chunk of a pool
  nioSettings_t* next;
  // The current chunk: offset of the first byte no producer has taken yet, or
  // beyond `capacity` once a record has overrun it; any other chunk: QX_CHUNK_SEALED or more.
  alignas(64) std::atomic<int64_t> reserved{QX_CHUNK_SEALED};
  // Where the first record that overran the chunk would have started; -1 until one did.
  std::atomic<int32_t> overrunAt{-1};
  int32_t capacity;  // buff_size, beside `reserved` for the producers' check
  // The data pool's bookkeeping, which only its data thread reads (`run` is set under the move lock
  // as the chunk enters the read list): the run whose records the chunk holds, the data connection
  // that began to send it and from where (and whether a record begins there), and that connection's
  // stream position after its last byte.
  uint32_t run;
  uint32_t connSerial;
  int32_t connStart;
  bool connFromRecord;
  uint64_t streamEnd;
};

// Results of an append.
enum QXAppendResult : int {
  QX_APPEND_OK = 0,
  QX_APPEND_NO_NEXT_CHUNK = -1,
  QX_APPEND_NO_CURRENT_CHUNK = -2,
  QX_APPEND_RECORD_TOO_LONG = -3,
  QX_APPEND_NO_POOL = -99,
};

// A pool's chunk lists are singly linked with a tail pointer; callers hold the pool's move lock.
void qxChunkListPushTail(nioSettings_t*& head, nioSettings_t*& last, nioSettings_t* chunk);
nioSettings_t* qxChunkListPopHead(nioSettings_t*& head, nioSettings_t*& last);
// Counts one dropped record of the instance and hands back the append result that dropped it.
int qxCountDroppedRecord(QXProxyInstance_t* app, int result);

// What the collector may ask of a send-buffer pool (data, auto-sensor and
// application-log pools alike). The collector sizes the pools by keywords, and
// every chunk is host memory that is never given back, so a request past these
// caps is refused rather than trusted.
// Largest chunk: many times the longest record (a trace line is at most 10 KiB,
// a full sequence blob some 13 KiB), yet no single allocation of note.
constexpr int QX_MAX_CHUNK_BYTES = 64 << 20;
// Largest pool, all its chunks together and across every set-up of the pool:
// ten times the default data pool (about 100 MB), a bound the host can afford.
constexpr long long QX_MAX_POOL_BYTES = 1LL << 30;
// Most chunks a pool may hold: 1 GiB in 16 KiB chunks. Each chunk also costs
// its record (a few cache lines), so tiny chunks may not multiply without end.
constexpr int QX_MAX_POOL_CHUNKS = 1 << 16;
// The chunks of `chunkBytes` a pool may hold in all without passing either cap.
constexpr int qxPoolChunkCap(int chunkBytes) {
  if (chunkBytes <= 0) return 0;
  const long long byBytes = QX_MAX_POOL_BYTES / chunkBytes;
  return byBytes < QX_MAX_POOL_CHUNKS ? static_cast<int>(byBytes) : QX_MAX_POOL_CHUNKS;
}
// True when one more chunk of `chunkBytes` keeps a pool that holds `poolBytes` within its cap.
constexpr bool qxPoolHasRoom(long long poolBytes, int chunkBytes) {
  return chunkBytes > 0 && poolBytes <= QX_MAX_POOL_BYTES - chunkBytes;
}

struct QXChunkPoolRefs {
  std::atomic<nioSettings_t*> QXProxyInstance_t::*current;  // head of the write list
  nioSettings_t* QXProxyInstance_t::*beingSent;              // head of the read list
  nioSettings_t* QXProxyInstance_t::*writeList;
  nioSettings_t* QXProxyInstance_t::*writeListLast;
  nioSettings_t* QXProxyInstance_t::*readList;
  nioSettings_t* QXProxyInstance_t::*readListLast;
  int32_t QXProxyInstance_t::*writeListSize;
  int32_t QXProxyInstance_t::*readListSize;
  apr_thread_mutex_t* QXProxyInstance_t::*moveLock;
  apr_thread_mutex_t* QXProxyInstance_t::*writeLock;
  // A record that does not fit the current chunk goes whole into the next one
  // instead of being split across both (each chunk is sent as a batch of its own).
  bool wholeRecords = false;
  // When given: the run whose records the pool takes now; each chunk that enters the read list
  // is marked with it, so that a run's records are known apart from the next run's.
  std::atomic<uint32_t> QXProxyInstance_t::*run = nullptr;
};

// A record given as consecutive pieces; copies take any byte range of it.
struct QXRecordPieces {
  const std::string_view* parts;
  size_t count;
  size_t total;
  void copy(char* dst, size_t offset, size_t n) const;
};

// A sealed chunk with empty counters, or null.
nioSettings_t* qxNewChunk(int size);
// Appends an empty chunk to the write list; it becomes current (and open) when there is none.
void qxChunkToWriteList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, nioSettings_t* chunk);
// The current chunk moves to the read list, once the copies into it have finished.
void qxCurrentChunkToReadList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool);
// The same, only when the current chunk holds at least one byte.
void qxPartialChunkToReadList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool);
// The chunk at the head of the read list, sent, goes back to the write list.
void qxSentChunkToWriteList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool);
// The chunk at the head of the read list leaves it (its bytes are kept); null when the list is empty.
nioSettings_t* qxChunkOffReadList(QXProxyInstance_t* app, const QXChunkPoolRefs& pool);
// Chunks `first` to `last` (linked by `next`, `count` of them) go back to the head of the read list,
// ahead of the chunk being sent: they are sent again first.
void qxChunksToReadListHead(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, nioSettings_t* first,
                            nioSettings_t* last, int count);
// Seals the pool's run, under the write lock: the partly filled current chunk moves to the read list
// and what producers add from now on belongs to the next run. Returns the run that was sealed.
uint32_t qxSealPoolRun(QXProxyInstance_t* app, const QXChunkPoolRefs& pool);

// A record of `total` bytes that `write` puts straight into its place (exactly
// `total` bytes at `dst`), so that it need not be made elsewhere first.
struct QXPlacedRecord {
  size_t total;
  void (*write)(char* dst, const void* context);
  const void* context;
};

// The append without a lock, for a record that fits into the current chunk.
// False when it does not (nothing was written): the caller takes the write
// lock and runs qxAppendToChunks.
bool qxAppendToCurrentChunk(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, const QXRecordPieces& rec);
// The same for a record written in place; on false `write` was not called.
bool qxWriteToCurrentChunk(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, const QXPlacedRecord& rec);

// The append; the caller holds the pool's write lock. The record fits, is
// split across the current and the next chunk (or goes whole into the next
// one, in a pool of whole records), or ends with a negative
// QXAppendResult (counted in discardCount). `grow`, when given, may add a
// chunk when there is no current or next one (true when it did).
int qxAppendToChunks(QXProxyInstance_t* app, const QXChunkPoolRefs& pool, const QXRecordPieces& rec,
                     bool (*grow)(QXProxyInstance_t* app));

// Where a sender stands in its record stream across connections: whether
// the last chunk it finished ended with a whole record, and whether the next
// bytes finish a record the collector has lost.
struct QXRecordBoundary {
  bool& prevChunkEndedRecord;
  bool& skipRecordTail;
};

// When a connection ends with `chunk` at the head of the read list, so that
// the next connection starts with a whole record: the chunk resumes at the
// start of the record that was cut, or, when that record began in a chunk
// already sent, its rest is skipped. With no chunk to send (null), a record
// the last chunk sent left unfinished is skipped likewise. Returns the
// records lost: 0, or 1 for the one whose rest is skipped (once, however
// often it is called).
int qxResumeAtRecordBoundary(QXRecordBoundary b, nioSettings_t* chunk);
// Skips the rest of a lost record at the head of the chunk, when one is due.
void qxSkipLostRecordTail(QXRecordBoundary b, nioSettings_t* chunk);
// The chunk was sent completely.
void qxNoteChunkSent(QXRecordBoundary b, const nioSettings_t* chunk);
// The records whose ends lie in bytes [from, to) of the chunk; `afterNewline` says whether the byte
// before `from` ended a line, and is updated. An empty line (a heart-beat) is no record.
int qxRecordsEndingIn(const nioSettings_t* chunk, int from, int to, bool& afterNewline);
