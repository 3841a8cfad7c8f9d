// Stand-in for the data pool until it is built: records of a running test
// go to a sink that tests install, and are otherwise dropped.
#include "QXDataDispatcher.h"

#include "qx_agent.h"

void (*qxDataRecordSink)(const char* data, int len) = nullptr;

void dumpData(char* data, int len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->server.testRunRunning) return;
  if (!data || len == 0) return;
  if (void (*sink)(const char*, int) = qxDataRecordSink) sink(data, len);
}
