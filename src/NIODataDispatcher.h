// The auto-sensor connection: the chunks of the auto-sensor pool
// (QXAutoSensorPool.h) are sent on it by the auto-sensor thread, or at once by
// a writer that asks for a flush.
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>

#include "QXAutoSensorPool.h"
#include "QXDataDispatcher.h"

struct QXProxyInstance_t;

// Tells the instance's auto-sensor thread that records wait in its send list: it sends them now
// instead of at the end of its tick. Never waits on the connection.
void qxWakeAutoSensor(QXProxyInstance_t* app);
// The auto-sensor thread's wait between two sends: `ms` at most, less when woken; true when woken.
bool qxWaitForAutoSensorWork(QXProxyInstance_t* app, int ms);
// How long one send on the auto-sensor connection waits for the collector to take bytes; a
// collector that takes nothing for this long loses the connection, which is made again later.
extern std::atomic<int> qxASSendLimitMs;
int create_autoSensor_thread();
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
