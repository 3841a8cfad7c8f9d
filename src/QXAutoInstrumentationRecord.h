// Auto-instrumentation (debug) session settings of an instance, as the instance record holds them.
#pragma once

#include <atomic>

// Members that the keyword table writes while another thread reads them (the
// replay ends sessions, host threads ask whether one runs) are atomics; the
// session name and times and the members the defaults put back change only
// under the instance's session lock.
struct qxAutoInstrumentation_t {
  int isDDObject;
  int autoInstrSampleThreshold;
  std::atomic<int> autoInstrTraceLevel;  // of the session and report log lines: above 1 information
  std::atomic<int> autoInstrMapSize;
  std::atomic<double> autoInstrPct;
  std::atomic<int> autoInstrDurationThreshold;
  std::atomic<double> autoUnInstrPct;
  long long autoInstrSessionInterval;  // seconds
  int exceptionWeight;
  int exitPointWeight;
  long long autoInstrTotalDuration;  // session end, ms since the epoch; 0 none
  long long autoInstrStartTime;      // ms since the epoch
  std::atomic<char> isDebugSessionMode;
  char AutoInstrRetainChanges;
  char* autoInstrSessionName;
  int minStackDepthDebugSession;
};
