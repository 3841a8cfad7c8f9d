// The proxy's hand-over of fault-injection requests to the thin agents of an instance.
#pragma once

struct QXMessage_t;

// Takes a fault-injection request with its enable value. Non-zero: the request (and the record,
// which it releases) is the proxy's and is answered when it ends. 0: a stop for which nothing is
// pending; the record's stop is set and the caller replies and releases it.
int handleMirexMsgforUDPClient(QXMessage_t* QXMessage, int enable);
