#include "Server.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "QXASSettings.h"
#include "QXAutoInstrumentation.h"
#include "QXAutoSensorUsingStackTrace.h"
#include "QXChunkPool.h"
#include "QXBCISettings.h"
#include "QXDataDispatcher.h"
#include "QXDigest.h"
#include "QXEnableResourceUrl.h"
#include "QXExceptionCaptureSettings.h"
#include "QXFileBasedKeywords.h"
#include "QXInstrumentationFiles.h"
#include "QXLogDispatcher.h"
#include "QXSQLProcessor.h"
#include "QXSys.h"
#include "backend/QXBackendMonitor.h"
#include "bt/QXBTMonitor.h"
#include "dynamicDiagnostic/QXDynamicSettings.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "http/QXHttpCapture.h"
#include "http/QXHttpReqRespCaptureSettings.h"
#include "mm/QXMethodMonitor.h"
#include "QXInstance.h"
#include "qx_sdk.h"
#include "qx_span.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "proxyServer/QXProxyRelay.h"
#include "QXCServerConfig.h"
#include "QXExceptionMonitor.h"
#include "bt/QXBTManager.h"

namespace {

constexpr const char kDefaultFpgVersion[] = "1.0";
constexpr char kDefaultVectorSeparator = '>';
constexpr int kLoggedValueMax = QX_KEYWORD_LOGGED_VALUE_MAX;
// Working buffer of the parsers that split a value.
constexpr size_t kValueBufferSize = 1024;
// Longest correlation header name with its "=", and its terminator.
constexpr size_t kCorrelationHeaderSize = 256;

QXProxyInstance_t* app() { return qxCurrentInstance(); }

}  // namespace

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

// ---- Looking up a keyword ----

int NameToIndex(const char* keyword) {
  if (!keyword) return -1;
  for (int i = 0; i < QX_NUM_KEYWORDS; ++i)
    if (std::strcmp(keywordsMap[i].name, keyword) == 0) return i;
  return -1;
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
  s.originalTrvEpochDiffTime = QX_DEFAULT_ORIGINAL_EPOCH_DIFF_MS;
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

// ---- End of a run's records and of a connection ----

void closeCurrentControlConnection() {
  QXProxyInstance_t* a = app();
  if (!a) return;
  Server_t& s = a->server;
  s.controlCommunicationBusyFlag = 0;
  s.InstrumentationBusy = 0;
  s.preControlConnBusyFlag = 0;
  a->QXSys.closeCtrlConFlag = 1;
}
