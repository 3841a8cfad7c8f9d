#include "QXExceptionCaptureSettings.h"

#include "qx_agent.h"

int getExceptionCaptureMode() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? app->exceptionCaptureMode : 0;
}
