// The data send-buffer pool: every text record bound for the data connection
// is copied into fixed-size chunks here and left for the data thread to send.
// Producers never wait for the network: a record that finds no room is
// dropped and counted.
#pragma once

#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "QXMain.h"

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

// Chunk count and size of the most recent pool set-up of any instance.
// The last pool sizes set up; every instance of a proxy sets them from its data thread.
extern std::atomic<int> maxBuffers;
extern std::atomic<int> dataBufferSize;

// Creates the data and application-log pools' write and move locks (once per instance, at start-up).
void initDataBufferLocks();

// Sets up the chunks: 0 when ready (also when there was nothing to do), 1 when a chunk cannot be had.
// Chunks are allocated as they are first needed, up to the configured count.
int buff_list_init();

// Appends one record (or any byte run). Any thread; returns at once.
void dumpData(const char* data, int len);
// Appends the pieces as one record, without first joining them.
void dumpDataParts(std::initializer_list<std::string_view> parts);
// The same for `count` pieces; the append's QXAppendResult (0 also when no test run is running).
int dumpDataPieces(const std::string_view* parts, size_t count);

// The append itself; the caller holds the write lock. Returns a QXAppendResult.
int addDataInSendBuffer(const char* data, int bytesToWrite);

void moveToReadList();
void moveToWriteList();
void movePartialToReadList();
void flushCommonData();

// The data pool's lists, for the data connection's stream (QXDataStream.h).
struct QXChunkPoolRefs;
const QXChunkPoolRefs& qxDataPoolRefs();

// Run `run`, when it is still the pool's, ends there: if its records are still open, those of the
// transactions still open go in, then record 10 unless it was written; from then on the pool takes
// the next run's records. Under the run-data lock; any thread.
void qxCloseRunRecords(uint32_t run);
// Logs, whatever the trace level, the records dropped since the count was last taken (the run
// ended), and starts the count again.
void qxLogRunDrops();

// Test seam: when set, every record that dumpData takes is also handed to it. A test may set it while
// the agent's threads write records.
extern std::atomic<void (*)(const char* data, int len)> qxDataRecordSink;

// Formats a record line into `buf` of `size` bytes. A line that does not fit
// is cut so that it still ends with its newline. Returns the line's length.
int qxFormatRecordLine(char* buf, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- Data thread and data connection ----

// Test seam: the wait before a broken data connection is made again (60,000 ms for hosts).
extern std::atomic<int> qxDataRetryWaitMs;

// The lock that keeps a start apart from the end of a run on the data thread
// (made on first use, on the control thread).
apr_thread_mutex_t* qxRunDataLock();

// Starts the data thread of the current instance: 0 started, 1 it runs already or could not be made.
int check_data_thread();
void* APR_THREAD_FUNC start_data_thread(apr_thread_t* thd, void* data);
// One service step on the data connection: 0 drained, 1 no progress, -1 no connection or a send failed.
int processData();
// The same over the websocket client: each piece of a chunk is one binary message.
int processDataLws();
// Counts one drain cycle; writes the data heart-beat when due.
void handleHeartBeat();
// 0 when the request line went out, 1 on failure.
char send_data_con_req_msg_to_qxc();
void get_data_ip_and_port();
void close_data_connection();
void clean_data_thread();
// Releases the run-time data of a test run.
void free_agent_data();

// The records that open every data connection, into the pool.
void dumpNewConnectionRecord();  // 99
void tag_record();               // 110
void attr_record();              // 111
// The same records handed to `write` (the data thread sends them straight onto a new
// connection); false when it failed. A record with nothing to say is not written and gives true.
using QXRecordWriter = bool (*)(const char* data, int len);
bool writeNewConnectionRecord(QXRecordWriter write);
bool writeTagRecord(QXRecordWriter write);
bool writeAttrRecord(QXRecordWriter write);
