// The dynamic-diagnostics status exchange with the collector and the
// completion notice that ends a session.
#pragma once

// One status request line; the reply goes on the control connection.
void parseDDClientMsgAndSendResp(char* clientMsg);
// The completion notice (exported as sendDDAckMessageToQXC, any thread): `message` is handed to
// the instance's control thread, which sends the notice and closes the session.
void qxQueueDDNotice(const char* message);
// Control thread: sends the completion notices handed over since the last call.
void qxSendPendingDDNotices();
