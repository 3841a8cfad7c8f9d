#include "QXBCISettings.h"

#include <cstring>

#include "QXSys.h"
#include "qx_agent.h"
#include "qxlb_mt_log.h"

static QXBCISetting_t* currentBCI() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXBCISetting : nullptr;
}

void QXBTErrorArrayInit() {
  QXBCISetting_t* bci = currentBCI();
  if (!bci) return;
  std::memset(bci->btErrorArray, 'T', 400);
  std::memset(bci->btErrorArray + 400, 'F', 200);
}

void QXBCISettingInit() {
  QXBCISetting_t* bci = currentBCI();
  if (!bci) return;
  bci->agentType = bci->tierName = bci->appServerName = bci->appName = nullptr;
  bci->encodedtierName = bci->encodedappServerName = bci->encodedappName = nullptr;
  bci->qxcHost = nullptr;
  bci->TRV_INSTANCE_AS_TIER = 0;
  bci->fileBasedKeywordMode = 0;
  bci->data_thread_running = 0;
  bci->log_thread_running = 0;
  bci->autoSensor_thread_running = 0;
  std::snprintf(bci->serverIp, sizeof bci->serverIp, "%s", "127.0.0.1");
  std::snprintf(bci->machineType, sizeof bci->machineType, "%s", "LinuxEx");
  bci->controlConnectionReqMessage[0] = 0;
  bci->tierID = bci->serverID = bci->appID = 0;
  bci->qxcPort = 443;
  bci->num_qxc_config = 0;
  bci->bciPort = 7990;
  bci->pastLog = 7;
  bci->controlConnectionReqMessage_len = bci->controlDataReqMessage_len = 0;
  bci->controlAutoSensorReqMessage_len = bci->control_conn_heartbeat_msg_len = 0;
  bci->autoScalingMode = 2;
  bci->flagForHandlingProxy = 0;
  bci->lastModifiedDate = bci->prevFileSize = 0;
  bci->tierAttr = bci->agentAppName = bci->endPointPrefix = nullptr;
  bci->saasMode = 0;
  bci->saasHost = nullptr;
  qxSetText(&bci->saasHost, QX_DEFAULT_SAAS_HOST);
  bci->saasPort = 443;
  bci->projectKey = bci->authToken = nullptr;
  bci->ProtoVer = 0;
  bci->isEnableEnvVar = 0;
  bci->qxc_TCP_Port = bci->qxc_WS_Port = bci->qxc_WSS_Port = 0;
  bci->stackSize = 512;
  bci->taglist = bci->attributelist = nullptr;
  bci->json_tag = bci->tagnew = bci->agentVersion = nullptr;
  QXBTErrorArrayInit();
}

void setAgentType(const char* value) {
  if (QXBCISetting_t* bci = currentBCI()) qxSetText(&bci->agentType, value);
}

void setAgentVersion(const char* value) {
  if (QXBCISetting_t* bci = currentBCI()) qxSetText(&bci->agentVersion, value);
}

void setAppName(const char* value, const char* keyword, int kwIdx) {
  if (QXBCISetting_t* bci = currentBCI()) qxSetText(&bci->appName, value);
}

void InitializeTagEncodeArray() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  for (int i = 0; i < 256; ++i) app->QXSys.arTagEncode[i] = i;
}
