// The debug-session black list: methods the auto-instrumentation report leaves out.
#pragma once

// The delivered list (NUL-terminated text). A php agent keeps it whatever the session mode;
// reports use it only while a session runs. A DotNet agent accepts it unused.
void setblackListForDebugSession(const char* buffer);
// Builds a new table from the text and swaps it in under the session lock.
void fillblackListForSession(const char* buffer);
// DotNet agents: the list is accepted and not used.
void parseBlackList(const char* buffer);
// Entries of the table in use.
int qxCountOfBlackListMethods();
