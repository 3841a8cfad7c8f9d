// The control thread of an instance: its collector conversation.
#pragma once

#include <apr_thread_proc.h>

#include <atomic>

struct controlSocketBuffer_t {
  int readOffset;
  int writeOffset;
  int byteCount;
  int bufLen;
  char* buf;
};

extern std::atomic<int> closeCtrlThread;

void* APR_THREAD_FUNC control_thread_entry_fun(apr_thread_t* thread, void* data);
void checkAllConnectionsReadyToClose();
void controlSockBufInit();
