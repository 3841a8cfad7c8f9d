#include "QXManageTierCallOut.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QXBCISettings.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxlb_codec.h"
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
  if (!settingBackendName(backendName, "Host", name, sizeof name) || !name[0]) return;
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

int setTierCallOut(QXPerThreadData_t* qxTD, const char* str) {
  if (!qxTD || !str) return -1;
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
  qxTD->prevTierSeq = strdup(fields[ATD_SEQUENCE_NUMBER]);
  return 0;
}
