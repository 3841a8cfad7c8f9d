// The registration line an agent process sends on each of its connections to
// the proxy, parsed into one fixed-size record.
#pragma once

#include <cstdint>

// One parsed registration string ("appName=A;tierName=T;pid=42;...").
struct kwLocalStruct_t {
  char appName[1024];
  char qxAppServerHost[1024];
  char tierName[1024];
  char bciVersion[1024];
  char qxHome[1024];
  char hostName[1024];
  char javaHome[1024];
  char connDestination[1024];
  char agentName[1024];
  char agentType[64];
  char QXCollectorIP[32];
  char serverIp[32];
  char jvmType[64];
  char javaVersion[32];
  char machineType[32];
  char tierAttr[1024];
  char tags[1024];
  int64_t bciStartTime;
  int64_t pid;
  int64_t BCITimeStamp;
  int64_t lastConnectionTimeStamp;
  int64_t connDuration;
  int32_t requestType;
  int32_t appID;
  int32_t qxAppServerID;
  int32_t tierID;
  int32_t QXCollectorPort;
  int32_t testIdx;
  char isAgentLess;
};

// At most this many ";"-separated fields of one registration string are read.
constexpr int QX_PROXY_MAX_REG_FIELDS = 128;

// Parses `text` (split in place) into `rec`, which the caller has zeroed.
void parse_tag_values(char* text, kwLocalStruct_t* rec);
