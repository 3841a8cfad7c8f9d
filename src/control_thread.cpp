#include "control_thread.h"

#include <apr_time.h>

#include <cstdlib>

#include "qx_agent.h"
#include "qxlb_mt_log.h"

std::atomic<int> closeCtrlThread{0};

void controlSockBufInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  controlSocketBuffer_t& b = app->controlSockBuf;
  std::free(b.buf);
  b.readOffset = b.writeOffset = b.byteCount = 0;
  b.bufLen = 131072;
  b.buf = static_cast<char*>(std::calloc(1, 131073));
}

// Until the collector conversation is built, the thread only waits for shutdown.
void* APR_THREAD_FUNC control_thread_entry_fun(apr_thread_t* thread, void* data) {
  auto* app = static_cast<QXProxyInstance_t*>(data);
  tlqxApplication = app;
  app->controlThreadRunning = 1;
  while (!closeCtrlThread.load() && !app->QXSys.closeCtrlConFlag.load()) apr_sleep(20 * 1000);
  closeCtrlThread = 0;
  app->controlThreadRunning = 0;
  return nullptr;
}

void checkAllConnectionsReadyToClose() {
  QXProxyInstance_t* app = qxCurrentInstance();
  closeCtrlThread = 1;
  int retry = 0;
  while (retry < 6 && (closeCtrlThread.load() || toStopASThread.load())) {
    if (app && !app->QXBCISetting.autoSensor_thread_running.load()) toStopASThread = 0;
    if (!closeCtrlThread.load() && !toStopASThread.load()) break;
    apr_sleep(static_cast<apr_interval_time_t>(qxShutdownStepMs.load()) * 1000);
    ++retry;
    QX_CTRL_LOG(1, "Info", "retry count = %d", retry);
  }
}
