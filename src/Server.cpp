#include "Server.h"

#include <apr_time.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>

#include "QXASSettings.h"
#include "QXAutoDiscoveryHandler.h"
#include "QXAutoInstrReport.h"
#include "QXAutoInstrumentation.h"
#include "QXAutoSensorUsingStackTrace.h"
#include "QXChunkPool.h"
#include "QXBCISettings.h"
#include "QXDataDispatcher.h"
#include "QXDigest.h"
#include "QXEnableResourceUrl.h"
#include "QXExceptionCaptureSettings.h"
#include "QXExceptionRecords.h"
#include "QXFileBasedKeywords.h"
#include "QXInstrumentationFiles.h"
#include "QXLogDispatcher.h"
#include "QXLogThread.h"
#include "QXDumps.h"
#include "QXFileTransfer.h"
#include "QXMetaDataResend.h"
#include "QXStructuredMessages.h"
#include "QXReRoute.h"
#include "QXMethodManager.h"
#include "NIODataDispatcher.h"
#include "QXSQLProcessor.h"
#include "QXSocketManager.h"
#include "QXSys.h"
#include "backend/QXBackendMonitor.h"
#include "bt/QXBTMonitor.h"
#include "dynamicDiagnostic/QXDynamicSettings.h"
#include "dynamicDiagnostic/QXDynamicStatus.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "http/QXHttpCapture.h"
#include "http/QXHttpHeaderDictionary.h"
#include "http/QXHttpReqRespCaptureSettings.h"
#include "mm/QXMethodMonitor.h"
#include "lws_handler.h"
#include "QXInstance.h"
#include "qx_agent_settings.h"
#include "qx_sdk.h"
#include "qx_span.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"
#include "qxlb_utiles.h"
#include "proxyServer/QXProxyRelay.h"

namespace {

// Per-test epoch base: 2014-01-01 00:00:00 UTC in ms.
constexpr long long kDefaultOriginalEpochDiffMs = 1388534400000LL;
constexpr const char kDefaultFpgVersion[] = "1.0";
constexpr char kDefaultVectorSeparator = '>';
constexpr int kDataHeartBeatTicks = 600;
constexpr std::string_view kStartCommand = "qx_control_req:action=start_instrumentation";
constexpr std::string_view kModifyCommand = "qx_control_req:action=modify";
constexpr std::string_view kStatusPrefix = "status";
// Longest piece of a refused value shown in its trace line.
constexpr int kLoggedValueMax = 200;
// Working buffer of the parsers that split a value.
constexpr size_t kValueBufferSize = 1024;
// Longest correlation header name with its "=", and its terminator.
constexpr size_t kCorrelationHeaderSize = 256;

bool startsWith(const char* text, std::string_view prefix) {
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

QXProxyInstance_t* app() { return qxCurrentInstance(); }

}  // namespace

// ---- Keyword value readers ----

long long qxKeywordLong(const char* value) { return value ? std::strtoll(value, nullptr, 10) : 0; }

int qxKeywordInt(const char* value) {
  return static_cast<int>(std::clamp<long long>(qxKeywordLong(value), INT_MIN, INT_MAX));
}

void qxRefuseKeywordValue(const char* keyword, const char* value, const char* reason) {
  QX_LOG("CONTROL_THREAD", "Error", "Invalid value '%.*s' for keyword %s (%s). Previous value will be used",
         kLoggedValueMax, value ? value : "(null)", keyword ? keyword : "(null)", reason ? reason : "");
}

namespace {

bool refuseNumber(const char* keyword, const char* value, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool refuseNumber(const char* keyword, const char* value, const char* format, ...) {
  char reason[128];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(reason, sizeof reason, format, ap);
  va_end(ap);
  qxRefuseKeywordValue(keyword, value, reason);
  return false;
}

}  // namespace

bool qxKeywordNumber(const char* keyword, const char* value, long long minimum, long long maximum, long long* out) {
  if (!value || !out) return false;
  errno = 0;
  const long long n = std::strtoll(value, nullptr, 10);
  if (errno == ERANGE) return refuseNumber(keyword, value, "beyond a 64-bit number");
  if (n < minimum) return refuseNumber(keyword, value, "below %lld", minimum);
  if (n > maximum) return refuseNumber(keyword, value, "above %lld", maximum);
  *out = n;
  return true;
}

bool qxKeywordDouble(const char* keyword, const char* value, double minimum, double maximum, double* out) {
  if (!value || !out) return false;
  const double d = std::strtod(value, nullptr);  // not a number: 0.0
  if (!std::isfinite(d)) return refuseNumber(keyword, value, "not a finite number");
  if (d < minimum) return refuseNumber(keyword, value, "below %g", minimum);
  if (d > maximum) return refuseNumber(keyword, value, "above %g", maximum);
  *out = d;
  return true;
}

bool qxAcceptKeywordInt(const char* keyword, const char* value, int minimum, int maximum, int* target) {
  long long n = 0;
  if (!target || !qxKeywordNumber(keyword, value, minimum, maximum, &n)) return false;
  *target = static_cast<int>(n);
  return true;
}

bool qxAcceptKeywordInt(const char* keyword, const char* value, int minimum, int* target) {
  return qxAcceptKeywordInt(keyword, value, minimum, INT_MAX, target);
}

bool qxCopyKeywordValue(const char* keyword, const char* value, char* buf, size_t size) {
  if (!value || !buf || size == 0) return false;
  size_t len = std::strlen(value);
  if (len >= size) {
    char reason[64];
    std::snprintf(reason, sizeof reason, "longer than %zu characters", size - 1);
    qxRefuseKeywordValue(keyword, value, reason);
    return false;
  }
  std::memcpy(buf, value, len + 1);
  return true;
}

// ---- Converters ----

void fill_int_data(void* destination, const char* value, int length) {
  if (!destination || !value) return;
  // Numbers beyond the member's width keep their low bits.
  const auto bits = static_cast<uint64_t>(qxKeywordLong(value));
  switch (length) {
    case 4: {
      const auto v = static_cast<int32_t>(static_cast<uint32_t>(bits));
      std::memcpy(destination, &v, sizeof v);
      break;
    }
    case 2: {
      const auto v = static_cast<int16_t>(static_cast<uint16_t>(bits));
      std::memcpy(destination, &v, sizeof v);
      break;
    }
    case 1: {
      const auto v = static_cast<int8_t>(static_cast<uint8_t>(bits));
      std::memcpy(destination, &v, sizeof v);
      break;
    }
    default: QX_LOG("CONTROL_THREAD", "Error", "No integer of %d bytes; value '%.*s' not stored", length,
                    kLoggedValueMax, value);
  }
}

void fill_long_long_data(void* destination, const char* value, int length) {
  if (!destination || !value) return;
  if (length != static_cast<int>(sizeof(long long))) {
    QX_LOG("CONTROL_THREAD", "Error", "No 64-bit integer of %d bytes; value not stored", length);
    return;
  }
  const long long v = qxKeywordLong(value);
  std::memcpy(destination, &v, sizeof v);
}

void fill_double_data(void* destination, const char* value, int length) {
  if (!destination || !value) return;
  if (length != static_cast<int>(sizeof(double))) {
    QX_LOG("CONTROL_THREAD", "Error", "No floating-point number of %d bytes; value not stored", length);
    return;
  }
  const double v = std::strtod(value, nullptr);  // not a number: 0.0
  std::memcpy(destination, &v, sizeof v);
}

void fill_char_data(void* destination, const char* value, int length) {
  if (!destination || !value || length < 1) return;
  auto* dest = static_cast<char*>(destination);
  if (length == 1) {
    *dest = value[0];
    return;
  }
  const size_t len = std::strlen(value);
  const size_t take = std::min(len, static_cast<size_t>(length - 1));
  std::memcpy(dest, value, take);
  dest[take] = '\0';
  if (take < len)
    QX_LOG("CONTROL_THREAD", "Warning", "Value '%.*s' cut to %d characters", kLoggedValueMax, value, length - 1);
}

// ---- Block writers ----

namespace {

// A numeric member row takes only values within its row's bounds.
bool memberValueAccepted(const keywordsInfo& row, const char* value) {
  if (qxIsRealRow(row)) {
    double d = 0;
    return qxKeywordDouble(row.name, value, static_cast<double>(row.minimum), static_cast<double>(row.maximum), &d);
  }
  long long n = 0;
  return qxKeywordNumber(row.name, value, row.minimum, row.maximum, &n);
}

// Writes a member row into `block`; `writer` must be the row's own writer, so
// that a row is never applied to another block.
void fillBlockRow(void* block, size_t blockSize, qxKeywordSetter writer, int kwIdx, const char* value) {
  if (!block || !value) return;
  if (kwIdx < 0 || kwIdx >= QX_NUM_KEYWORDS) {
    QX_LOG("CONTROL_THREAD", "Error", "Keyword index %d out of range", kwIdx);
    return;
  }
  const keywordsInfo& row = keywordsMap[kwIdx];
  if (row.setter != writer || !row.fill_data || row.offset < 0 || row.length <= 0 ||
      static_cast<size_t>(row.offset) + static_cast<size_t>(row.length) > blockSize) {
    QX_LOG("CONTROL_THREAD", "Error", "Keyword %s (index %d) does not belong to this settings block", row.name,
           kwIdx);
    return;
  }
  if (qxIsNumericRow(row) && !memberValueAccepted(row, value)) return;
  row.fill_data(static_cast<char*>(block) + row.offset, value, row.length);
}

template <auto Member>
void fillInstanceBlock(qxKeywordSetter writer, int kwIdx, const char* value) {
  QXProxyInstance_t* a = app();
  if (!a) return;
  auto& block = a->*Member;
  fillBlockRow(&block, sizeof block, writer, kwIdx, value);
}

}  // namespace

void fill_server_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::server>(fill_server_info, kwIdx, value);
}
void fill_QXSys_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::QXSys>(fill_QXSys_info, kwIdx, value);
}
void fill_QXBCISetting_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::QXBCISetting>(fill_QXBCISetting_info, kwIdx, value);
}
void fill_QXAutoInstrumentation_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::qxAutoInstrumentation>(fill_QXAutoInstrumentation_info, kwIdx, value);
}
void fill_QXFlowpathGenerator_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::QXFlowpathGenerator>(fill_QXFlowpathGenerator_info, kwIdx, value);
}
void fill_QXInterfaceProcessor_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::QXInterfaceProcessor>(fill_QXInterfaceProcessor_info, kwIdx, value);
}
void fill_QXDynamicSettings_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::qxDynamicSettings>(fill_QXDynamicSettings_info, kwIdx, value);
}
void fill_QXASsettings_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::QXASSettings>(fill_QXASsettings_info, kwIdx, value);
}
void fill_QXBTMonitor_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::QXBTMonitor>(fill_QXBTMonitor_info, kwIdx, value);
}
void fill_QXBackendMonitor_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::QXBackendMonitor>(fill_QXBackendMonitor_info, kwIdx, value);
}
void fill_qxAutoSensorUsingStackTrace_info(int kwIdx, const char* value) {
  fillInstanceBlock<&QXProxyInstance_t::qxAutoSensorUsingStackTrace>(fill_qxAutoSensorUsingStackTrace_info, kwIdx,
                                                                     value);
}
// The application-log settings are process-wide, not part of an instance.
void fill_qxAppLogStruct_info(int kwIdx, const char* value) {
  fillBlockRow(&qxAppLogStruct, sizeof qxAppLogStruct, fill_qxAppLogStruct_info, kwIdx, value);
}

// ---- The keyword table ----

namespace {

// The writer of each settings block that member rows target.
template <class Block>
struct BlockWriter;
template <>
struct BlockWriter<Server_t> {
  static constexpr qxKeywordSetter writer = fill_server_info;
};
template <>
struct BlockWriter<QXSys_t> {
  static constexpr qxKeywordSetter writer = fill_QXSys_info;
};
template <>
struct BlockWriter<QXBCISetting_t> {
  static constexpr qxKeywordSetter writer = fill_QXBCISetting_info;
};
template <>
struct BlockWriter<qxAutoInstrumentation_t> {
  static constexpr qxKeywordSetter writer = fill_QXAutoInstrumentation_info;
};
template <>
struct BlockWriter<QXFlowpathGenerator_t> {
  static constexpr qxKeywordSetter writer = fill_QXFlowpathGenerator_info;
};
template <>
struct BlockWriter<QXInterfaceProcessor_t> {
  static constexpr qxKeywordSetter writer = fill_QXInterfaceProcessor_info;
};
template <>
struct BlockWriter<QXKLAppLogStructure_t> {
  static constexpr qxKeywordSetter writer = fill_qxAppLogStruct_info;
};

// genNewMonRecord's parser takes the value read as a number.
void parseGenNewMonRecord(const char* value, const char* keyword, int kwIdx) {
  setMonitorEnabledForID(qxKeywordInt(value));
}

}  // namespace

// Converter kinds of member rows, each with the member widths it can write.
enum class Conv { Int, LongLong, Double, Char };

constexpr qxKeywordFill converterOf(Conv c) {
  switch (c) {
    case Conv::Int: return fill_int_data;
    case Conv::LongLong: return fill_long_long_data;
    case Conv::Double: return fill_double_data;
    case Conv::Char: return fill_char_data;
  }
  return nullptr;
}

// Members that host threads read are atomics: the row reads the value into a
// plain copy with the plain converter (which keeps the copy on a refused
// value) and stores the copy in one atomic step.
template <class T>
struct AtomicMember : std::false_type {};
template <class T>
struct AtomicMember<std::atomic<T>> : std::true_type {
  using Value = T;
};

template <class T, qxKeywordFill plain>
void fillAtomic(void* destination, const char* value, int length) {
  auto* target = static_cast<std::atomic<T>*>(destination);
  T copy = target->load(std::memory_order_relaxed);
  plain(&copy, value, length);
  target->store(copy, std::memory_order_relaxed);
}

template <class Member>
constexpr qxKeywordFill memberConverter(Conv c) {
  if constexpr (AtomicMember<Member>::value) {
    using T = typename AtomicMember<Member>::Value;
    static_assert(sizeof(std::atomic<T>) == sizeof(T) && std::atomic<T>::is_always_lock_free);
    switch (c) {
      case Conv::Int: return fillAtomic<T, fill_int_data>;
      case Conv::LongLong: return fillAtomic<T, fill_long_long_data>;
      case Conv::Double: return fillAtomic<T, fill_double_data>;
      case Conv::Char: return fillAtomic<T, fill_char_data>;
    }
    return nullptr;
  } else {
    return converterOf(c);
  }
}

constexpr keywordsInfo::Number numberOf(Conv c) {
  return c == Conv::Double ? keywordsInfo::Real : c == Conv::Char ? keywordsInfo::NotNumeric : keywordsInfo::Whole;
}

// The member's width; a converter that cannot write it stops the build.
constexpr int checkedWidth(Conv c, size_t width) {
  const bool fits = c == Conv::Int ? (width == 1 || width == 2 || width == 4)
                    : c == Conv::Char ? width >= 1
                                      : width == 8;
  if (!fits) throw "converter does not fit the width of its member";
  return static_cast<int>(width);
}

// The values a member of the width holds: a number past them is refused, never cut to its low bits.
struct Bounds {
  long long minimum, maximum;
};
constexpr Bounds widthBounds(Conv c, size_t width) {
  if (c == Conv::Char) return {0, 0};
  if (c != Conv::Int) return {LLONG_MIN, LLONG_MAX};
  return width == 1 ? Bounds{INT8_MIN, INT8_MAX} : width == 2 ? Bounds{INT16_MIN, INT16_MAX} : Bounds{INT32_MIN, INT32_MAX};
}
// Tighter bounds of a row; bounds the member cannot hold stop the build.
constexpr Bounds checkedBounds(Conv c, size_t width, long long minimum, long long maximum) {
  const Bounds w = widthBounds(c, width);
  if (c == Conv::Char || minimum > maximum || minimum < w.minimum || maximum > w.maximum)
    throw "bounds outside what the member holds";
  return {minimum, maximum};
}

#define QX_PARSER_ROW(name, parser) {name, -1, 0, parser, nullptr, nullptr, 0, 0, keywordsInfo::NotNumeric}
// A parser with a result (1: value refused); the table does not read it.
template <char (*parser)(const char*, const char*, int)>
void withoutResult(const char* value, const char* keyword, int kwIdx) {
  (void)parser(value, keyword, kwIdx);
}
#define QX_RESULT_PARSER_ROW(name, parser) QX_PARSER_ROW(name, withoutResult<parser>)
#define QX_FILE_ROW(name) QX_PARSER_ROW(name, setFileBasedKeywd)
#define QX_ROW_OF(name, Block, member, conv, bounds)                                                           \
  {name,                                                                                                       \
   static_cast<int>(offsetof(Block, member)),                                                                  \
   checkedWidth(Conv::conv, sizeof(Block::member)),                                                            \
   nullptr,                                                                                                    \
   BlockWriter<Block>::writer,                                                                                 \
   memberConverter<decltype(Block::member)>(Conv::conv),                                                        \
   (bounds).minimum,                                                                                           \
   (bounds).maximum,                                                                                           \
   numberOf(Conv::conv)}
#define QX_MEMBER_ROW(name, Block, member, conv) \
  QX_ROW_OF(name, Block, member, conv, widthBounds(Conv::conv, sizeof(Block::member)))
#define QX_BOUNDED_ROW(name, Block, member, conv, minimum, maximum) \
  QX_ROW_OF(name, Block, member, conv, checkedBounds(Conv::conv, sizeof(Block::member), minimum, maximum))
// Percentages: -1 stands for the default, 0 to 100 are shares.
#define QX_PERCENT_ROW(name, Block, member, conv) QX_BOUNDED_ROW(name, Block, member, conv, -1, 100)

// The position of a row is its keyword index; other parts of the agent address rows by it.
constexpr keywordsInfo keywordsMap[QX_NUM_KEYWORDS] = {
    QX_FILE_ROW("BTRuleConfig"),
    QX_FILE_ROW("BTTConfig"),
    QX_FILE_ROW("BTErrorRules"),
    QX_FILE_ROW("HTTPStatsCondCfg"),
    QX_FILE_ROW("QXHTTPRepHdrCfgListFullFp"),
    QX_FILE_ROW("QXHTTPReqHdrCfgListL1Fp"),
    QX_FILE_ROW("qxExceptionMonFile"),
    QX_FILE_ROW("qxMethodMonFile"),
    QX_FILE_ROW("QXAppLogFile"),
    QX_FILE_ROW("qxBackendMonFile"),
    QX_FILE_ROW("qxBackendNamingRulesFile"),
    QX_FILE_ROW("generateExceptionConfFile"),
    QX_FILE_ROW("trvYVURLFile"),
    QX_FILE_ROW("QXEntryPointsFile"),
    QX_FILE_ROW("QXInterfaceFile"),
    QX_FILE_ROW("saveConfigFiles"),
    QX_MEMBER_ROW("status", Server_t, statusValue, Char),  // 16
    QX_PARSER_ROW("qxFlowpathMasks", setqxFlowpathMasks),
    QX_PARSER_ROW("testIdx", setCurrentTR),
    QX_PARSER_ROW("trvEpochDiff", setTrvEpochDiff),
    QX_MEMBER_ROW("TimeStampDiff", Server_t, diffTimeFromQXC, LongLong),  // 20
    QX_MEMBER_ROW("enableForcedFPChain", QXSys_t, enableForcedFlowpathChainMode, Int),
    QX_MEMBER_ROW("interfaceTraceLevel", QXInterfaceProcessor_t, interfaceTraceLevel, Int),
    QX_PARSER_ROW("enableCpuTime", parseEnableCPUTime),
    QX_PARSER_ROW("kyWDir", setkyWDir),
    QX_PARSER_ROW("appName", setAppName),  // 25
    QX_MEMBER_ROW("appID", QXBCISetting_t, appID, Int),
    QX_MEMBER_ROW("qxAppServerID", QXBCISetting_t, serverID, Int),
    QX_MEMBER_ROW("tierID", QXBCISetting_t, tierID, Int),
    QX_PARSER_ROW("DBIPName", setDBIPName),
    QX_RESULT_PARSER_ROW("ASSampleInterval", setThreadSampleInterval),  // 30
    QX_RESULT_PARSER_ROW("ASReportInterval", setThreadReportInterval),
    QX_MEMBER_ROW("fpVersionID", Server_t, fpgVID, Char),
    QX_MEMBER_ROW("enableBTMonitorTrace", QXSys_t, btMonitorTraceLevel, Int),
    QX_PARSER_ROW("enableBTMonitor", parseBTMonitorKeyword),
    QX_PARSER_ROW("maxBTCount", parseMaxBTCount),  // 35
    QX_PARSER_ROW("maxIPCount", parseMaxIPCount),
    QX_PARSER_ROW("doNotDiscardFlowPaths", parseDoNotDiscardVal),
    QX_MEMBER_ROW("maxCharInSeqBlob", QXFlowpathGenerator_t, maxCharactersInSeqBlob, Int),
    QX_PARSER_ROW("collectASData", setASData),
    QX_PARSER_ROW("qxVectorSeparator", setQXVectorSeperator),  // 40
    QX_MEMBER_ROW("captureExceptionTraceLevel", QXSys_t, exceptionTraceLevel, Int),
    QX_MEMBER_ROW("qxMethodMonTraceLevel", QXSys_t, methodMonTraceLevel, Int),
    QX_PARSER_ROW("enableBTMonitorError", parseBTMonitorErrorLevel),
    QX_PARSER_ROW("enableBackendMonitor", setBackendMonitorEnabled),
    QX_MEMBER_ROW("enableBackendMonTrace", QXSys_t, backendMonTraceLevel, Int),  // 45
    QX_PARSER_ROW("genNewMonRecord", parseGenNewMonRecord),
    QX_MEMBER_ROW("enableThreadMonTraceLevel", QXSys_t, threadMonTraceLevel, Int),
    QX_PARSER_ROW("BTAggDataArraySize", parseBTAggDataArraySize),
    QX_MEMBER_ROW("ControlThreadTraceLevel", QXSys_t, controlTraceLevel, Int),
    QX_MEMBER_ROW("AgentTraceLevel", QXSys_t, agentTraceLevel, Int),  // 50
    QX_BOUNDED_ROW("BCITraceMaxSize", QXSys_t, traceMaxSize, LongLong, QX_TRACE_MIN_SIZE, QX_TRACE_MAX_SIZE),
    QX_PERCENT_ROW("bciInstrSessionPct", QXSys_t, bciInstrSessionPct, Int),
    QX_MEMBER_ROW("enableFPTrace", QXSys_t, fpTraceLevel, Int),
    QX_MEMBER_ROW("fileBasedKeywordMode", QXBCISetting_t, fileBasedKeywordMode, Char),
    QX_PARSER_ROW("instrProfile", setInstProfile),  // 55
    QX_PARSER_ROW("lmd", setInstProfile),
    QX_PARSER_ROW("size", setInstProfile),
    QX_PARSER_ROW("tierName", setTierName),
    QX_PARSER_ROW("qxAppServerHost", setAppServerName),
    QX_BOUNDED_ROW("bciMaxNonServiceMethodsPerFP", QXSys_t, bciMaxNonServiceMethodsPerFP, LongLong, 0, LLONG_MAX),  // 60
    QX_MEMBER_ROW("numInstrProfile", Server_t, numInstrProfile, Int),
    QX_MEMBER_ROW("InstrTraceLevel", Server_t, setInstrumentTraceLevel, Char),
    QX_FILE_ROW("qxHttpHdrCaptureFileList"),
    QX_PARSER_ROW("hdrListForValueAsId", sethdrListForValueAsId),
    QX_RESULT_PARSER_ROW("ASThresholdMatchCount", setThresholdMatchCount),  // 65
    QX_RESULT_PARSER_ROW("ASStackComparingDepth", setThreadStackCompareDepth),
    QX_PARSER_ROW("qxMonitorInterval", setQXMonitorInterval),
    QX_RESULT_PARSER_ROW("ASReportDumpMode", setThreadReportDumpMode),
    QX_PARSER_ROW("ASEnableHotspotRecord", setASEnableHotspotRecord),
    QX_PARSER_ROW("enableQXSession", setEnableQXSession),  // 70
    QX_PARSER_ROW("YVCookie", setYVCookie),
    QX_MEMBER_ROW("enableIPResourceURL", QXSys_t, enableIPResourceURL, Int),
    QX_PARSER_ROW("correlationIDHeader", setCorrelationID),
    QX_PARSER_ROW("captureHTTPReqFullFp", setHttpReqRespCaptureSettings),
    QX_FILE_ROW("qxILRewritterFile"),  // 75
    QX_FILE_ROW("qxModuleFile"),
    QX_FILE_ROW("qxProcessesFile"),
    QX_FILE_ROW("qxPoolFile"),
    QX_MEMBER_ROW("hashMapClearTime", QXSys_t, hashMapClearTime, Int),
    QX_MEMBER_ROW("setthresholdTime", Server_t, dumpremainingtstime, Int),  // 80
    QX_BOUNDED_ROW("autoInstrMapSize", qxAutoInstrumentation_t, autoInstrMapSize, Int, 0, QX_AUTO_INSTR_MAP_MAX),
    QX_MEMBER_ROW("autoInstrTraceLevel", qxAutoInstrumentation_t, autoInstrTraceLevel, Int),
    QX_MEMBER_ROW("autoInstrMaxAvgDuration", qxAutoInstrumentation_t, autoInstrDurationThreshold, Int),
    QX_PERCENT_ROW("autoDeInstrPct", qxAutoInstrumentation_t, autoUnInstrPct, Double),
    QX_MEMBER_ROW("autoInstrSampleInterval", qxAutoInstrumentation_t, autoInstrSampleThreshold, Int),  // 85
    QX_PERCENT_ROW("autoInstrPct", qxAutoInstrumentation_t, autoInstrPct, Double),
    QX_MEMBER_ROW("qxEnableTxHotspot", QXSys_t, qxEnableTxHotspot, Int),
    QX_MEMBER_ROW("qxHelperDepth", QXSys_t, qxHelperDepth, Int),
    QX_MEMBER_ROW("qxHotspotThreadLimit", QXSys_t, qxHotspotThreadLimit, Int),
    QX_FILE_ROW("qxCriticalFileList"),  // 90
    QX_PARSER_ROW("captureHTTPRespFullFp", setHttpReqRespCaptureSettings),
    QX_PARSER_ROW("autoInstrClassWeight", setClassWeight),
    QX_PARSER_ROW("autoInstrSessionDuration", setAutoInstrSessionInterval),
    QX_PARSER_ROW("autoInstrRetainChanges", setRetainAutoInstrMethods),
    QX_FILE_ROW("blackListForDebugSession"),  // 95
    QX_PARSER_ROW("enableAutoInstrSession", setDebugSessionMode),
    QX_MEMBER_ROW("autoInstrSampleThreshold", qxAutoInstrumentation_t, autoInstrSampleThreshold, Int),
    QX_PARSER_ROW("MinStackDepthDebugSession", setMinStackDepthForDebugSession),
    QX_MEMBER_ROW("captureMethodForAllFP", QXSys_t, captureMethodForAllFP, Int),
    QX_MEMBER_ROW("qxEnableDebugMode", QXSys_t, dumpDebugData, Int),  // 100
    QX_BOUNDED_ROW("maxHttpBodySize", QXSys_t, maxHttpBodySize, Int, 0, QX_MAX_CHUNK_BYTES),
    QX_MEMBER_ROW("BTRuleOverridePolicy", QXSys_t, btRuleOverriedPolicy, Int),
    QX_BOUNDED_ROW("bciDataBufferMaxSize", QXSys_t, bciDataBufferMaxSize, Int, 0, QX_MAX_CHUNK_BYTES),
    QX_BOUNDED_ROW("bciDataBufferMaxCount", QXSys_t, dataBuffMaxCount, Int, 0, QX_MAX_POOL_CHUNKS),
    QX_BOUNDED_ROW("ASDataBufferSize", QXSys_t, bciASDataBufferMaxSize, Int, 0, QX_MAX_CHUNK_BYTES),  // 105
    QX_BOUNDED_ROW("ASDataBufferMaxCount", QXSys_t, ASDataBuffMaxCount, Int, 0, QX_MAX_POOL_CHUNKS),
    QX_BOUNDED_ROW("ASDataBufferMinCount", QXSys_t, ASDataBuffMinCount, Int, 0, QX_MAX_POOL_CHUNKS),
    QX_PARSER_ROW("backendErrorDetectionMode", setBackendErrorDetectionMode),
    QX_PARSER_ROW("instrExceptions", setExceptionCaptureSettings),
    QX_PARSER_ROW("qxExceptionFilterList", parseExceptionFilteringList),  // 110
    QX_PARSER_ROW("enableExceptionInSeqBlob", setEnableExceptionInSeqBlob),
    QX_FILE_ROW("qxDynamicDiagnosticsConfFile"),
    QX_PARSER_ROW("enableDDAI", setEnableDDKeywd),
    QX_BOUNDED_ROW("qxcHeartBeatThreshold", QXSys_t, qxcHeartBeatThreshold, LongLong, QX_CTRL_POLL_MS, LLONG_MAX),
    QX_MEMBER_ROW("enableDBBackendName", QXSys_t, enableDBBackendName, Int),  // 115
    QX_MEMBER_ROW("enableProcessNotificationPhase", QXSys_t, enableProcessNotificationPhase, Int),
    QX_MEMBER_ROW("AgentHSTraceLevel", QXSys_t, agentHSTraceLevel, Int),
    QX_MEMBER_ROW("AgentADTraceLevel", QXSys_t, agentADTraceLevel, Int),
    QX_MEMBER_ROW("AgentPCTraceLevel", QXSys_t, agentPCTraceLevel, Int),
    QX_PARSER_ROW("enableQXKLDataTransfer", setenableQXKLDataTransfer),  // 120
    QX_PARSER_ROW("bciQXKLDataBufferSetting", setbciQXKLDataBufferSetting),
    QX_BOUNDED_ROW("QXKLFlushInterval", QXKLAppLogStructure_t, QXKLFlushInterval, LongLong, 1,
                   QX_KL_MAX_FLUSH_INTERVAL_MS),
    QX_PARSER_ROW("QXKLLogPath", setQXKLLogPath),
    QX_MEMBER_ROW("enableUpdateLogMsgForKL", QXSys_t, enableUpdateLogMsgForKL, Int),
    QX_PARSER_ROW("formatIPResourceURL", parseFormatIPResourceURL),  // 125
    QX_MEMBER_ROW("AgentEXTraceLevel", QXSys_t, agentEXTraceLevel, Int),
    QX_MEMBER_ROW("enableCallBackException", QXSys_t, enableCallBackException, Int),
    QX_PARSER_ROW("tDigestPercentileBT", setDigestPercentileBT),
    QX_PARSER_ROW("tDigestPercentileIP", setDigestPercentileIP),
    QX_PARSER_ROW("qxAgentDebugLogging", setqxAgentDebugLogging),  // 130
    QX_PARSER_ROW("enableCaptureDataOutsideTxn", setEnableCaptureDataOutsideTxn),
    QX_PARSER_ROW("enableOTELStandard", setpropheadcheck),
    QX_MEMBER_ROW("enableDBQueryParamValues", QXSys_t, enableDBQueryParamValues, Int),
    QX_PARSER_ROW("enableGCMonitor", checkgcmonitor),
    QX_PARSER_ROW("enableGoroutineMonitor", checkgoroutinemonitor),  // 135
};

#undef QX_PERCENT_ROW
#undef QX_BOUNDED_ROW
#undef QX_MEMBER_ROW
#undef QX_ROW_OF
#undef QX_FILE_ROW
#undef QX_PARSER_ROW

namespace {

constexpr bool sameName(const char* a, const char* b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

constexpr int countRows(bool parserRows) {
  int n = 0;
  for (const keywordsInfo& r : keywordsMap) n += (r.offset == -1) == parserRows;
  return n;
}

// A row left out would stay zero: no name.
constexpr bool namesPresentAndUnique() {
  for (int i = 0; i < QX_NUM_KEYWORDS; ++i) {
    if (!keywordsMap[i].name[0]) return false;
    for (int j = i + 1; j < QX_NUM_KEYWORDS; ++j)
      if (sameName(keywordsMap[i].name, keywordsMap[j].name)) return false;
  }
  return true;
}

static_assert(std::size(keywordsMap) == QX_NUM_KEYWORDS);
static_assert(namesPresentAndUnique());
static_assert(countRows(true) == 80 && countRows(false) == 56);
static_assert(sameName(keywordsMap[QX_KW_STATUS].name, "status") &&
              sameName(keywordsMap[QX_KW_INSTR_PROFILE].name, "instrProfile") &&
              sameName(keywordsMap[QX_KW_LMD].name, "lmd") && sameName(keywordsMap[QX_KW_SIZE].name, "size") &&
              sameName(keywordsMap[QX_KW_BT_ERROR_RULES].name, "BTErrorRules"));

}  // namespace

bool qxIsNumericRow(const keywordsInfo& row) { return row.fill_data && row.number != keywordsInfo::NotNumeric; }

bool qxIsRealRow(const keywordsInfo& row) { return row.fill_data && row.number == keywordsInfo::Real; }

// ---- Applying a command line ----

int NameToIndex(const char* keyword) {
  if (!keyword) return -1;
  for (int i = 0; i < QX_NUM_KEYWORDS; ++i)
    if (std::strcmp(keywordsMap[i].name, keyword) == 0) return i;
  return -1;
}

const char* split_key_value(const char* field, char* keyword, size_t keywordSize) {
  if (!field || !keyword || keywordSize == 0) return nullptr;
  const char* eq = std::strchr(field, '=');
  if (!eq) return nullptr;
  const size_t take = std::min(static_cast<size_t>(eq - field), keywordSize - 1);
  std::memcpy(keyword, field, take);
  keyword[take] = '\0';
  return eq + 1;
}

namespace {

// The keywords of start and modify lines apply. A start during a run applies its keywords too, as a
// modify would, over the per-run defaults it restored: ignoring them would leave the run on those
// defaults (capture off) while the collector was told the start succeeded.
bool keywordsOfLineApply(const char* line) {
  if (startsWith(line, kModifyCommand)) return true;
  if (!startsWith(line, kStartCommand)) return false;
  if (app()->server.controlCommunicationBusyFlag.load() != 0)
    QX_CTRL_LOG(0, "Info", "Start during a running run: its keywords apply as a modify's would");
  return true;
}

// Returns false when the field ends the application of the line.
bool storeStatusField(const char* field) {
  char name[QX_KEYWORD_BUFFER_SIZE];
  const char* value = split_key_value(field, name, sizeof name);
  if (!value) {
    QX_LOG("CONTROL_THREAD", "Error", "Field '%.*s' has no value, rest of the command is not applied",
           kLoggedValueMax, field);
    return false;
  }
  Server_t& s = app()->server;
  std::snprintf(s.statusValue, sizeof s.statusValue, "%s", value);
  return true;
}

bool applyKeywordField(const char* field) {
  char name[QX_KEYWORD_BUFFER_SIZE];
  const char* value = split_key_value(field, name, sizeof name);
  if (!value || !name[0]) {
    QX_LOG("CONTROL_THREAD", "Error", "Field '%.*s' is not keyword=value, rest of the command is not applied",
           kLoggedValueMax, field);
    return false;
  }
  if (app()->QXSys.closeCtrlConFlag.load() != 0) {
    QX_CTRL_LOG(0, "Info", "Control connection is closing, rest of the command is not applied");
    return false;
  }
  const int kwIdx = NameToIndex(name);
  if (kwIdx < 0) {
    QX_CTRL_LOG(0, "Info", "Index of Keyword is %d, hence continue from loop", kwIdx);
    return true;
  }
  const keywordsInfo& row = keywordsMap[kwIdx];
  QX_CTRL_LOG(1, "Info", "Applying keyword %s (index %d)", row.name, kwIdx);
  if (row.parser)
    row.parser(value, name, kwIdx);
  else
    row.setter(kwIdx, value);
  return true;
}

}  // namespace

void findStatusFromClientMsg(char* clientMsg) {
  if (!clientMsg || !app()) return;
  const bool applyKeywords = keywordsOfLineApply(clientMsg);
  char* fields[QX_MAX_COMMAND_FIELDS] = {};
  const int n = qxlb_get_tokens_with_multi_delimiter(clientMsg, fields, ";", QX_MAX_COMMAND_FIELDS);
  for (int i = 0; i < n; ++i) {
    if (startsWith(fields[i], kStatusPrefix) && !storeStatusField(fields[i])) return;
    if (!applyKeywords) continue;
    if (!applyKeywordField(fields[i])) return;
  }
}

// ---- Resets ----

void qxlb_init_all_keywords() {
  QXProxyInstance_t* a = app();
  if (!a) return;
  QXSys_t& sys = a->QXSys;
  Server_t& s = a->server;
  sys.enableForcedFlowpathChainMode = 1;
  sys.enableCpuTime = 0;
  sys.bciInstrSessionPct = 0;
  sys.captureChildFPCPUTime = 0;
  s.trvEpochDiffTime = 0;
  s.originalTrvEpochDiffTime = kDefaultOriginalEpochDiffMs;
  s.testRunRunning = 0;
  s.noInstrumentProfileMode = 0;
  std::snprintf(s.fpgVID, sizeof s.fpgVID, "%s", kDefaultFpgVersion);
  a->QXBackendMonitor.qxBackendMonTraceLevel = 0;
  a->QXBackendMonitor.maxIPCount = QX_DEFAULT_MAX_IP_COUNT;
  a->QXBackendMonitor.backendIDCounter = 0;
  a->QXBTMonitor.doNotDisacrdAnyTransaction = 0;
  a->qxAutoSensorUsingStackTrace.isNewMonitorRecordEnabled = 0;
  sys.retryFlag = 0;
  sys.closeCtrlConFlag = 0;
  sys.enableIPResourceURL = 0;
  sys.captureCorrelationEnabled = 0;
  qxPublishText(sys.correlationIdHeader, "");
  s.instrProfBytesWritten = 0;
  s.gettingstopInstrumenatation = 0;
  s.dumpremainingtstime = 0;
  s.numcriticalFile = 0;
  s.startInstrRespBuffer[0] = '\0';
  s.startInstrRespBufferCnt = 0;
  sys.dataConnState = 1;
  sys.autosensorConnState = 1;
  s.isTenRecordDump = 0;
  a->QXSettings.qxVectorSeperator = kDefaultVectorSeparator;

  QXThreadMonitorInit();
  QXASSettingInit();
  QXSQLProcessorInit();
  setdefaultValuesForException();
  initQXHttpReqRespCaptureSettings(&a->qxHttpReqCaptureSettings);
  initQXHttpReqRespCaptureSettings(&a->qxHttpRespCaptureSettings);
  setDefaultCriticalFile();
}

void setAllFlagAndCountVars() {
  QXProxyInstance_t* a = app();
  if (!a) return;
  Server_t& s = a->server;
  s.countforcurIP = 0;
  s.sameFlag = 1;
  s.NumberOfInstrumentFilesTOAsk = 0;
  s.InstrumentationBusy = 0;
  s.stopDumpingStackTrace = 0;
  // Drops no run-end line has told of yet (the last run's end came before its data thread counted them).
  if (const int dropped = a->QXSys.discardCount.exchange(0); dropped > 0)
    QX_LOG("CONTROL_THREAD", "Info", "Records dropped since the last run ended = %d", dropped);
  a->QXSys.qxcBciDataConnectionHeartBeat = kDataHeartBeatTicks;
  s.instrProfBytesWritten = 0;
}

void initKeywordQXCStaticScaling() {
  QXProxyInstance_t* a = app();
  if (!a) return;
  Server_t& s = a->server;
  s.isClusterMode = 0;
  s.requestType = 1;
  s.lastConnectionTime = -1;
  s.connDuration = 0;
  s.connDestination[0] = 0;
}

// ---- Keyword setters of start-up and configuration ----

namespace {

// The monitor switch is on only for the value 1; the host is told the new setting.
void setMonitorSwitch(int* target, qxMonitorStatusFunc notify, const char* value) {
  *target = value && qxKeywordInt(value) == 1 ? 1 : 0;
  if (notify) notify(*target);
}

}  // namespace

void checkgcmonitor(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* a = app()) setMonitorSwitch(&a->QXSys.enableGCMonitor, GC_status_func, value);
}

void checkgoroutinemonitor(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* a = app()) setMonitorSwitch(&a->QXSys.enableGoroutineMonitor, Goroutine_status_func, value);
}

namespace {

constexpr int kTraceContextFields = 9;
// Fields 1 to 3 of enableOTELStandard: the propagation standards.
constexpr PropagationHeaderSupported kHeaderOfField[] = {HEADER_OPENTELEMETRY, HEADER_B3, HEADER_XB3};
// Fields 4 to 8: the kinds of span.
constexpr span_message_type kSpanOfField[] = {SPAN_TYPE_TRANSACTION, SPAN_TYPE_DB_CALLOUT, SPAN_TYPE_HTTP_CALLOUT,
                                              SPAN_TYPE_MESSAGING, SPAN_TYPE_METHODS};
static_assert(1 + std::size(kHeaderOfField) + std::size(kSpanOfField) == kTraceContextFields);

void clearTraceContextTables() {
  for (auto& h : arrPropagationHeaders) h = 0;
  for (auto& t : arSpanType) t = 0;
}

}  // namespace

// "standard%20w3c%20b3%20xb3%20transaction%20db%20http%20messaging%20methods"
void setpropheadcheck(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* a = app();
  if (!a || !value) return;
  QXSys_t& sys = a->QXSys;
  char buf[kValueBufferSize];
  if (qxKeywordInt(value) == 0) {
    sys.enableOTELStandard = 0;
    return;
  }
  if (!qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* fields[kTraceContextFields + 2] = {};
  if (tokenize(buf, fields, "%20", kTraceContextFields) < kTraceContextFields) {
    qxRefuseKeywordValue(keyword, value, "fewer than nine fields; standard switched off");
    sys.enableOTELStandard = 0;
    return;
  }
  clearTraceContextTables();
  sys.enableOTELStandard = qxKeywordInt(fields[0]);
  if (sys.enableOTELStandard == 0) return;
  int f = 1;
  for (PropagationHeaderSupported h : kHeaderOfField) arrPropagationHeaders[h] = qxKeywordInt(fields[f++]) == 1;
  for (span_message_type t : kSpanOfField) arSpanType[t] = qxKeywordInt(fields[f++]) == 1;
  QX_CTRL_LOG(0, "Info", "Value set for enableOTELStandard : %d", sys.enableOTELStandard);
}

void setCorrelationID(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* a = app();
  if (!a) return;
  QXSys_t& sys = a->QXSys;
  if (!value || !*value || std::strcmp(value, "NA") == 0 || std::strcmp(value, "-") == 0) {
    sys.captureCorrelationEnabled = 0;
    return;
  }
  // The name is stored with its "=": one that leaves no room for it is refused.
  char name[kCorrelationHeaderSize];
  if (std::strlen(value) + 1 >= sizeof name) {
    qxRefuseKeywordValue(keyword, value, "header name too long");
    return;
  }
  std::snprintf(name, sizeof name, "%s=", value);
  qxPublishText(sys.correlationIdHeader, name);
  sys.captureCorrelationEnabled = 1;
  QX_CTRL_LOG(0, "Info", "Value set for correlationIdHeader : '%s'", name);
}

void setFileBasedKeywd(const char* value, const char* keyword, int kwIdx) {
  if (!value || !keyword) {
    QX_LOG("CONTROL_THREAD", "Error", "Invalid argument passed, value=[%s], keyword=[%s], index=[%d]",
           value ? value : "(null)", keyword ? keyword : "(null)", kwIdx);
    return;
  }
  handleFileBasedKeyword(value, keyword, kwIdx);
}

void setkyWDir(const char* value, const char* keyword, int kwIdx) {
  QX_CTRL_LOG(0, "Info", "Value of kyWDir : '%s'", value ? value : "(null)");
}

void setASData(const char* value, const char* keyword, int kwIdx) {
  QX_CTRL_LOG(0, "Info", "Value of collectASData : '%c'", value && *value ? value[0] : ' ');
}

void setTrvEpochDiff(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* a = app();
  if (!a) return;
  Server_t& s = a->server;
  if (value) {
    long long ms = 0;
    if (__builtin_mul_overflow(qxKeywordLong(value), 1000LL, &ms)) {
      qxRefuseKeywordValue(keyword, value, "seconds out of range");
    } else {
      s.trvEpochDiffTime = ms;
      s.originalTrvEpochDiffTime = ms;
    }
  }
  s.changeOriginalTime = s.trvEpochDiffTime != 0 ? 1 : 0;
  QX_CTRL_LOG(0, "Info", "Value of trvEpochDiffTime : '%lld' set.", s.trvEpochDiffTime.load());
}

void setqxAgentDebugLogging(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* a = app();
  int mode = 0;
  if (a && qxAcceptKeywordInt(keyword, value, INT_MIN, &mode)) a->sendLogsToProxy = mode;
}

void setqxFlowpathMasks(const char* value, const char* keyword, int kwIdx) {
  char buf[kValueBufferSize];
  if (!value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  parse_flowpath_mask(buf);
}

void setCurrentTR(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* a = app();
  if (!a || !value) return;
  Server_t& s = a->server;
  int testRun = 0;
  if (!qxAcceptKeywordInt(keyword, value, INT_MIN, &testRun)) return;
  const bool same = testRun == s.TestRunIDValue.load();
  s.doNotDumpMetaData = same ? 0 : 1;
  if (same) s.sameTestRunning = 1;
  s.TestRunIDValue = testRun;
  QX_CTRL_LOG(0, "Info", "Value of TestRunIDValue : '%d' set.", testRun);
}

// ---- BT error rules file ----

namespace {

constexpr int kBtErrorFields = 6;
constexpr int kBtErrorLine = 1024;
constexpr int kLowestStatus = 0;
constexpr int kHighestStatus = 599;

}  // namespace

// Lines "apply|failure|-|low|high|-"; the first bad line ends the parse.
void parseBtError(const char* content) {
  QXProxyInstance_t* a = app();
  if (!a || !content) return;
  static_assert(sizeof(QXBCISetting_t::btErrorArray) == kHighestStatus + 1);
  char* cursor = const_cast<char*>(content);  // only read: getNextLine moves the cursor
  char line[kBtErrorLine];
  while (getNextLine(line, sizeof line, &cursor)) {
    char copy[kBtErrorLine];
    std::snprintf(copy, sizeof copy, "%s", line);
    char* f[kBtErrorFields] = {};
    if (qxlb_get_tokens_with_multi_delimiter(line, f, "|", kBtErrorFields) < kBtErrorFields) {
      QX_LOG("CONTROL_THREAD", "Error", "Content '%s' is not in proper format.", copy);
      return;
    }
    const int low = qxKeywordInt(f[3]);
    const int high = qxKeywordInt(f[4]);
    if (low < kLowestStatus || high > kHighestStatus) {
      QX_LOG("CONTROL_THREAD", "Error", "out of range, Range should be in between 0-599");
      return;
    }
    if (std::strcmp(f[0], "0") != 0) continue;
    const char mark = std::strcmp(f[1], "1") == 0 ? 'F' : 'T';
    for (int code = low; code <= high; ++code) a->QXBCISetting.btErrorArray[code] = mark;
  }
}

// ---- Instrumentation-profile table ----

int init_instrprof_table(int* flag) {
  QXProxyInstance_t* a = app();
  if (!a) return 0;
  Server_t& s = a->server;
  if (flag && *flag) {
    std::free(s.InstrProfileTable);
    s.InstrProfileTable = nullptr;
    s.instrProfTableCapacity = 0;
    if (s.numInstrProfile > QX_MAX_INSTR_PROFILES) {
      QX_LOG("CONTROL_THREAD", "Error", "Announced instrumentation profiles %d are more than %d; none are taken",
             s.numInstrProfile, QX_MAX_INSTR_PROFILES);
    } else if (s.numInstrProfile > 0) {
      s.InstrProfileTable = static_cast<InstrProfile*>(std::calloc(s.numInstrProfile, sizeof(InstrProfile)));
      if (s.InstrProfileTable)
        s.instrProfTableCapacity = s.numInstrProfile;
      else
        QX_LOG("CONTROL_THREAD", "Error", "Out of memory for %d instrumentation profiles", s.numInstrProfile);
    }
    s.InstrProfIdx = 0;
    *flag = 0;
  } else if (s.InstrProfileTable && s.InstrProfIdx == s.numInstrProfile &&
             s.instrProfTableCapacity == s.numInstrProfile) {
    // One more profile than announced: the table doubles, once per command.
    const int grown = 2 * s.numInstrProfile;
    auto* table = static_cast<InstrProfile*>(std::realloc(s.InstrProfileTable, grown * sizeof(InstrProfile)));
    if (!table) {
      QX_LOG("CONTROL_THREAD", "Error", "Out of memory for %d instrumentation profiles", grown);
      return 0;
    }
    std::memset(table + s.instrProfTableCapacity, 0, (grown - s.instrProfTableCapacity) * sizeof(InstrProfile));
    s.InstrProfileTable = table;
    s.instrProfTableCapacity = grown;
  }
  return 0;
}

void makeInstrProfTableFree() {
  QXProxyInstance_t* a = app();
  if (!a) return;
  Server_t& s = a->server;
  std::free(s.InstrProfileTable);
  s.InstrProfileTable = nullptr;
  s.instrProfTableCapacity = 0;
  std::free(s.instrProfFileData);
  s.instrProfFileData = nullptr;
  s.numInstrProfile = 0;
  a->init_flag = 1;
  a->InstrFileData_flag = 1;
  s.InstrProfIdx = 0;
  s.instrProfBytesWritten = 0;
}

void setinstrProfile(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* a = app()) a->server.noInstrumentProfileMode = 1;
}

namespace {

// Row instrProfile before its entry is filled; false when the row ends here.
bool takeProfileName(QXProxyInstance_t* a, const char* value) {
  Server_t& s = a->server;
  if (std::strcmp(value, "-") == 0 || std::strcmp(value, "NA") == 0) {
    s.noInstrumentProfileMode = 1;
    setMethodHashMapNode(nullptr);
    return false;
  }
  s.noInstrumentProfileMode = 0;
  if (s.isRuntimeApplied == 1) {
    s.isModifiedInstrProf = 1;
    if (s.numInstrProfile == 0) s.numInstrProfile = 1;
  }
  return true;
}

// The entry being filled, or null (logged) when the announced table has no room for it.
InstrProfile* currentProfileEntry(const Server_t& s, const char* keyword) {
  if (!s.InstrProfileTable || s.InstrProfIdx < 0 || s.InstrProfIdx >= s.instrProfTableCapacity) {
    QX_LOG("CONTROL_THREAD", "Error",
           "No instrumentation profile entry for %s: entry %d, %d announced, table of %d; ignored", keyword,
           s.InstrProfIdx, s.numInstrProfile, s.instrProfTableCapacity);
    return nullptr;
  }
  return &s.InstrProfileTable[s.InstrProfIdx];
}

}  // namespace

void setInstProfile(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* a = app();
  if (!a) return;
  if (!value || !keyword) {
    QX_LOG("CONTROL_THREAD", "Error", "Keyword or its Value not found");
    return;
  }
  Server_t& s = a->server;
  if (kwIdx == QX_KW_INSTR_PROFILE) {
    if (!takeProfileName(a, value)) return;
  } else if (kwIdx == QX_KW_LMD || kwIdx == QX_KW_SIZE) {
    if (s.numInstrProfile == 0 || s.noInstrumentProfileMode) return;
  } else {
    QX_LOG("CONTROL_THREAD", "Error", "No keyword found related to instrProfile, keyword=%s, index=%d", keyword,
           kwIdx);
    return;
  }
  // The three fields of a profile come in any order: whichever comes first makes its entry.
  if (s.numInstrProfile > 0) init_instrprof_table(&a->init_flag);
  InstrProfile* entry = currentProfileEntry(s, keyword);
  if (!entry) return;
  if (kwIdx == QX_KW_INSTR_PROFILE) {
    std::snprintf(entry->filepath, sizeof entry->filepath, "%s", value);
    entry->index = QX_KW_INSTR_PROFILE;
  } else if (kwIdx == QX_KW_LMD) {
    qxKeywordNumber(keyword, value, LLONG_MIN, LLONG_MAX, &entry->lmd);
  } else {
    qxAcceptKeywordInt(keyword, value, 0, &entry->size);
  }
  // A profile is handed over once its name, time and size are all known.
  if (entry->lmd != 0 && entry->size != 0 && entry->index == QX_KW_INSTR_PROFILE) {
    handleInstrProfileKeyword(entry, keywordsMap[entry->index].name, entry->index);
    ++s.InstrProfIdx;
  }
}

// ---- Command dispatcher and handlers of the collector conversation ----

std::atomic<int> qxStopMinuteMs{60000};

namespace {

constexpr int QX_REPLY_SIZE = 1024;

bool commandBegins(const char* line, std::string_view prefix) {
  return std::strncmp(line, prefix.data(), prefix.size()) == 0;
}

// A reply formatted into the common 1,024-byte buffer. A reply that does not
// fit keeps its first bytes and still ends with its newline, so the
// collector's next line is never glued to it.
void sendControlReply(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sendControlReply(const char* format, ...) {
  char reply[QX_REPLY_SIZE];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(reply, sizeof reply, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n >= QX_REPLY_SIZE) {
    n = QX_REPLY_SIZE - 1;
    reply[n - 1] = '\n';
  }
  // Over websocket a reply is written at once, behind any queued messages.
  if (QXProxyInstance_t* a = app(); a && a->lws_active == 1)
    send_control_data_via_lws_socket(reply, n);
  else
    controlConnectionSendBuffer(reply, n);
}

// The collector's heart-beat: it carries its view of the data and auto-sensor connections.
void handleCollectorHeartBeat(char* clientMsg) {
  QXProxyInstance_t* a = app();
  char elapsed[128];
  epohConverter(my_gettimeofday() - a->totalElapsedTime, elapsed);
  QX_CTRL_LOG(1, "Info", "Heart-beat from QXC, connected since %s", elapsed);
  if (QXProxy.proxyServerFlag) qxProxyRelayCommand(a, clientMsg);
  char* fields[10] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(clientMsg, fields, ";", 10);
  if (n < 3) return;
  qxApplyCollectorConnStates(fields, n);
}

void tellHostTestStatus(int status) {
  if (qxMonitorStatusFunc notify = test_status_func) notify(status);
}

// The run-time state a start builds afresh (the BT model, the monitor models of the states, ...).
void initRunModels() {
  QXBTConfigModelInit();
  QXBackendMonitorInit();
  QXMethodMonitorInit();
  resetMonitorDataModelFromTLS();
  exceptionMapInit();
  QXExceptionMonitorInit();
  initKeywordForQXFDataTransfer();
}

void applyEpochDifference(Server_t& s) {
  if (s.changeOriginalTime) {
    s.trvEpochDiffTime -= s.diffTimeFromQXC;
    s.originalTrvEpochDiffTime = s.trvEpochDiffTime;
  } else {
    s.originalTrvEpochDiffTime -= s.diffTimeFromQXC;
  }
}

// The sender threads of a run, each only when it does not run yet.
void startRunSenders() {
  check_data_thread();
  toStopASThread = 0;
  QXAutoSensorUsingStackTraceInit();
  create_autoSensor_thread();
  check_captureAppLog_thread();
}

// The first steps of a start, under the run-data lock: the run ends and, unless the run's data thread
// still lives (it releases them when it ends), the previous run's maps go. The start is marked in
// progress, so that the data thread neither ends the run nor releases its data while the start goes on.
void beginStart(QXProxyInstance_t* a) {
  QXMutexGuard run(qxRunDataLock());
  a->server.testRunRunning = 0;
  // The run before ends here, its last records into the pool: nothing of it goes out on a connection
  // of the new run, whose ids mean something else.
  qxCloseRunRecords(a->dataPoolRun.load());
  // Every map is released under its own lock, so a data thread still ending the previous run
  // (it may go on to serve this one) does not keep that run's data alive into this one.
  free_agent_data();
  a->server.startInProgress = 1;
}

// The keywords of the line, with the files they name fetched from the collector: no lock is held, as
// the fetches wait for the collector. False when the control connection is closing.
bool applyStartLine(QXProxyInstance_t* a, char* clientMsg) {
  Server_t& s = a->server;
  makeInstrProfTableFree();
  QXHttpInit();
  qxlb_init_all_keywords();
  initRunModels();
  transfer_data_callback("AgentTraceLevel", a->QXSys.agentTraceLevel, nullptr, nullptr);
  s.changeOriginalTime = 0;
  if (std::strstr(clientMsg, "trvEpochDiff")) {
    s.trvEpochDiffTime = 0;
    s.originalTrvEpochDiffTime = kDefaultOriginalEpochDiffMs;
  }
  if (!std::strstr(clientMsg, "TimeStampDiff")) s.diffTimeFromQXC = 0;
  findStatusFromClientMsg(clientMsg);
  createVectorPrefix(&a->QXBTMonitor);
  createVectorPrefixBackend(&a->QXBackendMonitor);
  createVectorPrefixMethod(&a->QXMethodMonitor);
  createVectorPrefixException(&a->qxExceptionMonitor);
  if (a->QXSys.closeCtrlConFlag == 1) {
    QX_LOG("CONTROL_THREAD", "Error", "Control connection is closing: the start is not answered");
    return false;
  }
  applyEpochDifference(s);
  s.numberOfTestRunsTillNow++;
  s.retryForDataConn = 1;
  s.retryForAutoSensorConn = 1;
  setAllFlagAndCountVars();
  s.InstrumentationBusy = 1;
  tellHostTestStatus(1);
  s.isRuntimeApplied = 0;
  if (s.noInstrumentProfileMode) QX_LOG("CONTROL_THREAD", "Warning", "No Instrumentation profiles selected for current test.");
  return true;
}

// The run begins, under the run-data lock: a data thread that ended meanwhile is started anew.
void finishStart(QXProxyInstance_t* a, bool applied) {
  QXMutexGuard run(qxRunDataLock());
  a->server.startInProgress = 0;
  if (applied && (QXProxy.proxyServerFlag || (a->QXSys.closeCtrlConFlag != 1 && !closeCtrlThread.load()))) {
    a->server.testRunRunning = 1;
    a->runRecordsOpen = 1;
    startRunSenders();
  }
}

void handleStartCommand(char* clientMsg) {
  QXProxyInstance_t* a = app();
  QX_CTRL_LOG(0, "Info", "Start instrumentation command received '%s', registered processes = 0", clientMsg);
  std::free(a->startInstMsg);
  a->startInstMsg = strdup(clientMsg);
  beginStart(a);
  const bool applied = applyStartLine(a, clientMsg);
  finishStart(a, applied);
  if (applied) sendResponseToQXC();
  if (QXProxy.proxyServerFlag && a->startInstMsg) qxProxyRelayStart(a, a->startInstMsg);
}

// The stop waits its minutes on the control thread; only shutdown cuts the wait short.
void waitBeforeStop(int minutes) {
  if (minutes <= 0) return;
  apr_time_t deadline = apr_time_now() + apr_time_from_msec(static_cast<long long>(minutes) * qxStopMinuteMs.load());
  while (!closeCtrlThread.load()) {
    apr_time_t left = deadline - apr_time_now();
    if (left <= 0) return;
    apr_sleep(std::min<apr_time_t>(left, apr_time_from_msec(20)));
  }
}

void handleStopCommand(char* clientMsg) {
  QXProxyInstance_t* a = app();
  Server_t& s = a->server;
  QX_CTRL_LOG(0, "Info", "Stop instrumentation command received '%s'", clientMsg);
  if (QXProxy.proxyServerFlag) qxProxyRelayStop(a, clientMsg);
  FREE_STATIC_DATA();
  s.gettingstopInstrumenatation = 1;
  waitBeforeStop(s.dumpremainingtstime);
  s.gettingstopInstrumenatation = 0;
  findStatusFromClientMsg(clientMsg);
  s.numberOfTestRunsTillNow--;
  handleStopInstrumentationCase(clientMsg);
  sendResponseOfStopInstrumentation();
  qxTellSessionStopped();
}

void handleModifyCommand(char* clientMsg) {
  QXProxyInstance_t* a = app();
  a->server.isModifiedInstrProf = 0;
  if (QXProxy.proxyServerFlag) qxProxyRelayCommand(a, clientMsg);
  makeInstrProfTableFree();
  if (!a->server.InstrumentationBusy.load()) {
    sendControlReply("%s",
                     "qx_control_rep:result=Error:<Unable to process modify message because of stop instrument "
                     "recieved or startInstrument not recieved.\n");
    return;
  }
  a->isRunTime = 1;
  handleRunTimeChangeCase(clientMsg);
  a->isRunTime = 0;
}

void handleMetaDataRequest(char* clientMsg) {
  if (!app()->server.testRunRunning.load()) {
    sendControlReply("%s", "qx_meta_data_rep:action=send_meta_data;result=Error :<No test running.>\n");
    return;
  }
  processClientMessage(clientMsg);
  sendControlReply("%s", "qx_meta_data_rep:status=complete;\n");
}

// In the proxy the first agent process of the instance runs the discovery.
void handleDiscoveryRequest(char* clientMsg) {
  if (QXProxy.proxyServerFlag) {
    qxProxyRelayToFirstProcess(app(), clientMsg);
    return;
  }
  startLoadedClassDiscovery(clientMsg);
}

void handleAutoInstrStatus(char* clientMsg) { parseAutoInstrClientMsgAndSendResp(clientMsg); }
void handleDynamicDiagnosticsStatus(char* clientMsg) { parseDDClientMsgAndSendResp(clientMsg); }

using CommandHandler = void (*)(char* clientMsg);

struct QXCommand {
  std::string_view prefix;
  CommandHandler handler;
};

// First match wins, in this order.
const QXCommand kCommands[] = {
    {"qx_control_req:action=start_instrumentation", handleStartCommand},
    {"qx_control_req:action=reconnect;", handleCollectorHeartBeat},
    {"qx_meta_data_req:action=send_meta_data;", handleMetaDataRequest},
    {"qxc_req:action=discover_loaded_classes", handleDiscoveryRequest},
    {"qx_control_req:action=stop_instrumentation", handleStopCommand},
    {"qx_control_req:action=modify", handleModifyCommand},
    {"qx_control_req:action=reroute_ctrl_con", handleReRouteCommand},
    {"download_file_req", handleUploadDownload},
    {"upload_file_req", handleUploadDownload},
    {"qx_meta_data_req:action=auto_instr_status;", handleAutoInstrStatus},
    {"Dynamic_Diagnostics_req:action=ai_status;", handleDynamicDiagnosticsStatus},
    {"qx_meta_data_req:action=get_thread_dump;", handleThreadDump},
    {"QexalonMessage 2.0;", HandleQexalonMessage},
};

}  // namespace

void handleReceivedClientMessageFromQXCollector(char* clientMsg) {
  QXProxyInstance_t* a = app();
  if (!a || !clientMsg) return;
  // Any line at all is a sign of life.
  a->heartbeat_count = 0;
  a->server.lastHeartBeatRcvTime = my_gettimeofday();
  for (const QXCommand& c : kCommands)
    if (commandBegins(clientMsg, c.prefix)) {
      c.handler(clientMsg);
      return;
    }
}

void qxSendControlText(const char* text) {
  if (text) sendControlReply("%s", text);
}

void controlConnectionSendBuffer(const char* buffer, int len) {
  QXProxyInstance_t* a = app();
  if (!a || !buffer || len <= 0) return;
  if (a->lws_active == 1) {
    lws_control_connection_add_to_buffer(buffer, len);
    return;
  }
  char error_buf[1024] = "";
  qxSendOnControlSocket(a, buffer, len, error_buf, sizeof error_buf);
}

void qxSendControlBytes(const char* data, size_t len) {
  QXProxyInstance_t* a = app();
  if (!a || !data) return;
  if (a->lws_active != 1) {
    char error_buf[1024] = "";
    if (len > 0)
      qxSendOnControlSocket(a, data, static_cast<int>(std::min<size_t>(len, INT_MAX)), error_buf, sizeof error_buf);
    return;
  }
  // A websocket message holds at most one staging buffer: longer texts go in pieces, in order.
  while (len > 0) {
    const size_t piece = std::min<size_t>(len, QX_LWS_PAYLOAD_SIZE);
    if (send_control_data_via_lws_socket(data, static_cast<int>(piece)) != 0) return;
    data += piece;
    len -= piece;
  }
}

void sendResponseToQXC() {
  QXProxyInstance_t* a = app();
  const Server_t& s = a->server;
  const char* action = "qx_control_rep:action=start_instrumentation";
  if (s.startInstrRespBuffer[0])
    sendControlReply("%s;status=starting;result=Ok;\n%s\n", action, s.startInstrRespBuffer);
  else
    sendControlReply("%s;status=starting;result=Ok;\n", action);
  QX_CTRL_LOG(0, "Info", "Start instrumentation reply sent to QXC %s", a->control.dstIp);
}

void sendResponseOfStopInstrumentation() {
  sendControlReply("%s;status=stopping;result=Ok;\n", "qx_control_rep:action=stop_instrumentation");
}

void sendResponseRunTimeChange() {
  sendControlReply("%s", "qx_control_rep:action=modify;result=Ok;\n");
  QX_CTRL_LOG(0, "Info", "Modify reply sent to QXC %s", app()->control.dstIp);
}

void handleRunTimeChangeCase(char* clientMsg) {
  QXProxyInstance_t* a = app();
  a->server.isRuntimeApplied = 1;
  a->isModifiedHashmap = 0;
  findStatusFromClientMsg(clientMsg);
  // A changed method table needs no rebuild for this agent: the change is only acknowledged.
  a->isModifiedHashmap = 0;
  sendResponseRunTimeChange();
}

void epohConverter(long long elapsedTimeinsec, char* buff) {
  long long sec = elapsedTimeinsec / 1000;
  std::snprintf(buff, 128, "Hour:%lld Min:%lld sec:%lld", sec / 3600, sec / 60 % 60, sec % 60);
}

void handleStopInstrumentationCase(char* clientMsg) {
  const char* status = app()->server.statusValue;
  if (strncasecmp(status, "running", 7) == 0 || strncasecmp(status, "stopping", 8) == 0)
    handleStoppingCaseAtStopInstrumentCase();
  else
    QX_CTRL_LOG(0, "Info", "Stop with status '%s': the run goes on", status);
}

void handleStoppingCaseAtStopInstrumentCase() {
  QXProxyInstance_t* a = app();
  Server_t& s = a->server;
  s.stopDumpingStackTrace = 1;
  toStopASThread = 1;
  tellHostTestStatus(0);
  s.testRunRunning = 0;
  // The host's records stop here; the transactions still open and record 10 go in behind them, the
  // last records of the run, and the pool's next records belong to the next run.
  qxCloseRunRecords(a->dataPoolRun.load());
  // With no data thread to end the run, its drop count is told now.
  if (!a->QXBCISetting.data_thread_running.load()) qxLogRunDrops();
  s.retryForDataConn = 0;
  s.retryForAutoSensorConn = 0;
  s.controlCommunicationBusyFlag = 0;
  s.InstrumentationBusy = 0;
}

void closeCurrentControlConnection() {
  QXProxyInstance_t* a = app();
  if (!a) return;
  Server_t& s = a->server;
  s.controlCommunicationBusyFlag = 0;
  s.InstrumentationBusy = 0;
  s.preControlConnBusyFlag = 0;
  a->QXSys.closeCtrlConFlag = 1;
}

namespace {

// One field of an accepted SaaS reply, recognised by the word it begins with (any case).
struct SaasField {
  const char* word;
  void (*apply)(QXProxyInstance_t* app, const char* value);
};

qxc_servers_t* primaryEntry(QXProxyInstance_t* app) {
  return app->qxc_server_arr && app->server_arr_size > 0 ? &app->qxc_server_arr[0] : nullptr;
}

const SaasField kSaasFields[] = {
    {"host",
     [](QXProxyInstance_t* app, const char* value) {
       app->QXBCISetting.num_qxc_config++;
       setQXCHost(value);
       if (qxc_servers_t* e = primaryEntry(app)) {
         set_qxc_server_host(*e, app->QXBCISetting.qxcHost);
         e->saasServer = 0;
       }
     }},
    {"port",
     [](QXProxyInstance_t* app, const char* value) {
       setQXCPort(std::atoi(value));
       if (qxc_servers_t* e = primaryEntry(app)) e->qxc_port = static_cast<uint32_t>(app->QXBCISetting.qxcPort);
     }},
    {QX_SAAS_TOKEN_KEY.data(), [](QXProxyInstance_t*, const char* value) { setAuthtoken(value); }},
    {"protoVer", [](QXProxyInstance_t*, const char* value) { setProtoVer(value); }},
};

void applySaasField(QXProxyInstance_t* app, char* field) {
  for (const SaasField& f : kSaasFields) {
    if (!qxFieldNamesKey(field, f.word)) continue;
    if (const char* value = search_keyword(field, f.word)) f.apply(app, value);
    return;
  }
}

}  // namespace

int parseSAASClientMsg(char* buf) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buf || !buf[0]) {
    QX_CTRL_LOG(0, "Error", " Invalid argument passed ");
    return 1;
  }
  constexpr int kMaxFields = 1024;
  auto fields = std::make_unique<char*[]>(kMaxFields);
  int n = qxlb_get_tokens_with_multi_delimiter(buf, fields.get(), ";", kMaxFields);
  if (n < 1) {
    QX_CTRL_LOG(0, "Error", "Error is tokenising client message, num_token = %d", n);
    return 1;
  }
  for (int i = 0; i < n; ++i) applySaasField(app, fields[i]);
  if (const char* host = app->QXBCISetting.qxcHost) {
    std::snprintf(app->control.dstIp, sizeof app->control.dstIp, "%s", host);
    app->control.dstPort = app->QXBCISetting.qxcPort;
  }
  return 0;
}
