#include "ServerState.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "QXInstance.h"

void qxAppendStartReplyError(QXProxyInstance_t* app, const char* format, ...) {
  if (!app) return;
  Server_t& s = app->server;
  int used = std::clamp(s.startInstrRespBufferCnt, 0, QX_START_INSTR_RESP_SIZE - 1);
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(s.startInstrRespBuffer + used, static_cast<size_t>(QX_START_INSTR_RESP_SIZE - used), format,
                         ap);
  va_end(ap);
  if (n > 0) s.startInstrRespBufferCnt = std::min(used + n, QX_START_INSTR_RESP_SIZE - 1);
}
