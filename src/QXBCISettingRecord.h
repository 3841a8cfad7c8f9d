// Agent identity and collector settings of an instance, as the instance record holds them.
#pragma once

#include <apr_hash.h>

#include <atomic>
#include <cstdint>

struct QXBCISetting_t {
  char* agentType;
  char* tierName;
  char* appServerName;
  char* appName;
  char* encodedtierName;
  char* encodedappServerName;
  char* encodedappName;
  char* qxcHost;
  int32_t TRV_INSTANCE_AS_TIER;
  char btErrorArray[600];
  char machineType[128];
  char fileBasedKeywordMode;
  std::atomic<char> data_thread_running;
  std::atomic<char> log_thread_running;
  std::atomic<char> autoSensor_thread_running;
  char serverIp[1024];
  char controlConnectionReqMessage[2048];
  char control_conn_heartbeat_msg[2048];
  char controlDataReqMessage[2048];
  char controlAutoSensorReqMessage[2048];
  int32_t tierID;
  int32_t serverID;
  int32_t appID;
  int32_t qxcPort;
  int32_t num_qxc_config;
  int32_t bciPort;
  int32_t pastLog;
  int32_t controlConnectionReqMessage_len;
  int32_t controlDataReqMessage_len;
  int32_t controlAutoSensorReqMessage_len;
  int32_t control_conn_heartbeat_msg_len;
  int32_t autoScalingMode;
  int32_t flagForHandlingProxy;
  int64_t lastModifiedDate;
  int64_t prevFileSize;
  char* tierAttr;
  char* agentAppName;
  char* endPointPrefix;
  char saasMode;
  char* saasHost;
  int32_t saasPort;
  char* projectKey;
  char* authToken;
  int32_t ProtoVer;
  char isEnableEnvVar;
  int32_t qxc_TCP_Port;
  int32_t qxc_WS_Port;
  int32_t qxc_WSS_Port;
  int32_t stackSize;
  apr_hash_t* taglist;
  apr_hash_t* attributelist;
  char* json_tag;
  char* tagnew;
  char* agentVersion;
};
