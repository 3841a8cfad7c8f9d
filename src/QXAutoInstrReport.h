// The auto-instrumentation report: the ranking of a session's timing table,
// the AI and instrumentation files under the agent's logs folder, the
// selected table the tracing core consults on php agents, and the status
// exchange with the collector.
#pragma once

struct QXProxyInstance_t;
struct QXAutoInstrState_t;
struct autoInstrumentationStruct_t;
struct methodPropProperties;

// The session name the report files take when the session has none.
constexpr const char* QX_DEFAULT_AI_SESSION_NAME = "AutoInstrSession";
// The longest session name the report files take.
constexpr int QX_MAX_AI_SESSION_NAME = 128;

// Writes both report files of the current instance and publishes a new selected table.
void dumpDataAutoInstrumentation();
// The same with the session lock held.
void qxWriteAutoInstrReportLocked(QXProxyInstance_t* app, QXAutoInstrState_t& st);
// Ranking order: the larger average first, equal averages by class, then method name.
// -1 when `a` goes first, 1 when `b` does, 0 when they rank alike.
int compare(const autoInstrumentationStruct_t* a, const autoInstrumentationStruct_t* b);
// One status request line of the collector; the reply goes on the control connection.
void parseAutoInstrClientMsgAndSendResp(char* clientMsg);
// How the replies reach the control connection: the control channel registers its sender at
// start-up. Unregistered, a reply goes nowhere.
void qxAutoInstrSetReplySender(void (*send)(const char* text));
