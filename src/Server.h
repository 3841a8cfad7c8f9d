// Run-time state of the collector conversation, the collector keyword table
// with the setters of start-up and configuration (Server.cpp), and the
// dispatcher of the collector's commands with their handlers
// (ServerCommands.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QXControlSend.h"
#include "QXKeywordValues.h"
#include "ServerState.h"

// Per-test epoch base: 2014-01-01 00:00:00 UTC in ms.
constexpr long long QX_DEFAULT_ORIGINAL_EPOCH_DIFF_MS = 1388534400000LL;

void initKeywordQXCStaticScaling();

// ---- Collector keyword table ----

constexpr int QX_NUM_KEYWORDS = 136;
constexpr int QX_KEYWORD_NAME_SIZE = 32;
constexpr int QX_MAX_COMMAND_FIELDS = 1024;

// Rows addressed by index elsewhere in the agent.
enum QXKeywordRow {
  QX_KW_BT_ERROR_RULES = 2,
  QX_KW_STATUS = 16,
  QX_KW_INSTR_PROFILE = 55,
  QX_KW_LMD = 56,
  QX_KW_SIZE = 57,
};

// Parser rows: the value as received (still encoded), the keyword and its row.
using qxKeywordParser = void (*)(const char* value, const char* keyword, int kwIdx);
// Member rows: the writer of the target block, and the converter into one member.
using qxKeywordSetter = void (*)(int kwIdx, const char* value);
using qxKeywordFill = void (*)(void* destination, const char* value, int length);

struct keywordsInfo {
  char name[QX_KEYWORD_NAME_SIZE];
  int offset;  // member rows: position in the block; parser rows: -1
  int length;  // member rows: width in bytes; parser rows: 0
  qxKeywordParser parser;
  qxKeywordSetter setter;
  qxKeywordFill fill_data;
  // Numeric member rows: the values the member accepts (at most what its
  // width holds); any other value is refused and the previous one kept.
  long long minimum;
  long long maximum;
  // What a member row's converter reads: a number, and whether it has a fraction.
  // Atomic members have converters of their own, so the converter alone does not tell.
  enum Number : char { NotNumeric, Whole, Real } number;
};

// True for member rows whose converter reads a number.
bool qxIsNumericRow(const keywordsInfo& row);
// True for member rows whose converter reads a number with a fraction.
bool qxIsRealRow(const keywordsInfo& row);

extern const keywordsInfo keywordsMap[QX_NUM_KEYWORDS];

int NameToIndex(const char* keyword);
void qxlb_init_all_keywords();

// Converters.
void fill_int_data(void* destination, const char* value, int length);
void fill_long_long_data(void* destination, const char* value, int length);
void fill_double_data(void* destination, const char* value, int length);
void fill_char_data(void* destination, const char* value, int length);

// Block writers: one per settings block.
void fill_server_info(int kwIdx, const char* value);
void fill_QXSys_info(int kwIdx, const char* value);
void fill_QXBCISetting_info(int kwIdx, const char* value);
void fill_QXAutoInstrumentation_info(int kwIdx, const char* value);
void fill_QXFlowpathGenerator_info(int kwIdx, const char* value);
void fill_QXInterfaceProcessor_info(int kwIdx, const char* value);
void fill_qxAppLogStruct_info(int kwIdx, const char* value);
void fill_QXDynamicSettings_info(int kwIdx, const char* value);
void fill_QXASsettings_info(int kwIdx, const char* value);
void fill_QXBTMonitor_info(int kwIdx, const char* value);
void fill_QXBackendMonitor_info(int kwIdx, const char* value);
void fill_qxAutoSensorUsingStackTrace_info(int kwIdx, const char* value);

// ---- Keyword setters of start-up and configuration ----

void checkgcmonitor(const char* value, const char* keyword, int kwIdx);
void checkgoroutinemonitor(const char* value, const char* keyword, int kwIdx);
void setpropheadcheck(const char* value, const char* keyword, int kwIdx);
void setCorrelationID(const char* value, const char* keyword, int kwIdx);
void setFileBasedKeywd(const char* value, const char* keyword, int kwIdx);
void setInstProfile(const char* value, const char* keyword, int kwIdx);
void setinstrProfile(const char* value, const char* keyword, int kwIdx);
void setkyWDir(const char* value, const char* keyword, int kwIdx);
void setTrvEpochDiff(const char* value, const char* keyword, int kwIdx);
void setqxAgentDebugLogging(const char* value, const char* keyword, int kwIdx);
void setqxFlowpathMasks(const char* value, const char* keyword, int kwIdx);
void setCurrentTR(const char* value, const char* keyword, int kwIdx);
void setASData(const char* value, const char* keyword, int kwIdx);

int init_instrprof_table(int* flag);
void makeInstrProfTableFree();

// Record 10, once per run.
void dumpQxDataOverRecord();
// Marks the run as no longer served and asks the control thread to close the connection.
void closeCurrentControlConnection();

// ---- Command dispatcher and handlers of the collector conversation (ServerCommands.cpp) ----

// Applies one command line; the line is cut in place at ";".
void findStatusFromClientMsg(char* clientMsg);
// The counts and flags a start resets.
void setAllFlagAndCountVars();

// One line from the collector (without its newline, NUL-terminated and
// writable): the command it begins with runs to its end on the control thread.
void handleReceivedClientMessageFromQXCollector(char* clientMsg);
// Applies an accepted SaaS reply: 0 applied, 1 absent, empty or without a field.
int parseSAASClientMsg(char* buf);

void sendResponseToQXC();
void sendResponseOfStopInstrumentation();
void sendResponseRunTimeChange();
// Applies a modify line while instrumentation runs, and replies.
void handleRunTimeChangeCase(char* clientMsg);
// A duration in ms as "Hour:%lld Min:%lld sec:%lld" into `buff` (128 bytes).
void epohConverter(long long elapsedTimeinsec, char* buff);
// Ends the run when the status taken from the stop line is "running" or "stopping".
void handleStopInstrumentationCase(char* clientMsg);
void handleStoppingCaseAtStopInstrumentCase();

// Test seam: the length of one minute of the stop wait (60,000 ms for hosts).
extern std::atomic<int> qxStopMinuteMs;
