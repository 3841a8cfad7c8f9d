#include "QXManageTIdToTLocal.h"

#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"

void initQXManageTIdToTLocal() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  if (!app->threadLocalMutex)
    apr_thread_mutex_create(&app->threadLocalMutex, APR_THREAD_MUTEX_NESTED, app->control_pool);
  app->threadIdMap = create_hashmap(app->control_pool);
}
