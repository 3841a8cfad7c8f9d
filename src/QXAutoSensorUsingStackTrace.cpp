#include "QXAutoSensorUsingStackTrace.h"

#include <apr_time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "ASGraphData.h"
#include "NIODataDispatcher.h"
#include "QXDigest.h"
#include "QXReportBuffer.h"
#include "control_thread.h"
#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "QXASSettings.h"
#include "QXBCISettings.h"
#include "bt/QXBTMonitor.h"
#include "backend/QXBackendMonitor.h"
#include "mm/QXMethodMonitor.h"
#include "QXExceptionMonitor.h"

std::atomic<int> qxASTickMs{10000};
std::atomic<int> qxASRetryWaitMs{60000};
std::atomic<int> qxASProxyStepMs{1000};

namespace {

// Guards every instance's reportBuffer and gcbuffer from formatting to queueing, and their release.
// Recursive: a failed send while a record is queued closes the connection, which releases them.
std::recursive_mutex recordBuffersMutex;

enum class TickEnd { Continue, Cycle, Thread };

void sleepMs(int ms) {
  if (ms > 0) apr_sleep(static_cast<apr_interval_time_t>(ms) * 1000);
}

long long recordTime(const QXProxyInstance_t* app) { return my_gettimeofday() - app->server.trvEpochDiffTime; }

void allocateRecordBuffers(QXProxyInstance_t* app) {
  std::lock_guard<std::recursive_mutex> holding(recordBuffersMutex);
  if (!app->gcbuffer) app->gcbuffer = static_cast<char*>(std::calloc(1, QX_AS_RECORD_BUFFER_SIZE));
  if (!app->reportBuffer) app->reportBuffer = static_cast<char*>(std::calloc(1, QX_AS_RECORD_BUFFER_SIZE));
}

bool controlConnectionGone(const QXProxyInstance_t* app) {
  return app->QXSys.retryFlag.load() || app->QXSys.closeCtrlConFlag.load();
}

bool dumpsThreadRecords(const QXProxyInstance_t* app) {
  int mode = app->QXASSettings.reportDumpMode.load(std::memory_order_relaxed);
  return mode == 1 || mode == 3;
}

// A proxy client reports nothing itself: it waits out the tick in short steps.
TickEnd idleProxyClientTick() {
  for (int i = 0; i < 10; ++i) {
    if (toStopASThread.load()) {
      stopNIO();
      return TickEnd::Thread;
    }
    sleepMs(qxASProxyStepMs.load());
  }
  return TickEnd::Continue;
}

// Sends the pool's send list; false when the thread is to end.
bool sendAndCheck() {
  send_AS_data();
  return checkAndStopThreadAS() == 0;
}

void writeMonitorReports(QXProxyInstance_t* app, long long curTimeStamp) {
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::calloc(1, QX_REPORT_BUFFER_SIZE)),
                                                     &std::free);
  if (!buffer) {
    QX_CTRL_LOG(0, "Error", "No memory for the report buffer; the reports of this tick are skipped");
    return;
  }
  int pending = 0;
  QXReportAppender out{buffer.get(), &pending, QX_REPORT_BUFFER_SIZE};
  if (app->QXBTMonitor.isBTMonitorOn.load(std::memory_order_relaxed)) {
    generateAndDumpBTMonitoringRecord(buffer.get(), &pending);
    out.handOn();
  }
  if (app->QXBackendMonitor.isBackendMonitorOn.load(std::memory_order_relaxed)) {
    generateAndDumpBackendMonitoringRecord(buffer.get(), &pending);
    out.handOn();
  }
  generateAndDumpMethodMonitoringRecord(buffer.get(), &pending);
  out.handOn();
  generateAndDumpExceptionMonitoringRecord(buffer.get(), &pending);
  out.handOn();
  sendASReport(curTimeStamp);
}

TickEnd runTick(QXProxyInstance_t* app, long long& curTimeStamp, long long& nextLoggingBufferTime) {
  if (!checkAndStopASThread()) return TickEnd::Thread;
  if (app->retryFlagAS.load() || app->QXSys.autosensorConnState.load() == 0) return TickEnd::Cycle;
  if (controlConnectionGone(app)) {
    cleanAutoSensorThread();
    return TickEnd::Thread;
  }
  if (qxWorksThroughProxy(app)) return idleProxyClientTick();
  const int sample = getThreadSampleInterval();
  const long long interval = getThreadReportInterval();
  // A report interval of 0 has no next time to advance to: no report is due.
  const bool reporting = sample > 0 && interval > 0;
  if (reporting)
    while (nextLoggingBufferTime <= curTimeStamp) nextLoggingBufferTime += interval;
  if (!sendAndCheck()) return TickEnd::Thread;
  // Woken for records queued meanwhile: the chunk they fill goes out with the next send, partly
  // filled. Records that come while it is sent fill the next one.
  if (qxWaitForAutoSensorWork(app, qxASTickMs.load())) moveCommonPartialToReadList();
  if (!sendAndCheck()) return TickEnd::Thread;
  curTimeStamp = recordTime(app);
  if (reporting && curTimeStamp >= nextLoggingBufferTime) writeMonitorReports(app, curTimeStamp);
  writeDueDigestSets(curTimeStamp);
  if (controlConnectionGone(app)) {
    cleanAutoSensorThread();
    return TickEnd::Thread;
  }
  return TickEnd::Continue;
}

// The wait before the next connection, cut short when the instance's conversation closes.
void waitBeforeRetry(QXProxyInstance_t* app) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(qxASRetryWaitMs.load());
  while (!app->QXSys.closeCtrlConFlag.load() && !closeCtrlThread.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    qxWaitForAutoSensorWork(app, static_cast<int>(left.count()));
  }
}

// One connection cycle; false when the thread is to end.
bool runConnectionCycle(QXProxyInstance_t* app) {
  if (app->QXSys.autosensorConnState.load()) app->QXSys.autosensorConnState = 0;
  QXAutoSensorUsingStackTraceSetup();
  // The close that ended the last cycle released the buffers of record 53 and the GC line.
  allocateRecordBuffers(app);
  if (checkAndStopThreadAS()) return false;
  if (!QXProxy.proxyServerFlag && (app->QXSys.closeCtrlConFlag.load() || closeCtrlThread.load())) {
    cleanAutoSensorThread();
    return false;
  }
  long long curTimeStamp = recordTime(app);
  long long nextLoggingBufferTime = curTimeStamp;
  startDigestPeriods(curTimeStamp);
  TickEnd end;
  while ((end = runTick(app, curTimeStamp, nextLoggingBufferTime)) == TickEnd::Continue) {
  }
  if (end == TickEnd::Thread || !checkAndStopASThread()) return false;
  QX_CTRL_LOG(0, "Info", "Going to retry for auto sensor connection after 60 sec.");
  waitBeforeRetry(app);
  return true;
}

void formatThreadSummary(QXProxyInstance_t* app, char* buf, int* len) {
  QXReportAppender out{buf, len, QX_AS_RECORD_BUFFER_SIZE};
  out.integer(QX_THREAD_SUMMARY_RECORD);
  out.character(',');
  out.text(app->vectorPrefix_ID);
  out.text("1:");
  out.text(app->vectorPrefixHtsp);
  out.character('|');
  out.integer(getTotalNumOfThread());
  const int all = getTotalCountAllHotSpotThreads();
  const int fresh = getTotalCountNewHotSpotThreads();
  const struct {
    int count;
    double avg, min, max;
  } groups[] = {{all, getAvgTimeAllHotSpotThreads(), getMinTimeAllHotSpotThread(), getMaxTimeAllHotSpotThread()},
                {fresh, getAvgTimeNewHotSpotThreads(), getMinTimeNewHotSpotThreads(), getMaxTimeNewHotSpotThreads()}};
  for (const auto& g : groups) {
    out.character(' ');
    out.integer(g.count);
    for (double v : {g.avg, g.min, g.max}) {
      out.character(' ');
      out.fixed6(v);
    }
    out.character(' ');
    out.integer(g.count);
  }
  out.text(" 0 0 0 0 0\n");
}

}  // namespace

void* APR_THREAD_FUNC start_autoSensor_thread(apr_thread_t* thd, void* data) {
  auto* app = static_cast<QXProxyInstance_t*>(data);
  if (!app) return nullptr;
  allocateRecordBuffers(app);
  tlqxApplication = app;
  createVectorPrefixForHotSpot();
  while (runConnectionCycle(app)) {
  }
  return nullptr;
}

void QXAutoSensorUsingStackTraceInit() {
  toStopASThread = 0;
  ASNioInit();
}

void QXAutoSensorUsingStackTraceSetup() {
  if (isOnlyAPICall()) return;
  clear();
  if (getThreadReportInterval() > 0) startASQXCollectorCommunication();
}

void clear() { asGraphDataInit(); }

short getToStopThread() { return static_cast<short>(toStopASThread.load()); }

void setToStopThread(char flag) {
  toStopASThread = flag;
  QX_CTRL_LOG(2, "Info", "Value of toStopASThread : '%c' set.", flag ? '1' : '0');
}

int checkAndStopASThread() {
  if (!toStopASThread.load()) return 1;
  stopNIO();
  return 0;
}

void QXThreadMonitorInit() {
  QX_LOG_ABOVE(threadMonTraceLevel, 3, "THREAD_MON", "Info", "Method called");
  QX_CTRL_LOG(2, "Info", "Value of doNotDeleteReported :'%c' set", '1');
  QX_LOG_ABOVE(threadMonTraceLevel, 3, "THREAD_MON", "Info", "Method exit");
}

void sendASReport(long long timeStamp) { sendThreadSummaryReport(); }

void sendThreadSummaryReport() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  std::lock_guard<std::recursive_mutex> buffers(recordBuffersMutex);
  if (!app->reportBuffer) return;
  int len = 0;
  {
    QXMutexGuard counters(counterLock);
    formatThreadSummary(app, app->reportBuffer, &len);
  }
  asGraphDataInit();
  if (dumpsThreadRecords(app)) dumpAndSendDataToQXC(app->reportBuffer, len, 1);
}

void sendGCReport(int id, const char* GC_report) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !GC_report || app->QXBCISetting.autoSensor_thread_running.load() != 1) return;
  std::lock_guard<std::recursive_mutex> buffers(recordBuffersMutex);
  if (!app->gcbuffer) return;
  const char* prefix = app->QXSys.proxyMode ? "auto_sensor_GCDump:" : "";
  int len = qxFormatRecordLine(app->gcbuffer, QX_AS_RECORD_BUFFER_SIZE, "%s%d,%s0:%s|%s\n", prefix, id,
                               app->vectorPrefix_ID, app->vectorPrefixHtsp, GC_report);
  dumpAndSendDataToQXC(app->gcbuffer, len, 1);
}

void validateStackTraceBuf(char* stackTrace) {
  if (!stackTrace) return;
  for (char* p = stackTrace; *p; ++p) {
    if (*p == '\r')
      *p = ' ';
    else if (*p == '\n')
      *p = '|';
    else if (*p == ',')
      *p = ';';
  }
}

void sendHotSpotRecord(long long ThreadID, const char* ThreadName, long long hotSpotStartTime,
                       long long hotSpotDuration, char isNewHotspot, const char* ThreadState, int ThreadPriority,
                       int ThreadStackDepth, long long timeStamp, long long fpi, char* stackTrace,
                       long long flowpathId) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->server.testRunRunning.load() || app->QXBCISetting.flagForHandlingProxy == 1) return;
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::calloc(1, QX_HOTSPOT_RECORD_BUFFER_SIZE)),
                                                  &std::free);
  if (!buf) return;
  validateStackTraceBuf(stackTrace);
  const long long epoch = app->server.trvEpochDiffTime;
  int len = qxFormatRecordLine(buf.get(), QX_HOTSPOT_RECORD_BUFFER_SIZE,
                               "%d,%d,%d,%d,%lld,no name-%lld,%lld,%lld,%d,%s,%d,%d,0,0,%lld,%lld,0,0,0,0,0,%s\n",
                               QX_HOTSPOT_THREAD_RECORD, getTierID(), getServerID(), getAppID(), ThreadID, ThreadID,
                               (hotSpotStartTime - epoch) / 1000, hotSpotDuration, isNewHotspot ? 1 : 0,
                               ThreadState ? ThreadState : "", ThreadPriority, ThreadStackDepth, flowpathId,
                               (timeStamp - epoch) / 1000, stackTrace ? stackTrace : "");
  if (dumpsThreadRecords(app)) dumpAndSendDataToQXC(buf.get(), len, 0);
}

void createVectorPrefixForHotSpot() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  char sep = app->QXSettings.qxVectorSeperator;
  const char* tier = getTierName();
  const char* server = getAppServerName();
  const char* name = getAppName();
  std::snprintf(app->vectorPrefix_ID, sizeof app->vectorPrefix_ID, "%d|%d|", getTierID(), getAppID());
  std::snprintf(app->vectorPrefixHtsp, sizeof app->vectorPrefixHtsp, "%s%c%s%c%s", tier ? tier : "", sep,
                server ? server : "", sep, name ? name : "");
}

char dumpAndSendDataToQXC(const char* byteArray, int len, char flush) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  const bool queued = dumpASData(byteArray, len) == 0;
  if (!queued) QX_CTRL_LOG(0, "Error", "A monitor record of %d bytes was dropped: the auto-sensor pool is full", len);
  if (flush) {
    moveCommonPartialToReadList();
    send_AS_data();
  }
  return queued ? 1 : 0;
}

void releaseAutoSensorRecordBuffers() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  std::lock_guard<std::recursive_mutex> holding(recordBuffersMutex);
  std::free(app->reportBuffer);
  app->reportBuffer = nullptr;
  std::free(app->gcbuffer);
  app->gcbuffer = nullptr;
}

void setMonitorEnabledForID(int value) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->qxAutoSensorUsingStackTrace.isNewMonitorRecordEnabled = value > 0 ? 1 : 0;
  QX_CTRL_LOG(0, "Info", "Value of isNewMonitorRecordEnabled : '%d' set.",
              app->qxAutoSensorUsingStackTrace.isNewMonitorRecordEnabled);
}
