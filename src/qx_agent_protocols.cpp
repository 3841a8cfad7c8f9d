#include "qx_agent_protocols.h"

#include <apr_general.h>
#include <apr_time.h>
#include <apr_network_io.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXInstance.h"
#include "qx_agent_readers.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "QXCServerConfig.h"
#include "QXSys.h"
#include "QXBCISettings.h"

// ---- Collector protocol list ----

struct ProtocolWord {
  const char* word;
  int code;
  void (*setPort)(int);
};

static constexpr ProtocolWord kProtocolWords[] = {
    {"TCP", QX_PROTOCOL_TCP, setQXC_TCP_Port},
    {"WS", QX_PROTOCOL_WS, setQXC_WS_Port},
    {"WSS", QX_PROTOCOL_WSS, setQXC_WSS_Port},
};

int qxProtocolCode(const char* word) {
  for (const ProtocolWord& p : kProtocolWords)
    if (word && strcasecmp(word, p.word) == 0) return p.code;
  return QX_PROTOCOL_NONE;
}

constexpr int QX_PROTOCOL_TEXT_SIZE = 50;
constexpr int QX_MAX_PROTOCOL_ITEMS = 10;

void setSupportedProtocolArray(int code) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || code < QX_PROTOCOL_TCP || code > QX_PROTOCOL_WSS) return;
  for (int i = 0; i < 3; ++i)
    if (app->supportedProtocolArray[i] == 0) {
      app->supportedProtocolArray[i] = code;
      return;
    }
}

char* split_key_value_colon(char* field, char* name) {
  if (!field || !name) return nullptr;
  char* colon = std::strchr(field, ':');
  if (!colon) return nullptr;
  size_t n = std::min<size_t>(static_cast<size_t>(colon - field), 1023);
  std::memcpy(name, field, n);
  name[n] = 0;
  return colon + 1;
}

static void appendProtocolWord(QXSys_t& sys, const char* word) {
  if (!sys.supportedProtocolsString) {
    sys.supportedProtocolsString = static_cast<char*>(std::calloc(1, QX_PROTOCOL_TEXT_SIZE));
    if (!sys.supportedProtocolsString) {
      QX_MEM_OUT_OF_MEMORY("supportedProtocolsString", QX_PROTOCOL_TEXT_SIZE, -1);
      return;
    }
    QX_MEM_MALLOCED("supportedProtocolsString", sys.supportedProtocolsString, QX_PROTOCOL_TEXT_SIZE, -1);
    std::snprintf(sys.supportedProtocolsString, QX_PROTOCOL_TEXT_SIZE, "%s", word);
    return;
  }
  size_t len = std::strlen(sys.supportedProtocolsString);
  std::snprintf(sys.supportedProtocolsString + len, QX_PROTOCOL_TEXT_SIZE - len, ",%s", word);
}

void upDateAgentSupportedProtocolData(char* list) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxSetText(&app->QXSys.supportedProtocolsString, nullptr);
  if (!list) return;
  char* items[QX_MAX_PROTOCOL_ITEMS] = {};
  int count = qxlb_get_tokens_with_multi_delimiter(list, items, ",", QX_MAX_PROTOCOL_ITEMS);
  for (int i = 0; i < count; ++i) {
    char name[1024];
    char* portText = split_key_value_colon(items[i], name);
    const char* word = portText ? name : items[i];
    int port = portText ? std::atoi(portText) : 0;
    for (const ProtocolWord& p : kProtocolWords) {
      if (std::strcmp(word, p.word) != 0) continue;
      setSupportedProtocolArray(p.code);
      p.setPort(port);
      appendProtocolWord(app->QXSys, p.word);
    }
  }
}

void updateANYAgentSupportedProtocolData(int code) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBCISetting_t& bci = app->QXBCISetting;
  qxSetText(&app->QXSys.supportedProtocolsString, nullptr);
  if (code == QX_PROTOCOL_TCP) {
    setQXC_TCP_Port(bci.qxcPort ? bci.qxcPort : 7892);
    setSupportedProtocolArray(QX_PROTOCOL_TCP);
    qxSetText(&app->QXSys.supportedProtocolsString, "TCP");
  } else if (code == QX_PROTOCOL_WSS) {
    setQXC_WSS_Port(bci.qxc_WSS_Port ? bci.qxc_WSS_Port : 443);
    setSupportedProtocolArray(QX_PROTOCOL_WSS);
    qxSetText(&app->QXSys.supportedProtocolsString, "WSS");
  }
}

// A protocol list from the environment or the settings file (left unchanged).
void applyProtocolList(QXProxyInstance_t* app, const char* list) {
  std::string copy(list);
  app->supportedProtocolArray[0] = 0;
  upDateAgentSupportedProtocolData(copy.data());
}

void activateListedProtocol(QXProxyInstance_t* app) {
  app->ActiveAgentProtocolIndex = app->supportedProtocolArray[0];
  if (app->ActiveAgentProtocolIndex > QX_PROTOCOL_TCP) app->lws_active = 1;
}
