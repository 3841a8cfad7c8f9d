// Feeds start command lines built from keyword values to the keyword
// application, the way the dispatcher applies a start, and checks after each
// line that every numeric setting the keywords reach stays within its bounds.
//
// Input: fields, each one byte that picks a row of the keyword table and the
// value text up to the next NUL byte (or the end). The value keeps any ";" it
// holds, so a value may also split into further fields of the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QXChunkPool.h"
#include "backend/QXBackendMonitor.h"
#include "bt/QXBTMonitor.h"
#include "QXDigest.h"
#include "QXLogDispatcher.h"
#include "Server.h"
#include "fuzz_agent.h"
#include "qx_agent.h"
#include "support/keyword_rows.h"

namespace {

// One numeric setting the keywords reach, with its bounds.
struct Setting {
  const char* name;
  long double value;
  long double minimum, maximum;
};

Setting setting(const char* name, long double value, long double minimum, long double maximum) {
  return {name, value, minimum, maximum};
}

// The member rows, each within its row's bounds, and the numeric settings of parser rows that size
// memory or tables.
std::vector<Setting> settings(const QXProxyInstance_t& a) {
  std::vector<Setting> out;
  for (const keywordsInfo& row : keywordsMap)
    if (qxIsNumericRow(row))
      out.push_back(setting(row.name, qxtest::memberValue(row), row.minimum, row.maximum));
  const QXKLAppLogStructure_t& log = qxAppLogStruct;
  out.push_back(setting("maxBTCount", a.QXBTMonitor.maxBTCount, 1, QX_BT_AGG_ARRAY_KEYWORD_MAX));
  out.push_back(setting("maxIPCount", a.QXBackendMonitor.maxIPCount, 1, QX_MAX_IP_COUNT_KEYWORD));
  out.push_back(setting("BTAggDataArraySize", a.QXBTMonitor.aggDataArraySize, 0, QX_BT_AGG_ARRAY_KEYWORD_MAX));
  out.push_back(setting("application-log buffer count", log.QXKLmaxBuffersforLog, 1,
                        qxPoolChunkCap(log.QXKLlogBufferSize)));
  out.push_back(setting("application-log buffer size", log.QXKLlogBufferSize, 1, QX_MAX_CHUNK_BYTES));
  out.push_back(setting("ASReportDumpMode", a.QXASSettings.reportDumpMode.load(), 0, 4));
  out.push_back(setting("ASThresholdMatchCount", a.QXASSettings.thresholdMatchCount, 1, INT32_MAX));
  out.push_back(setting("ASStackComparingDepth", a.QXASSettings.stackCompareDepth, 1, INT32_MAX));
  out.push_back(setting("ASSampleInterval", a.QXASSettings.threadSampleInterval.load(), 0, INT32_MAX));
  // A report interval at or below the sample interval becomes 100 of them, past 32 bits.
  out.push_back(setting("ASReportInterval", a.QXASSettings.ASReportInterval.load(), 0, 100.0L * INT32_MAX));
  out.push_back(setting("qxMonitorInterval", a.QXSettings.qxMonitorInterval.load(), 0, INT64_MAX));
  out.push_back(setting("autoInstrSessionDuration", a.qxAutoInstrumentation.autoInstrSessionInterval, 0, 1e12L));
  for (const QXDigestSettings_t* d : {&a.TDigestPercentileBT, &a.TDigestPercentileIP}) {
    out.push_back(setting("digest k", d->k.load(), 1, UINT32_MAX));
    out.push_back(setting("digest compression times k", d->k.load() / d->delta.load(), 0, QX_DIGEST_MAX_COMPRESSION));
  }
  for (const QXHttpReqRespCaptureSettings* c : {&a.qxHttpReqCaptureSettings, &a.qxHttpRespCaptureSettings})
    out.push_back(setting("header value length", c->hdrValueMaxLength, 0, INT32_MAX));
  return out;
}

bool within(const Setting& s) { return s.value >= s.minimum && s.value <= s.maximum; }

// A setting the line changed lies within its bounds (the agent's own start-up
// values, before any start has run, need not).
void checkChangedSettings(const std::vector<Setting>& before, const std::vector<Setting>& after) {
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i].value == before[i].value || within(after[i])) continue;
    std::fprintf(stderr, "%s out of its bounds: %Lg (was %Lg)\n", after[i].name, after[i].value, before[i].value);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return qxfuzz::startAgent() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QXProxyInstance_t* app = QXProxyInstance;
  app->sendLogsToProxy = 2;  // trace lines are formatted into the in-memory agent log, not files
  app->QXSys.closeCtrlConFlag = 0;
  app->QXSys.traceMaxSize = 1 << 20;  // a line may have raised it: the fuzz home stays small
  std::string line = "qx_control_req:action=start_instrumentation";
  for (size_t i = 0; i < size;) {
    const keywordsInfo& row = keywordsMap[data[i++] % QX_NUM_KEYWORDS];
    line += ';';
    line += row.name;
    line += '=';
    for (; i < size && data[i] != 0; ++i) line += static_cast<char>(data[i]);
    ++i;
  }
  // A start's order: the profile table and the per-run settings first, then the line's keywords.
  makeInstrProfTableFree();
  qxlb_init_all_keywords();
  const std::vector<Setting> before = settings(*app);
  findStatusFromClientMsg(line.data());
  checkChangedSettings(before, settings(*app));
  // Keep the trace logging of later runs as cheap as the first.
  app->sendLogsToProxy = 2;
  app->QXSys.controlTraceLevel = 0;
  return 0;
}
