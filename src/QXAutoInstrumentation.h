// Auto-instrumentation (debug) sessions.
#pragma once

struct qxAutoInstrumentation_t {
  int isDDObject;
  int autoInstrSampleThreshold;
  int autoInstrTraceLevel;
  int autoInstrMapSize;
  double autoInstrPct;
  int autoInstrDurationThreshold;
  double autoUnInstrPct;
  long long autoInstrSessionInterval;  // seconds
  int exceptionWeight;
  int exitPointWeight;
  long long autoInstrTotalDuration;  // session end, ms since the epoch; 0 none
  long long autoInstrStartTime;      // ms since the epoch
  char isDebugSessionMode;
  char AutoInstrRetainChanges;
  char* autoInstrSessionName;
  int minStackDepthDebugSession;
};

// Most methods an auto-instrumentation session's map may be sized for
// (keyword autoInstrMapSize): the map is host memory for the whole session.
constexpr int QX_AUTO_INSTR_MAP_MAX = 1 << 20;

// Keyword parsers of the auto-instrumentation settings.
void setClassWeight(const char* value, const char* keyword, int kwIdx);
void setAutoInstrSessionInterval(const char* value, const char* keyword, int kwIdx);
void setRetainAutoInstrMethods(const char* value, const char* keyword, int kwIdx);
void setDebugSessionMode(const char* value, const char* keyword, int kwIdx);
void setMinStackDepthForDebugSession(const char* value, const char* keyword, int kwIdx);
