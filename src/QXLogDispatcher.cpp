#include "QXLogDispatcher.h"

#include <cstdio>
#include <cstring>

#include "QXChunkPool.h"
#include "Server.h"
#include "QXSys.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

static constexpr QXKLAppLogStructure_t kAppLogDefaults = {0, "", 0, "/", 50, 256000, 300000, "", 60000000, 0};

QXKLAppLogStructure_t qxAppLogStruct = kAppLogDefaults;

void initKeywordForQXFDataTransfer() { qxAppLogStruct = kAppLogDefaults; }

static void switchAppLogTransferOff(const char* why) {
  qxAppLogStruct.enableQXKLDataTransfer = 0;
  QX_CTRL_LOG(0, "Info", "Application log transfer switched off: %s", why);
}

// "flag%20host%3Bport%3Burl"
void setenableQXKLDataTransfer(const char* value, const char* keyword, int kwIdx) {
  char buf[2048];
  if (!value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* f[4] = {};
  if (tokenize(buf, f, "%20", 1) < 2) return switchAppLogTransferOff("no server given");
  char* parts[5] = {};
  if (tokenize(f[1], parts, "%3B", 2) != 3) return switchAppLogTransferOff("server not given as host;port;url");
  QXKLAppLogStructure_t& s = qxAppLogStruct;
  int port = qxKeywordInt(parts[1]);
  if (std::strcmp(s.QXKLhost, parts[0]) != 0 || s.QXKLport != port) s.restartAppLogCon = 1;
  s.enableQXKLDataTransfer = qxKeywordInt(f[0]);
  std::snprintf(s.QXKLhost, sizeof s.QXKLhost, "%s", parts[0]);
  s.QXKLport = port;
  std::snprintf(s.QXKLurl, sizeof s.QXKLurl, "%s", parts[2]);
  if (!*parts[0] && !*parts[1] && !*parts[2]) switchAppLogTransferOff("empty server");
}

// "count%20size"
void setbciQXKLDataBufferSetting(const char* value, const char* keyword, int kwIdx) {
  char buf[1024];
  if (!value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* f[4] = {};
  if (tokenize(buf, f, "%20", 1) != 2) {
    qxRefuseKeywordValue(keyword, value, "not two fields");
    return;
  }
  // The buffers are a send-buffer pool like the others: held to the same caps, both fields or neither.
  int count = 0;
  int size = 0;
  if (!qxAcceptKeywordInt(keyword, f[0], 1, QX_MAX_POOL_CHUNKS, &count) ||
      !qxAcceptKeywordInt(keyword, f[1], 1, QX_MAX_CHUNK_BYTES, &size))
    return;
  if (count > qxPoolChunkCap(size)) {
    qxRefuseKeywordValue(keyword, value, "buffers larger than a pool may be");
    return;
  }
  qxAppLogStruct.QXKLmaxBuffersforLog = count;
  qxAppLogStruct.QXKLlogBufferSize = size;
}

void setQXKLLogPath(const char* value, const char* keyword, int kwIdx) {
  if (!value || value[0] == '-') return;
  std::snprintf(qxAppLogStruct.QXKLLogPath, sizeof qxAppLogStruct.QXKLLogPath, "%s", value);
}
