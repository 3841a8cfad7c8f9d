// Writes on the current instance's control connection: over TCP on its socket, over websocket
// through the websocket client.
#pragma once

#include <cstddef>

// Writes `len` bytes on the current instance's control connection.
void controlConnectionSendBuffer(const char* buffer, int len);
// Sends one reply line on the current instance's control connection (cut at 1,023 bytes, the newline kept).
void qxSendControlText(const char* text);
// A reply formatted into one line of at most 1,023 bytes, as qxSendControlText sends it; over websocket
// it is written at once, behind any queued messages.
void qxSendControlReply(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes `len` bytes on the current instance's control connection now, uncut (over websocket
// in pieces of one staging buffer each).
void qxSendControlBytes(const char* data, size_t len);
