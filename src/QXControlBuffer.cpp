#include "QXControlBuffer.h"

#include <cstdio>
#include <cstring>

bool holdsCompleteLine(const controlSocketBuffer_t* b) {
  return std::memchr(b->read_socket_buf + b->readOffset, '\n', static_cast<size_t>(b->readBytes)) != nullptr;
}

void describeLineTooLong(const controlSocketBuffer_t* b, char* text, size_t size) {
  if (!text || size == 0) return;
  std::snprintf(text, size, "line from the collector longer than %zu bytes; the agent closes the connection",
                b ? b->read_len - 1 : 0);
}
