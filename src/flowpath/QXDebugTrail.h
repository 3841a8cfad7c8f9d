// Debug mode: the short trail of method entries and exits a transaction
// leaves in its state, sent at its end as record 100, and the host's stack
// traces sent in the same record.
#pragma once

struct QXPerThreadData_t;

constexpr int QX_DEBUG_TRAIL_SIZE = 128;

// Appends "mid:thread_event_seq_slot" (after a "|" once the trail holds an entry); a full trail takes no more.
void updateDebugModeData(QXPerThreadData_t* qxTD, int mid, int eventID);
// Record 100 with the transaction's id and its trail, when the trail is not empty.
void dumpDataForDebug(QXPerThreadData_t* qxTD);
// Record 100 with a stack trace of the host, line breaks percent-encoded, cut to one record line.
void dumpStackTraceText(const char* stacktrace);
