// The per-state monitor data model: growth rule, registration and reset.
#include "QXMonitorCommon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "QXInstance.h"
#include "bt/QXBTMonitor.h"
#include "bt/QXBTMonitorDataCounters.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"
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
