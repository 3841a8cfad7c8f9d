#include "proxyServer/QXProxyRegistration.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

enum class FieldKind { Text, TextIfSet, Int64, Int32, FirstChar };

struct RegKey {
  std::string_view key;
  FieldKind kind;
  size_t offset;
  size_t size;
};

#define QX_REG_FIELD(key, member, kind) \
  RegKey { key, kind, offsetof(kwLocalStruct_t, member), sizeof(kwLocalStruct_t::member) }

const RegKey kRegKeys[] = {
    QX_REG_FIELD("appName", appName, FieldKind::Text),
    QX_REG_FIELD("qxAppServerHost", qxAppServerHost, FieldKind::Text),
    QX_REG_FIELD("tierName", tierName, FieldKind::Text),
    QX_REG_FIELD("bciVersion", bciVersion, FieldKind::Text),
    QX_REG_FIELD("bciStartTime", bciStartTime, FieldKind::Int64),
    QX_REG_FIELD("qxHome", qxHome, FieldKind::Text),
    QX_REG_FIELD("pid", pid, FieldKind::Int64),
    QX_REG_FIELD("BCITimeStamp", BCITimeStamp, FieldKind::Int64),
    QX_REG_FIELD("agentType", agentType, FieldKind::Text),
    QX_REG_FIELD("serverIp", serverIp, FieldKind::Text),
    QX_REG_FIELD("hostName", hostName, FieldKind::Text),
    QX_REG_FIELD("isAgentLess", isAgentLess, FieldKind::FirstChar),
    QX_REG_FIELD("jvmType", jvmType, FieldKind::Text),
    QX_REG_FIELD("javaVersion", javaVersion, FieldKind::Text),
    QX_REG_FIELD("javaHome", javaHome, FieldKind::Text),
    QX_REG_FIELD("machineType", machineType, FieldKind::Text),
    QX_REG_FIELD("requestType", requestType, FieldKind::Int32),
    QX_REG_FIELD("lastConnectionTimeStamp", lastConnectionTimeStamp, FieldKind::Int64),
    QX_REG_FIELD("connDuration", connDuration, FieldKind::Int64),
    QX_REG_FIELD("connDestination", connDestination, FieldKind::Text),
    QX_REG_FIELD("agentName", agentName, FieldKind::Text),
    QX_REG_FIELD("appID", appID, FieldKind::Int32),
    QX_REG_FIELD("qxAppServerID", qxAppServerID, FieldKind::Int32),
    QX_REG_FIELD("tierID", tierID, FieldKind::Int32),
    QX_REG_FIELD("testIdx", testIdx, FieldKind::Int32),
    QX_REG_FIELD("QXCollectorPort", QXCollectorPort, FieldKind::Int32),
    QX_REG_FIELD("QXCollectorIP", QXCollectorIP, FieldKind::Text),
    QX_REG_FIELD("tags", tags, FieldKind::TextIfSet),
    QX_REG_FIELD("attributes", tierAttr, FieldKind::TextIfSet),
};

#undef QX_REG_FIELD

// Decimal with an optional sign; stops at the first non-digit; saturates instead of overflowing.
int64_t leadingNumber(const char* v) {
  bool negative = false;
  if (*v == '+' || *v == '-') negative = *v++ == '-';
  uint64_t n = 0;
  for (; *v >= '0' && *v <= '9'; ++v) {
    if (n > (UINT64_MAX - 9) / 10) break;
    n = n * 10 + static_cast<uint64_t>(*v - '0');
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) n = static_cast<uint64_t>(INT64_MAX);
  return negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
}

void applyField(kwLocalStruct_t* rec, const RegKey& k, const char* value) {
  char* at = reinterpret_cast<char*>(rec) + k.offset;
  switch (k.kind) {
    case FieldKind::TextIfSet:
      if (!*value) return;
      [[fallthrough]];
    case FieldKind::Text: std::snprintf(at, k.size, "%s", value); return;
    case FieldKind::Int64: {
      int64_t n = leadingNumber(value);
      std::memcpy(at, &n, sizeof n);
      return;
    }
    case FieldKind::Int32: {
      auto n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(leadingNumber(value))));
      std::memcpy(at, &n, sizeof n);
      return;
    }
    case FieldKind::FirstChar: *at = value[0]; return;
  }
}

void applyKeyValue(kwLocalStruct_t* rec, char* field) {
  while (*field == '=') ++field;
  if (!*field) return;
  char* eq = std::strchr(field, '=');
  const char* value = "";
  if (eq) {
    *eq = 0;
    value = eq + 1;
  }
  std::string_view key(field);
  for (const RegKey& k : kRegKeys)
    if (k.key == key) {
      applyField(rec, k, value);
      return;
    }
}

}  // namespace

void parse_tag_values(char* text, kwLocalStruct_t* rec) {
  if (!text || !rec) return;
  int fields = 0;
  char* p = text;
  while (*p && fields < QX_PROXY_MAX_REG_FIELDS) {
    char* end = std::strchr(p, ';');
    if (end) *end = 0;
    if (*p) {
      ++fields;
      applyKeyValue(rec, p);
    }
    if (!end) break;
    p = end + 1;
  }
}
