// The auto-sensor thread: it opens the auto-sensor connection, wakes on a
// fixed tick, sends what the auto-sensor pool holds and, at each report
// interval, has the monitors fold and write their records, then writes the
// thread summary record 53. Also the other writers of the connection: the GC
// line and the hot-spot record 52.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>

#include "QXAutoSensorRecord.h"

constexpr int QX_AS_RECORD_BUFFER_SIZE = 4096;
constexpr int QX_HOTSPOT_RECORD_BUFFER_SIZE = 131072;
constexpr int QX_THREAD_SUMMARY_RECORD = 53;
constexpr int QX_HOTSPOT_THREAD_RECORD = 52;

// Process-wide record buffers of record 53 and of the GC line.

// Test seams: the tick, the wait before a reconnection and the step of a
// proxy client's idle tick, in ms (10,000, 60,000 and 1,000 for hosts).
extern std::atomic<int> qxASTickMs;
extern std::atomic<int> qxASRetryWaitMs;
extern std::atomic<int> qxASProxyStepMs;

void* APR_THREAD_FUNC start_autoSensor_thread(apr_thread_t* thd, void* data);
void QXAutoSensorUsingStackTraceInit();
void QXAutoSensorUsingStackTraceSetup();
void clear();
short getToStopThread();
void setToStopThread(char flag);
// 1 while the thread is to go on; with the stop flag set it flushes and
// closes (stopNIO) and returns 0: the thread then ends.
int checkAndStopASThread();
void QXThreadMonitorInit();

void sendASReport(long long timeStamp);
void sendThreadSummaryReport();
void sendGCReport(int id, const char* GC_report);
void sendHotSpotRecord(long long ThreadID, const char* ThreadName, long long hotSpotStartTime,
                       long long hotSpotDuration, char isNewHotspot, const char* ThreadState, int ThreadPriority,
                       int ThreadStackDepth, long long timeStamp, long long fpi, char* stackTrace,
                       long long flowpathId);
void validateStackTraceBuf(char* stackTrace);
void createVectorPrefixForHotSpot();
// Queues the bytes on the auto-sensor pool and, with `flushData`, sends them
// at once on the calling thread. 1 when queued, 0 when the pool dropped them.
char dumpAndSendDataToQXC(const char* byteArray, int len, char flushData);
// Releases reportBuffer and gcbuffer (connection close).
void releaseAutoSensorRecordBuffers();

// Keyword genNewMonRecord: takes the value already read as a number.
void setMonitorEnabledForID(int value);
