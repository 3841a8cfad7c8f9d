#include "QXAutoInstrumentation.h"

#include <climits>

#include "Server.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"

static qxAutoInstrumentation_t* currentAI() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->qxAutoInstrumentation : nullptr;
}

void setClassWeight(const char* value, const char* keyword, int kwIdx) {
  qxAutoInstrumentation_t* ai = currentAI();
  if (!ai || !value) return;
  int weight = 0;
  if (qxAcceptKeywordInt(keyword, value, INT_MIN, &weight)) ai->exceptionWeight = ai->exitPointWeight = weight;
}

void setAutoInstrSessionInterval(const char* value, const char* keyword, int kwIdx) {
  qxAutoInstrumentation_t* ai = currentAI();
  if (!ai || !value) return;
  long long seconds = 0;
  if (!qxKeywordNumber(keyword, value, 0, 1000LL * 1000 * 1000 * 1000, &seconds)) return;
  ai->autoInstrSessionInterval = seconds;
  if (ai->autoInstrStartTime >= 0) ai->autoInstrTotalDuration = ai->autoInstrStartTime + 1000 * seconds;
}

void setRetainAutoInstrMethods(const char* value, const char* keyword, int kwIdx) {
  qxAutoInstrumentation_t* ai = currentAI();
  if (ai && value) ai->AutoInstrRetainChanges = qxKeywordInt(value) != 0 ? 1 : 0;
}

// Sessions are run by the instrumentation-control subsystem; until then the request is only logged.
void setDebugSessionMode(const char* value, const char* keyword, int kwIdx) {
  QX_CTRL_LOG(0, "Info", "Auto-instrumentation session settings '%s' received; sessions are not run by this agent",
              value ? value : "(null)");
}

void setMinStackDepthForDebugSession(const char* value, const char* keyword, int kwIdx) {
  qxAutoInstrumentation_t* ai = currentAI();
  if (ai) qxAcceptKeywordInt(keyword, value, INT_MIN, &ai->minStackDepthDebugSession);
}
