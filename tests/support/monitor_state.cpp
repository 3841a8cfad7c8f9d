#include "support/monitor_state.h"

#include <apr_hash.h>

#include <cstdlib>

#include "QXMonitorCommon.h"
#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"

namespace qxtest {

MonitorTestState::MonitorTestState(long long threadId) : s(new QXPerThreadData_t{}) {
  s->tlThreadId = threadId;
  initQXMonitorDataModel(s.get());
}

MonitorTestState::~MonitorTestState() {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXMonitorDataModel* model = s->tlMonitorDataModel;
  if (!app || !model) return;
  {
    QXMutexGuard holding(app->controlThreadTmpLock);
    apr_hash_set(app->threadBasedModelMap, &model->threadKey, sizeof model->threadKey, nullptr);
  }
  resetMonitorCounters(model);
  qxIndexRelease(model->btCounters);
  std::free(model->btTagSeqArray);
  std::free(model->btPerThreadArray);
  std::free(model->mmDataArray);
  std::free(model->ipmDataArray);
  std::free(model->excepDataArray);
  std::free(model);
}

void MonitorTestState::end(BTObject* bt, int category, long long duration, long long cpu, long long sync,
                           long long wait, long long queue) {
  s->tlBTObj = bt;
  s->tlCategory = static_cast<signed char>(category);
  s->tlDuration = duration;
  s->tlFpCPUTime = cpu;
  s->syncTime = sync;
  s->waitTime = wait;
  s->qTimeInMS = queue;
  updateCounterAndDurationForBT(s.get());
}

}  // namespace qxtest
