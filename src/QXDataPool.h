// The data send-buffer pool: every text record bound for the data connection
// is copied into fixed-size chunks here and left for the data thread to send.
// Producers never wait for the network: a record that finds no room is
// dropped and counted.
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "QXChunkPool.h"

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
// Appends a record that gives an id its meaning (records 5 and 7). False when the pool refused it (full,
// or the record cannot be written): the id must not be handed out, or the run's records would use an id
// the collector never learns. True when it went in, and when no run takes records (a start renumbers).
bool qxDumpAnnouncement(const char* data, int len);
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
const QXChunkPoolRefs& qxDataPoolRefs();

// Test seam: when set, every record that dumpData takes is also handed to it. A test may set it while
// the agent's threads write records.
extern std::atomic<void (*)(const char* data, int len)> qxDataRecordSink;

// Formats a record line into `buf` of `size` bytes. A line that does not fit
// is cut so that it still ends with its newline. Returns the line's length.
int qxFormatRecordLine(char* buf, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));


// Record 10, once per run: the run's data end here.
void dumpQxDataOverRecord();

// While set on a thread, the pool takes that thread's records although the run is no longer marked
// running: the last records of a run that ends (the open transactions and record 10).
void qxSetClosingRunRecords(bool closing);

// The lock that keeps a start apart from the end of a run on the data thread
// (made on first use, on the control thread).
apr_thread_mutex_t* qxRunDataLock();
