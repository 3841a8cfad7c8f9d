#include "qxlb_mem_pool.h"

#include <new>

#include "qx_agent.h"
#include "qxlb_mt_log.h"

QXPerThreadData_t* create_tls_pool(int busyCount) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  auto* block = new (std::nothrow) QXPerThreadData_t[QX_TLS_BLOCK_SIZE]();
  if (!block) return nullptr;
  if (!app->tlsMutex) apr_thread_mutex_create(&app->tlsMutex, APR_THREAD_MUTEX_NESTED, app->control_pool);
  for (int i = 0; i < QX_TLS_BLOCK_SIZE; ++i) {
    QXPerThreadData_t& s = block[i];
    s.tlsIdx = app->g_tlsidx++;
    s.tlThreadId = busyCount + i + 1;
    if (!app->QXSys.proxyMode) {
      apr_thread_mutex_create(&s.sequenceBlobLock, APR_THREAD_MUTEX_NESTED, app->control_pool);
      apr_thread_mutex_create(&s.updateBTLock, APR_THREAD_MUTEX_NESTED, app->control_pool);
    }
    s.free_prev = i > 0 ? &block[i - 1] : nullptr;
    s.free_next = i + 1 < QX_TLS_BLOCK_SIZE ? &block[i + 1] : nullptr;
  }
  return block;
}
