// The data thread: it connects the data connection, sends what the data pool
// (QXDataPool.h) holds, keeps the connection's heart-beat and ends a run's
// data.
#pragma once

#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>

#include "QXDataPool.h"
#include "QXMain.h"

// Test seam: the wait before a broken data connection is made again (60,000 ms for hosts).
extern std::atomic<int> qxDataRetryWaitMs;

// Run `run`, when it is still the pool's, ends there: if its records are still open, those of the
// transactions still open go in, then record 10 unless it was written; from then on the pool takes
// the next run's records. Under the run-data lock; any thread.
void qxCloseRunRecords(uint32_t run);
// Logs, whatever the trace level, the records dropped since the count was last taken (the run
// ended), and starts the count again.
void qxLogRunDrops();

// Called on the data thread once a connection of a new test run is open and its opening records went
// out, so that every id cached so far is announced on it again. Registered at start-up.
extern void (*qxDataConnectionUpHook)();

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
