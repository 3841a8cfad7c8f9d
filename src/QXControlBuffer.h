// The line-read buffer of the control connection, held in the instance record.
#pragma once

#include <cstddef>

// The line-read buffer of a connection. Between calls readBytes equals
// writeOffset - readOffset and the byte at writeOffset is NUL.
struct controlSocketBuffer_t {
  char* read_socket_buf;  // read_len + 1 bytes
  size_t read_len;        // capacity for received bytes: 131,072
  int readOffset;         // start of the bytes not yet handed on
  int writeOffset;        // end of the received bytes
  int readBytes;          // received bytes not yet handed on
  int heldUntil;          // end of the line being dispatched (0 outside a dispatch): a keyword-file
                          // fetch inside the dispatch reads only the bytes behind it
};

constexpr size_t QX_CTRL_BUF_LEN = 131072;

// True when the unconsumed bytes hold at least one whole line.
bool holdsCompleteLine(const controlSocketBuffer_t* buf);
// The buffer holds no newline and has no room left: the collector sent a line longer than it.
constexpr int QX_CTRL_LINE_TOO_LONG = -3;
// What is logged of such a line: its bound, and that the agent closes the connection for it.
void describeLineTooLong(const controlSocketBuffer_t* buf, char* text, size_t size);
