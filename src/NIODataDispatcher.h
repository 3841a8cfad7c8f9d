// The auto-sensor send-buffer pool and connection: monitor records are copied
// into chunks (a pool that starts small and grows) and sent on the
// auto-sensor connection by the auto-sensor thread, or at once by a writer
// that asks for a flush.
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>

#include "QXDataDispatcher.h"

// Process-wide lock of the hot-spot counters.
extern apr_thread_mutex_t* counterLock;

struct QXProxyInstance_t;

void ASNioInit();
// Tells the instance's auto-sensor thread that records wait in its send list: it sends them now
// instead of at the end of its tick. Never waits on the connection.
void qxWakeAutoSensor(QXProxyInstance_t* app);
// The auto-sensor thread's wait between two sends: `ms` at most, less when woken; true when woken.
bool qxWaitForAutoSensorWork(QXProxyInstance_t* app, int ms);
// How long one send on the auto-sensor connection waits for the collector to take bytes; a
// collector that takes nothing for this long loses the connection, which is made again later.
extern std::atomic<int> qxASSendLimitMs;
int create_autoSensor_thread();
int buff_list_init_as();
// Queues one record. 0 when queued; 1 when it was dropped (counted in
// discardCount), `data` is empty or `len` is 0.
int dumpASData(const char* data, int len);
int addDataInASSendBuffer(const char* data, int bytesToWrite);
void moveToASReadList();
void moveToASWriteList();
void moveCommonPartialToReadList();
char startASQXCollectorCommunication();
char send_autoSensor_con_req_msg_to_qxc();
void get_as_ip_and_port();
// One service step: 0 drained, 1 no progress, -1 no connection or a failed send.
int sendDataToQXC();
int send_as_data_to_qxc();
int send_AS_data();
void flushData();
// 0 while the thread is to go on; otherwise flushes and cleans up, and the
// auto-sensor thread returns at once.
int checkAndStopThreadAS();
char stopNIO();
void cleanAutoSensorThread();
void closeAutoSensorConnection();
const char* nioASDataDispatcherToString();
