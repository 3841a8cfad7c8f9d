#include "QXManageTierCallOut.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

int setTierCallOut(QXPerThreadData_t* qxTD, const char* str) {
  if (!qxTD || !str) return -1;
  char copy[4096];
  std::snprintf(copy, sizeof copy, "%s", str);
  char* fields[1025] = {};
  int count = qxlb_get_tokens_with_multi_delimiter(copy, fields, "_", 1024);
  if (count < 4) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in received string '%s'", str);
    return -1;
  }
  qxTD->firstFlowpathInstance = std::strtoll(fields[ATD_FIRST_TRNSACTION_ID], nullptr, 10);
  qxTD->prevFlowpathInstance = std::strtoll(fields[ATD_PREV_TRNSACTION_ID], nullptr, 10);
  std::free(qxTD->prevTierSeq);
  qxTD->prevTierSeq = strdup(fields[ATD_SEQUENCE_NUMBER]);
  return 0;
}
