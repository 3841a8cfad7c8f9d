#include "qxlb_thread_handle.h"

#include <apr_errno.h>

#include "qxlb_mt_log.h"

int (*qxlb_thread_stack_kb_of_thread)() = nullptr;

namespace {

int stackSizeKB() { return qxlb_thread_stack_kb_of_thread ? qxlb_thread_stack_kb_of_thread() : QX_DEFAULT_THREAD_STACK_KB; }

char threadFailure(apr_status_t rv, char* error_buf, int error_buf_len) {
  if (error_buf && error_buf_len > 0) apr_strerror(rv, error_buf, static_cast<apr_size_t>(error_buf_len));
  return 1;
}

char createThread(apr_thread_t** new_thread, apr_thread_start_t start_function, void* data, char* error_buf,
                  int error_buf_len, apr_pool_t* pool, bool detached) {
  if (!new_thread || !start_function || !pool) return threadFailure(APR_EINVAL, error_buf, error_buf_len);
  apr_threadattr_t* attr = nullptr;
  apr_status_t rv = apr_threadattr_create(&attr, pool);
  if (rv != APR_SUCCESS) return threadFailure(rv, error_buf, error_buf_len);
  const int stackKB = stackSizeKB();
  rv = apr_threadattr_stacksize_set(attr, static_cast<apr_size_t>(stackKB) * 1024);
  if (rv != APR_SUCCESS) QX_CTRL_LOG(0, "Warning", "Could not set thread stack size %d KB, default is used", stackKB);
  // A detached thread's stack is released when it ends.
  if (detached) apr_threadattr_detach_set(attr, 1);
  rv = apr_thread_create(new_thread, attr, start_function, data, pool);
  if (rv != APR_SUCCESS) return threadFailure(rv, error_buf, error_buf_len);
  return 0;
}

}  // namespace

char qxlb_thread_create(apr_thread_t** new_thread, apr_thread_start_t start_function, void* data, char* error_buf,
                        int error_buf_len, apr_pool_t* pool) {
  return createThread(new_thread, start_function, data, error_buf, error_buf_len, pool, true);
}

char qxlb_joinable_thread_create(apr_thread_t** new_thread, apr_thread_start_t start_function, void* data,
                                 char* error_buf, int error_buf_len, apr_pool_t* pool) {
  return createThread(new_thread, start_function, data, error_buf, error_buf_len, pool, false);
}
