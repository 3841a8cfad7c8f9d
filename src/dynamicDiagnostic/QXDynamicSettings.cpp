#include "dynamicDiagnostic/QXDynamicSettings.h"

#include <cstdlib>
#include <cstring>

#include "QXSys.h"
#include "Server.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

void initQXDynamicSettings() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXDynamicSettings_t& dd = app->qxDynamicSettings;
  dd.enableDDAI = 0;
  dd.ddTraceLevel = 0;
  dd.ddAIInterval = 0;
  qxSetText(&dd.sessionName, nullptr);
}

void setEnableDDKeywd(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  char buf[1024];
  if (!app || !value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* fields[4] = {};
  int n = tokenize(buf, fields, "%20", 1);
  QXDynamicSettings_t& dd = app->qxDynamicSettings;
  dd.enableDDAI = qxKeywordInt(fields[0]);
  if (dd.enableDDAI == 0) return;
  const char* name = n >= 2 ? fields[1] : "";
  if (!*name || std::strcmp(name, "NA") == 0) {
    QX_CTRL_LOG(0, "Error", "Dynamic diagnostics switched on without a session name; switched off");
    dd.enableDDAI = 0;
    return;
  }
  qxSetText(&dd.sessionName, name);
  qxSetText(&app->qxAutoInstrumentation.autoInstrSessionName, name);
}
