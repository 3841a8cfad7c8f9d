// The dynamic-diagnostics status exchange with the collector and the
// completion notice that ends a session.
#pragma once

// One status request line; the reply goes on the control connection.
void parseDDClientMsgAndSendResp(char* clientMsg);
// Any thread: the completion notice with `message` is handed to the instance's control
// thread, which sends it and closes the session.
void sendDDAckMessageToQXC(const char* message);
// Control thread: sends the completion notices handed over since the last call.
void qxSendPendingDDNotices();
