#include "QXInstance.h"

#include "qxlb_hashMapMethod.h"

QXProxy_t QXProxy{};
QXPublishedInstance QXProxyInstance;
static thread_local QXProxyInstance_t* threadInstance = nullptr;
QXProxyInstance_t*& qxThreadInstanceSlot() { return threadInstance; }
char gPool[256];
char gProcessName[256];
char* pool_name = nullptr;
char* proc_name = nullptr;
std::atomic<int> toStopASThread{0};

void qxCreateControlPool(QXProxyInstance_t* app) {
  if (!app || app->control_pool) return;
  if (apr_pool_create(&app->control_pool, nullptr) != APR_SUCCESS) {
    app->control_pool = nullptr;
    return;
  }
  apr_thread_mutex_create(&app->controlPoolLock, APR_THREAD_MUTEX_NESTED, app->control_pool);
}

void qxEnsureInstanceMutex(QXProxyInstance_t* app, apr_thread_mutex_t** m) {
  if (!app || !m || !app->control_pool) return;
  QXMutexGuard pool(app->controlPoolLock);
  if (!*m) apr_thread_mutex_create(m, APR_THREAD_MUTEX_NESTED, app->control_pool);
}

apr_hash_t* qxCreateInstanceMap(QXProxyInstance_t* app) {
  if (!app || !app->control_pool) return nullptr;
  QXMutexGuard pool(app->controlPoolLock);
  return create_hashmap(app->control_pool);
}
