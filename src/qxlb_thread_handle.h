// Start of the library's background threads.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

// Stack size of a new thread when no instance is current, in KiB.
constexpr int QX_DEFAULT_THREAD_STACK_KB = 512;

// The configured stack size of the calling thread's instance, in KiB; set by the instance layer when
// the library loads. Unset, new threads get QX_DEFAULT_THREAD_STACK_KB.
extern int (*qxlb_thread_stack_kb_of_thread)();

// Starts `start_function`(thread, `data`) in a new detached APR thread made in
// `pool`, with the current instance's configured stack size; the handle goes
// to *new_thread. 0 on success; 1 on failure, with APR's error text in
// `error_buf` (at most `error_buf_len` bytes) when `error_buf_len` is not 0.
char qxlb_thread_create(apr_thread_t** new_thread, apr_thread_start_t start_function, void* data, char* error_buf,
                        int error_buf_len, apr_pool_t* pool);
// The same, joinable: its owner ends it with apr_thread_join.
char qxlb_joinable_thread_create(apr_thread_t** new_thread, apr_thread_start_t start_function, void* data,
                                 char* error_buf, int error_buf_len, apr_pool_t* pool);
