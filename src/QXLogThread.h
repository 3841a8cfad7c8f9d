// The application-log thread of an instance: it connects to the log-analytics
// server (HTTPS with a verified certificate, plain HTTP only when
// KL_SERVER_HTTP_ENABLE holds a non-zero number), sets up the log pool and
// posts its chunks as JSON batches once per flush interval.
#pragma once

#include <atomic>

// 0 started, 1 not started (already running, or creation failed), -1 transfer off.
int check_captureAppLog_thread();
// Wakes the log thread of the current instance and waits for it to end (shutdown).
void qxStopLogThread();
// Batches the current instance's log thread gave up on (non-2xx replies, too many failed sends).
int qxLogBatchesDropped();

// Test seams: the wait before a new connection after a failed one (2,000 ms), and the time-out of
// every network wait of the log thread (0: the settings' time-out).
extern std::atomic<int> qxLogRetryWaitMs;
extern std::atomic<int> qxLogNetworkWaitMs;
