#include "QXManageTierCallOut.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "QXBCISettings.h"
#include "QXDataDispatcher.h"
#include "QXMain.h"
#include "backend/QXBackendNaming.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr int kCallOutTextSize = 4096;

const char* orEmptyText(const char* t) { return t ? t : ""; }

// The backend field: "HTTP_" and the backend name, every "_" written "&#95;"; "NA" without a name.
void backendField(const char* backendName, char* out, int size) {
  std::snprintf(out, static_cast<size_t>(size), "NA");
  if (!backendName) return;
  char name[1025];
  char rule[QX_BACKEND_RULE_MAX + 1];
  qxBackendRuleOf("HTTP", rule, sizeof rule);
  if (!settingBackendName(backendName, rule, name, sizeof name) || !name[0]) return;
  char plain[2048];
  std::snprintf(plain, sizeof plain, "HTTP_%s", name);
  out[0] = 0;
  encoded_with_underscore(out, size, plain);
}

// Keeps the string in the state's buffer, which grows when the string does not fit and never shrinks.
char* keepCallOutText(QXPerThreadData_t* s, const char* text, int len) {
  if (!s->tierCallOutHeader || s->tierCallOutHeaderLen <= len) {
    auto* grown = static_cast<char*>(std::realloc(s->tierCallOutHeader, static_cast<size_t>(len) + 1));
    if (!grown) return s->tierCallOutHeader;
    s->tierCallOutHeader = grown;
    s->tierCallOutHeaderLen = len + 1;
  }
  std::memcpy(s->tierCallOutHeader, text, static_cast<size_t>(len) + 1);
  return s->tierCallOutHeader;
}

}  // namespace

char* getTierCallOut(QXPerThreadData_t* qxTD, const char* backendName) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD) return nullptr;
  long long seq = ++qxTD->seqNum;
  char backend[kCallOutTextSize];
  backendField(backendName, backend, sizeof backend);
  long long first = qxTD->firstFlowpathInstance ? qxTD->firstFlowpathInstance : qxTD->flowpathInstance;
  const char* forced = qxTD->tlIsForceDump ? "F" : "";
  char position[1100];
  if (qxTD->prevTierSeq)
    std::snprintf(position, sizeof position, "%.1023s.%lld", qxTD->prevTierSeq, seq);
  else
    std::snprintf(position, sizeof position, "%lld.%lld", qxTD->tlThreadId, seq);
  char text[kCallOutTextSize];
  int n = std::snprintf(text, sizeof text, "%lld%s_%lld%s_%s_%s_%lld_%s_%s_%s_%s", first, forced,
                        qxTD->flowpathInstance, forced, position, backend,
                        my_gettimeofday() - app->server.trvEpochDiffTime, "NA", orEmptyText(getencodedTierName()),
                        orEmptyText(getencodedAppServerName()), orEmptyText(getencodedAppName()));
  n = std::min(std::max(n, 0), kCallOutTextSize - 1);
  qxTD->tierCallOutSeqNum = seq;
  return keepCallOutText(qxTD, text, n);
}

struct QXCallerKeys {
  std::unordered_set<std::string> keys;
};

void initTierCallers() {
  QXProxyInstance_t* app = qxCurrentInstance();
  qxEnsureInstanceMutex(app, &app->tierCallers.lock);
}

namespace {

// Fields 3, 6, 7 and 8 as they came, joined: the caller's key.
void callerKey(char* const* fields, int count, char* key, size_t size) {
  size_t used = 0;
  key[0] = 0;
  for (int i : {ATD_BACKEND_NAME, ATD_TIER, ATD_SERVER, ATD_INSTANCE}) {
    if (i >= count) continue;
    int n = std::snprintf(key + used, size - used, "%s", fields[i]);
    if (n > 0) used = std::min(size - 1, used + static_cast<size_t>(n));
  }
}

void decodeField(char* const* fields, int count, int i, char* out, size_t size) {
  out[0] = 0;
  if (i >= count) return;
  char plain[4096] = {};
  decodeUnderscore(plain, fields[i]);  // a field is shorter than the 4,096-byte copy it lies in
  std::snprintf(out, size, "%s", plain);
}

// A call-sequence position is numbers joined by dots ("12.3.1"); it goes on in the outgoing string.
bool isCallPosition(std::string_view text) {
  if (text.empty() || text.size() > 1023) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

enum class CallerNews { Known, New, Refused, NoMap };

// Files the key unless it is known; one lock covers creating the map, looking the key up and inserting it.
CallerNews fileCallerLocked(QXTierCallers_t& callers, const char* key) {
  if (!callers.mapATD) callers.mapATD = new (std::nothrow) QXCallerKeys();
  if (!callers.mapATD) return CallerNews::NoMap;
  std::unordered_set<std::string>& keys = callers.mapATD->keys;
  if (keys.count(key)) return CallerNews::Known;
  if (keys.size() >= QX_MAX_TIER_CALLERS) {
    if (callers.refused++ == 0)
      QX_LOG("CONTROL_THREAD", "Warning", "More than %d calling tiers: later ones are not reported",
             QX_MAX_TIER_CALLERS);
    return CallerNews::Refused;
  }
  keys.insert(key);
  return CallerNews::New;
}

CallerNews fileCaller(QXProxyInstance_t* app, const char* key) {
  QXMutexGuard lock(app->tierCallers.lock);
  try {
    return fileCallerLocked(app->tierCallers, key);
  } catch (const std::bad_alloc&) {
    return CallerNews::NoMap;
  }
}

}  // namespace

int setTierCallOut(QXPerThreadData_t* qxTD, const char* str) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !str) return -1;
  char copy[4096];
  std::snprintf(copy, sizeof copy, "%s", str);
  char* fields[1025] = {};
  int count = qxlb_get_tokens_with_multi_delimiter(copy, fields, "_", 1024);
  if (count < 4) {
    char shown[512];
    escapeURLEncoding(shown, sizeof shown, str);
    QX_LOG("CONTROL_THREAD", "Error", "Error in received string '%s'", shown);
    return -1;
  }
  qxTD->firstFlowpathInstance = std::strtoll(fields[ATD_FIRST_TRNSACTION_ID], nullptr, 10);
  qxTD->prevFlowpathInstance = std::strtoll(fields[ATD_PREV_TRNSACTION_ID], nullptr, 10);
  std::free(qxTD->prevTierSeq);
  qxTD->prevTierSeq = nullptr;
  if (isCallPosition(fields[ATD_SEQUENCE_NUMBER])) {
    qxTD->prevTierSeq = strdup(fields[ATD_SEQUENCE_NUMBER]);
  } else {
    char shown[512];
    escapeURLEncoding(shown, sizeof shown, fields[ATD_SEQUENCE_NUMBER]);
    QX_LOG("CONTROL_THREAD", "Warning", "Calling tier's position '%s' is not a position: the path starts here", shown);
  }
  std::unique_ptr<ATD_Struct> caller(new (std::nothrow) ATD_Struct());
  if (!caller) return 0;
  callerKey(fields, count, caller->uniqueKey, sizeof caller->uniqueKey);
  if (!caller->uniqueKey[0]) return 0;
  switch (fileCaller(app, caller->uniqueKey)) {
    case CallerNews::NoMap:
      QX_LOG("CONTROL_THREAD", "Error", "Error in creating map for ATD...");
      return -1;
    case CallerNews::New:
      break;
    default:
      return 0;
  }
  if (std::strcmp(fields[ATD_BACKEND_NAME], "NA") == 0) return 0;
  decodeField(fields, count, ATD_BACKEND_NAME, caller->backendname, sizeof caller->backendname);
  decodeField(fields, count, ATD_TIER, caller->tier, sizeof caller->tier);
  decodeField(fields, count, ATD_SERVER, caller->server, sizeof caller->server);
  decodeField(fields, count, ATD_INSTANCE, caller->instance, sizeof caller->instance);
  dumpRecord91(caller.get());
  return 0;
}

// Caller fields come from the request: escaped for the record, as the own names are.
void dumpRecord91(const ATD_Struct* temp) {
  if (!temp) return;
  char line[16384];
  int n = qxFormatRecordLine(line, sizeof line, "%d,%s,%s,%s,%s,%s,%s,%s,NA\n", QX_EV_TIER_CALLER,
                        QXRecordText<3 * 1024>(temp->backendname).text(), QXRecordText<3 * 1024>(temp->tier).text(),
                        QXRecordText<3 * 1024>(getTierName()).text(), QXRecordText<3 * 1024>(temp->server).text(),
                        QXRecordText<3 * 1024>(temp->instance).text(), QXRecordText<3 * 1024>(getAppServerName()).text(),
                        QXRecordText<3 * 1024>(getAppName()).text());
  dumpData(line, n);
}
