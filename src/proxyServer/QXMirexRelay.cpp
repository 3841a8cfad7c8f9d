#include "proxyServer/QXMirexRelay.h"

#include "QXMessageHandling.h"

// Without the UDP gateway there are no thin agents and no pending requests: a start is
// neither forwarded nor recorded, and a stop matches nothing.
int handleMirexMsgforUDPClient(QXMessage_t* QXMessage, int enable) {
  if (!QXMessage) return 1;
  if (enable != 0) {
    delete QXMessage;
    return 1;
  }
  QXMessage->stop = 1;
  return 0;
}
