// The auto-sensor send-buffer pool: monitor records are copied into chunks (a pool that starts
// small and grows) that the auto-sensor thread sends, and the process-wide lock of the hot-spot
// counters, made with the pool's locks.
#pragma once

#include <apr_thread_mutex.h>

// Process-wide lock of the hot-spot counters.
extern apr_thread_mutex_t* counterLock;

// Makes the instance's auto-sensor pool and locks (and the counters' lock once per process).
void ASNioInit();
int buff_list_init_as();
// Queues one record. 0 when queued; 1 when it was dropped (counted in
// discardCount), `data` is empty or `len` is 0.
int dumpASData(const char* data, int len);
int addDataInASSendBuffer(const char* data, int bytesToWrite);
void moveToASReadList();
void moveToASWriteList();
void moveCommonPartialToReadList();
