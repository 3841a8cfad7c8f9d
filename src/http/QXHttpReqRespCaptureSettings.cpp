#include "http/QXHttpReqRespCaptureSettings.h"

void initQXHttpReqRespCaptureSettings(QXHttpReqRespCaptureSettings* settings) {
  if (!settings) return;
  settings->captureLevel = 0;
  settings->hdrMode = 0;
  settings->hdrValueLengthMode = 0;
  settings->hdrValueMaxLength = 0;
  settings->hdrNameListCount = QX_MAX_HDR_NAMES;
}
