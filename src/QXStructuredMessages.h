// The structured requests of the collector: memory profiling (always refused),
// lock profiling through the host's callback with its two result files, and
// fault injection, handed to the proxy's table of pending requests.
#pragma once

#include <atomic>

#include "QXMessageHandling.h"

// The parsed body of a lock-profiling request.
struct MutexProfileData {
  int id;
  int duration;
  int sessionOverhead;
  int topNmutexlocks;
  int durTopMutexlocksFind;
  int maxlockcount;
  int maxthreadcount;
  int maxstacktracecount;
  char name[255];
};

// A line beginning "QexalonMessage 2.0;", NUL-terminated in the control connection's buffer;
// its body (ContentLength bytes and the closing empty line) is taken from the bytes behind it.
// Control thread.
void HandleQexalonMessage(char* clientMsg);

// Sends the error reply with Message `msg2` (logging `msg1` when given) and releases the record.
void sendQXMessage(QXMessage_t* QXMessage, const char* clientMsg, const char* msg1, const char* msg2);
// Sends the fault-injection reply of the record on the current instance's control connection;
// the record stays the caller's.
void SendMirexResponse(const QXMessage_t* QXMessage);
// The enable value of a fault-injection body, or -1 when it is no JSON or names no duration.
// With `append_json` the decoded body goes behind a newline onto the record's orig_message.
int parseMirexJson(QXMessage_t* QXMessage, int append_json);
// 1 when `str` is JSON (its members fill `mpdata`), 0 when not.
int parseJson(const char* str, MutexProfileData* mpdata);

// Test seam: the wait for a structured body behind its header line, ms.
extern std::atomic<int> qxStructuredBodyWaitMs;
