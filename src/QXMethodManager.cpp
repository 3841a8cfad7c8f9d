#include "QXMethodManager.h"

#include "QXSys.h"
#include "qxlb_mt_log.h"

void setMethodHashMapNode(const char* profile) {
  QX_CTRL_LOG(0, "Info", "Method table %s", profile ? "profile received" : "left without a profile");
}
