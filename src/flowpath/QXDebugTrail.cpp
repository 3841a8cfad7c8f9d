#include "flowpath/QXDebugTrail.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QXDataDispatcher.h"
#include "QXMain.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"

namespace {

constexpr int kRecordBufferSize = 16384;  // a record 100 line holds at most 16,383 bytes, its newline included

}  // namespace

// The slot is named by its pool index: a process address never goes on the network.
void updateDebugModeData(QXPerThreadData_t* qxTD, int mid, int eventID) {
  if (!qxTD) return;
  int used = std::clamp(qxTD->debugModeLen, 0, QX_DEBUG_TRAIL_SIZE);
  if (used >= QX_DEBUG_TRAIL_SIZE - 1) return;
  int n = std::snprintf(qxTD->debugModeBuf + used, static_cast<size_t>(QX_DEBUG_TRAIL_SIZE - used),
                        "%s%d:%lld_%d_%lld_%lld", qxTD->debugModeBuf[0] ? "|" : "", mid, qxTD->tlThreadId, eventID,
                        qxTD->seqNum, qxTD->tlsIdx);
  if (n > 0) qxTD->debugModeLen = std::min(used + n, QX_DEBUG_TRAIL_SIZE);
}

void dumpDataForDebug(QXPerThreadData_t* qxTD) {
  if (!qxTD || !qxTD->debugModeBuf[0]) return;
  char line[kRecordBufferSize];
  int n = std::snprintf(line, sizeof line, "%d,%lld,%.*s\n", CAPTURE_DEBUG_DATA, qxTD->flowpathInstance,
                        QX_DEBUG_TRAIL_SIZE - 1, qxTD->debugModeBuf);
  QX_FP_LOG(0, "Info", "Dump 100 records Here");
  QX_FP_LOG(0, "Info", "Dump 100 record :%s", qxTD->debugModeBuf);
  dumpData(line, std::clamp(n, 0, kRecordBufferSize - 1));
}

void dumpStackTraceText(const char* stacktrace) {
  if (!stacktrace) return;
  char line[kRecordBufferSize];
  int used = std::snprintf(line, sizeof line, "%d:", CAPTURE_DEBUG_DATA);
  constexpr int kTextEnd = kRecordBufferSize - 2;  // room for the newline and the terminator
  for (const char* c = stacktrace; *c; ++c) {
    bool lineBreak = *c == '\n' || *c == '\r';
    int need = lineBreak ? 3 : 1;
    if (used + need > kTextEnd) break;
    if (lineBreak) {
      std::memcpy(line + used, *c == '\n' ? "%0A" : "%0D", 3);
    } else {
      line[used] = *c;
    }
    used += need;
  }
  line[used++] = '\n';
  line[used] = 0;
  QX_FP_LOG(0, "Info", "Dump 100 records Here");
  QX_FP_LOG(0, "Info", "Dump 100 record :%s", line);
  dumpData(line, used);
}
