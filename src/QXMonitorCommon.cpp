#include "QXMonitorCommon.h"

#include <cstdio>
#include <cstdlib>

#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"

void initThreadBasedModelMap() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->threadBasedModelMap = create_hashmap(app->control_pool);
}

void initQXMonitorDataModel(QXPerThreadData_t* state) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !state) return;
  auto* model = static_cast<QXMonitorDataModel*>(std::calloc(1, sizeof(QXMonitorDataModel)));
  if (!model) return;
  model->currentSizeOfBTPerThreadArray = 128;
  std::snprintf(model->threadKey, sizeof model->threadKey, "%lld", state->tlThreadId);
  state->tlMonitorDataModel = model;
  if (app->threadBasedModelMap) modify_hashmap(model->threadKey, model, app->threadBasedModelMap);
}

void updateCounterAndDurationForBT(QXPerThreadData_t* state) {}

bool keepsEveryTransaction() { return false; }
