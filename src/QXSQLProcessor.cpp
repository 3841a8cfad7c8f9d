#include "QXSQLProcessor.h"

#include <cstdio>
#include <cstring>

#include "QXSys.h"
#include "qx_agent.h"
#include "qxlb_mt_log.h"

void QXSQLProcessorInit() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) qxSetText(&app->sqlDefaultDBName, QX_DEFAULT_DB_BACKEND_NAME);
}

void setDBIPName(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  if (!value || !*value || std::strcmp(value, "-") == 0 || std::strcmp(value, "NA") == 0) {
    qxSetText(&app->sqlDefaultDBName, QX_DEFAULT_DB_BACKEND_NAME);
    return;
  }
  char name[1024];
  std::snprintf(name, sizeof name, "SQL_%s", value);
  qxSetText(&app->sqlDefaultDBName, name);
  QX_CTRL_LOG(0, "Info", "Database backend name '%s' set.", name);
}
