// Auto-instrumentation (debug) sessions: the session settings, the keywords
// that start, re-arm and stop a session, and the timing table that method
// exits fill while a session runs.
#pragma once

#include <atomic>

#include "QXBCISettings.h"
#include "qxcore.h"
#include "QXAutoInstrumentationRecord.h"

struct QXProxyInstance_t;

// Most methods an auto-instrumentation session's map may be sized for
// (keyword autoInstrMapSize): the map is host memory for the whole session.
constexpr int QX_AUTO_INSTR_MAP_MAX = 1 << 20;

// The language agent's session callbacks (go agents run the session themselves), types of qxcore.h.
extern std::atomic<ai_start_func> ai_start_callback_func;
extern std::atomic<ai_end_func> ai_end_callback_func;

// Keyword parsers of the auto-instrumentation settings.
void setClassWeight(const char* value, const char* keyword, int kwIdx);
void setAutoInstrSessionInterval(const char* value, const char* keyword, int kwIdx);
void setRetainAutoInstrMethods(const char* value, const char* keyword, int kwIdx);
void setDebugSessionMode(const char* value, const char* keyword, int kwIdx);
void setMinStackDepthForDebugSession(const char* value, const char* keyword, int kwIdx);

// The session defaults (the trace level and the sample threshold stay); the session name goes.
void setdefaultValues();
// One method exit of a session: `methodName` is the full name ("class.method"). A known name
// allocates nothing. Once the session's end time has passed, the insert writes the report,
// empties the table and puts the defaults back.
void addMethodInHash(const char* methodName, int duration);
// A stop command: the language agent is told the session stops (mode 0), when it registered.
void qxTellSessionStopped();

// ---- Shared with the report (same instance, under the session lock) ----

// The current instance's autoInstrTraceLevel.
int qxAutoInstrTraceLevel();
// A line of the sessions and their reports when autoInstrTraceLevel is above `above` (errors are
// written at any level).
#define QX_AI_LOG(above, severity, ...)                                               \
  do {                                                                                \
    if (qxAutoInstrTraceLevel() > (above)) QX_LOG("CONTROL_THREAD", severity, __VA_ARGS__); \
  } while (0)

