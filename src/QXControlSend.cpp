#include "QXControlSend.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "QXInstance.h"
#include "QXSocketManager.h"
#include "lws_handler.h"

namespace {

constexpr int QX_REPLY_SIZE = 1024;

QXProxyInstance_t* app() { return qxCurrentInstance(); }

}  // namespace

// A reply formatted into the common 1,024-byte buffer. A reply that does not
// fit keeps its first bytes and still ends with its newline, so the
// collector's next line is never glued to it.
void qxSendControlReply(const char* format, ...) {
  char reply[QX_REPLY_SIZE];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(reply, sizeof reply, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n >= QX_REPLY_SIZE) {
    n = QX_REPLY_SIZE - 1;
    reply[n - 1] = '\n';
  }
  // Over websocket a reply is written at once, behind any queued messages.
  if (QXProxyInstance_t* a = app(); a && a->lws_active == 1)
    send_control_data_via_lws_socket(reply, n);
  else
    controlConnectionSendBuffer(reply, n);
}

void qxSendControlText(const char* text) {
  if (text) qxSendControlReply("%s", text);
}

void controlConnectionSendBuffer(const char* buffer, int len) {
  QXProxyInstance_t* a = app();
  if (!a || !buffer || len <= 0) return;
  if (a->lws_active == 1) {
    lws_control_connection_add_to_buffer(buffer, len);
    return;
  }
  char error_buf[1024] = "";
  qxSendOnControlSocket(a, buffer, len, error_buf, sizeof error_buf);
}

void qxSendControlBytes(const char* data, size_t len) {
  QXProxyInstance_t* a = app();
  if (!a || !data) return;
  if (a->lws_active != 1) {
    char error_buf[1024] = "";
    if (len > 0)
      qxSendOnControlSocket(a, data, static_cast<int>(std::min<size_t>(len, INT_MAX)), error_buf, sizeof error_buf);
    return;
  }
  // A websocket message holds at most one staging buffer: longer texts go in pieces, in order.
  while (len > 0) {
    const size_t piece = std::min<size_t>(len, QX_LWS_PAYLOAD_SIZE);
    if (send_control_data_via_lws_socket(data, static_cast<int>(piece)) != 0) return;
    data += piece;
    len -= piece;
  }
}
