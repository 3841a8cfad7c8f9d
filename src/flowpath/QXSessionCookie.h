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
