// The per-state monitor data model: growth rule, registration and reset.
#include "QXMonitorCommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "QXInstance.h"
#include "bt/QXBTMonitor.h"
#include "bt/QXBTMonitorDataCounters.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "support/monitor_state.h"
#include "support/tracing_fixture.h"

using namespace qxtest;

TEST(QXMonitorCommon, HandleSizeDataArrGrowsByTheRule) {
  struct Case {
    int oldLength, id, size, expected;
  };
  const Case cases[] = {{128, 128, 8, 257}, {128, 256, 8, 257}, {128, 257, 8, 514}, {128, 300, 8, 514},
                        {0, 5, 8, 6},       {0, 5, 0, 6},       {4, 4, -3, 9},      {128, -1, 8, 0}};
  for (const Case& c : cases) {
    void* array = nullptr;
    if (c.oldLength > 0) {
      array = std::calloc(static_cast<size_t>(c.oldLength), sizeof(void*));
      static_cast<void**>(array)[c.oldLength - 1] = &array;
    }
    int n = handleSizeDataArr(&array, c.oldLength, c.id, c.size);
    EXPECT_EQ(n, c.expected) << c.oldLength << "/" << c.id;
    if (c.oldLength > 0 && n > c.oldLength) {
      auto** entries = static_cast<void**>(array);
      EXPECT_EQ(entries[c.oldLength - 1], &array);  // old entries keep their values
      for (int i = c.oldLength; i < n; ++i) ASSERT_EQ(entries[i], nullptr);
    }
    std::free(array);
  }
}

TEST(QXMonitorCommon, EveryStateHasARegisteredModelThatAResetEmpties) {
  TracingAgent tracing;
  // The first transaction makes the first block of states, each with its model.
  QXPerThreadData_t* first = get_free_tls_slot();
  qxReleaseState(first);
  free_tls_slot(first);
  EXPECT_GE(monitorDataModelCount(), 64);
  std::unique_ptr<QXPerThreadData_t> other(new QXPerThreadData_t{});
  other->tlThreadId = 900002;
  EXPECT_EQ(checkAndInitMonitorDataModel(other.get()), 0);  // ordinary mode creates none on lookup
  MonitorTestState state(900001);
  QXPerThreadData_t* s = state.s.get();
  QXMonitorDataModel* model = s->tlMonitorDataModel;
  ASSERT_NE(model, nullptr);
  s->tlMonitorDataModel = nullptr;
  EXPECT_EQ(checkAndInitMonitorDataModel(s), 1);
  EXPECT_EQ(s->tlMonitorDataModel, model);

  {
    QXMutexGuard bt(model->lockForBT);
    ASSERT_NE(qxModelBTRecord(model, 150, true), nullptr);
    EXPECT_EQ(qxModelBTRecordCount(model), 1);
  }
  resetMonitorCounters(model);
  QXMutexGuard bt(model->lockForBT);
  EXPECT_EQ(qxModelBTRecordCount(model), 0);
  EXPECT_EQ(qxModelBTRecord(model, 150, false), nullptr);
  EXPECT_EQ(model->currentSizeOfBTSeqArray, 128);
}

// Proxy mode: a state without a model gets one at its first update, and the method monitor counts the
// models made that way; a state that dropped its model finds the same one again by its thread id.
TEST(QXMonitorCommon, ProxyModeMakesAModelAtTheFirstUpdateAndCountsIt) {
  // No threads: the mode is switched under the test's hand.
  StartedAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  qxEnsureNestedMutex(&app->controlThreadTmpLock, app->control_pool);
  initThreadBasedModelMap();  // as a start with threads makes it
  app->QXSys.proxyMode = 1;
  app->QXSys.methodMonTraceLevel = 2;
  const int before = monitorDataModelCount();
  std::unique_ptr<QXPerThreadData_t> s(new QXPerThreadData_t{});
  QXPerThreadData_t& state = *s;
  state.tlThreadId = 910001;
  EXPECT_EQ(checkAndInitMonitorDataModel(&state), 1);
  QXMonitorDataModel* model = state.tlMonitorDataModel;
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(app->QXMethodMonitor.numberOfThreads, 1);
  EXPECT_EQ(monitorDataModelCount(), before + 1);
  state.tlMonitorDataModel = nullptr;  // as the state's reset drops it
  EXPECT_EQ(checkAndInitMonitorDataModel(&state), 1);
  EXPECT_EQ(state.tlMonitorDataModel, model);
  EXPECT_EQ(app->QXMethodMonitor.numberOfThreads, 1);
  const std::vector<std::string> lines = traceLines(agent.traceText());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Current number of threads inside threadModelMap : 1") != std::string::npos;
                          }),
            2);
  QXMutexGuard holding(app->controlThreadTmpLock);
  free_threadBasedModelMap();  // proxy mode: releases the models
  EXPECT_EQ(monitorDataModelCount(), 0);
}

// The exported registry calls: emptying the registry leaves the states counting into models that no
// report folds; a lock made by initLock is nested.
TEST(QXMonitorCommon, TheExportedDestroyEmptiesTheRegistryAndInitLockMakesANestedLock) {
  TracingAgent tracing;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.controlTraceLevel = 1;
  qxBTHandle h = qx_bt_begin("/before", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);
  ASSERT_GT(monitorDataModelCount(), 0);
  destroyQXMonitorDataModel();
  EXPECT_EQ(monitorDataModelCount(), 0);
  h = qx_bt_begin("/after", nullptr, nullptr, nullptr, nullptr, nullptr);
  QXMonitorDataModel* model = stateOfHandle(h)->tlMonitorDataModel;
  EXPECT_NE(model, nullptr);  // the state keeps its model
  ASSERT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);
  char buf[256];
  int len = 0;
  EXPECT_EQ(generateAndDumpBTMonitoringRecord(buf, &len), 0);  // no model to fold
  EXPECT_EQ(len, 0);
  destroyQXMonitorDataModel();
  const std::string trace = tracing.agent.traceText();
  EXPECT_NE(trace.find("Sucessfully destroyed the MonitorDataModel."), std::string::npos);
  EXPECT_NE(trace.find("Returning without destroying the MonitorDataModel, as no threads present in this."),
            std::string::npos);

  apr_thread_mutex_t* lock = nullptr;
  initLock(&lock);
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(apr_thread_mutex_lock(lock), APR_SUCCESS);
  EXPECT_EQ(apr_thread_mutex_trylock(lock), APR_SUCCESS);  // nested: the holder takes it again
  apr_thread_mutex_unlock(lock);
  apr_thread_mutex_unlock(lock);
}
