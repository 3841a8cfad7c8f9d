#include "qxbt/QXBTObject.h"

#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"

// Until the BT registry and its rules exist every request belongs to one BT.
static char gFixedBTName[] = "default";
static BTObject gFixedBT = {2, gFixedBTName, {3000, 5000}};

BTObject* get_obj_from_bt_name(const char* url, const char* urlParams, const char* header,
                               apr_thread_mutex_t* updateBTLock, const char* httpMethod) {
  return &gFixedBT;
}

int setHttpReqHeaderBT(QXPerThreadData_t* state, const char* header) { return 0; }

int findCategoryOfBT(const BTThreshold_t* thresholds, long long durationMs, int statusCode, QXPerThreadData_t* state) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && statusCode >= 0 && statusCode < 600 && app->QXBCISetting.btErrorArray[statusCode] == 'F')
    return QX_BT_CAT_ERROR;
  int category = QX_BT_CAT_VERY_SLOW;
  if (!thresholds || durationMs < thresholds->slow)
    category = QX_BT_CAT_NORMAL;
  else if (durationMs < thresholds->very_slow)
    category = QX_BT_CAT_SLOW;
  if (category == QX_BT_CAT_NORMAL && app && app->QXSys.bciInstrSessionPct == 0 && app->QXSys.captureMethodForAllFP == 1) {
    if (state) state->tlIsFPCaptured = 0;
    return QX_BT_CAT_NONE;
  }
  return category;
}
