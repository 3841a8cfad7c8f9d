// The session cookie a transaction hands the host for the user's next
// request, the real-user-monitoring cookie it reads, the custom response
// header, and the small queries the host makes about them.
#pragma once

struct QXPerThreadData_t;

constexpr int QX_COOKIE_TEXT_SIZE = 1024;

// New text with the transaction's session cookie value (freed by the caller); null while sessions are off.
char* getQXSessionCookie(QXPerThreadData_t* qxTD);
// Reads "sid-x-x-page" into trvSID and QXPageID; a cookie of fewer than four tokens changes nothing.
void parseYVCookieStr(const char* YVCokieStr, QXPerThreadData_t* qxTD);
// New text "flowpathId_testRun_category" (freed by the caller); null while the header is off.
char* getCustomHeaderText(QXPerThreadData_t* qxTD);

// The thread-key map of an agent working with a local proxy server: the host names a request by its
// key text (TLS) on every call, and the calls find the transaction under it.
// Files `qxTD` under `TLS`, replacing an earlier entry.
void set_value(const char* TLS, QXPerThreadData_t* qxTD);
// The transaction filed under `tls`, or null (also for a null key).
QXPerThreadData_t* searchqxTDfromHashMap(const char* tls);
// Removes every key that still names `qxTD`: a finished transaction is found under none.
void qxForgetThreadKeys(QXPerThreadData_t* qxTD);

// Starts a new session with this transaction.
void setValue(const char* QXCokieStr, QXPerThreadData_t* qxTD);
// Reads a session cookie value ("id-testRun-previousStart-instrumented-category-exceptions-count-tier-server-
// instance") into the state: the tokens present, the count plus this transaction. 0 when a token was read.
int parseQXCookieStr(const char* QXCokieStr, QXPerThreadData_t* qxTD);
