// Run-time state of the collector conversation, and the collector keyword
// table with the setters of start-up and configuration.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int QX_STATUS_VALUE_SIZE = 64;
constexpr int QX_FPG_VID_SIZE = 10;
constexpr int QX_CONN_DESTINATION_SIZE = 1024;
constexpr int QX_START_INSTR_RESP_SIZE = 1024;
constexpr int QX_INSTR_PROFILE_PATH_SIZE = 2048;
constexpr int QX_MAX_CRITICAL_FILES = 10;
// Most instrumentation profiles one command may announce.
constexpr int QX_MAX_INSTR_PROFILES = 1024;

// One instrumentation profile announced by the collector.
struct InstrProfile {
  char filepath[QX_INSTR_PROFILE_PATH_SIZE];
  int index;  // keyword row that filled it
  int size;
  long long lmd;
};

struct Server_t {
  std::atomic<int> TestRunIDValue;
  int numberOfTestRunsTillNow;
  std::atomic<long long> lastHeartBeatRcvTime;
  std::atomic<long long> trvEpochDiffTime;  // epoch base of record time stamps, ms; a start command moves it under running threads
  std::atomic<int> testRunRunning;
  std::atomic<int> gettingstopInstrumenatation;
  int isClusterMode;
  int requestType;
  std::atomic<long long> lastConnectionTime;  // set by the control thread when a connection counts as made
  long long connDuration;
  char connDestination[QX_CONN_DESTINATION_SIZE];

  char isRuntimeApplied;
  char changeOriginalTime;
  std::atomic<char> controlCommunicationBusyFlag;
  std::atomic<char> InstrumentationBusy;
  std::atomic<char> stopDumpingStackTrace;
  char sameFlag;
  char noInstrumentProfileMode;
  std::atomic<char> doNotDumpMetaData;
  char isModifiedInstrProf;
  char setInstrumentTraceLevel;
  char statusValue[QX_STATUS_VALUE_SIZE];
  char fpgVID[QX_FPG_VID_SIZE];
  char* instrProfFileData;
  char* criticalFileList[QX_MAX_CRITICAL_FILES];
  int numcriticalFile;
  int countforcurIP;
  int NumberOfInstrumentFilesTOAsk;
  int numInstrProfile;
  int InstrProfIdx;
  int instrProfBytesWritten;
  long long diffTimeFromQXC;
  long long originalTrvEpochDiffTime;
  InstrProfile* InstrProfileTable;
  int instrProfTableCapacity;  // entries allocated in InstrProfileTable
  int dumpremainingtstime;     // minutes a stop waits
  char startInstrRespBuffer[QX_START_INSTR_RESP_SIZE];
  int startInstrRespBufferCnt;
  std::atomic<int> isTenRecordDump;
  int sameTestRunning;

  // ---- Run state of the collector conversation ----
  std::atomic<char> retryForDataConn;        // the data thread keeps (re)connecting
  std::atomic<char> retryForAutoSensorConn;  // the same for the auto-sensor connection
  // A start is applying its keywords (and fetching their files) outside the run-data lock: the data
  // thread goes on and keeps the run's data.
  std::atomic<char> startInProgress;
  std::atomic<char> startAppLogCon;          // cleared when the log server changes: the log thread ends
  char preControlConnBusyFlag;               // cleared when the control connection is closed
};

void initKeywordQXCStaticScaling();

// ---- Collector keyword table ----

constexpr int QX_NUM_KEYWORDS = 136;
constexpr int QX_KEYWORD_NAME_SIZE = 32;
// Room for a keyword name taken from a command field (longer names are cut).
constexpr size_t QX_KEYWORD_BUFFER_SIZE = 1024;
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
// Copies the name before the first "=" of `field` into `keyword` (cut to
// keywordSize - 1) and returns the text after it; null (keyword untouched)
// when there is no "=" or an argument is null.
const char* split_key_value(const char* field, char* keyword, size_t keywordSize = QX_KEYWORD_BUFFER_SIZE);
// Applies one command line; the line is cut in place at ";".
void findStatusFromClientMsg(char* clientMsg);
void qxlb_init_all_keywords();
void setAllFlagAndCountVars();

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

void parseBtError(const char* content);
int init_instrprof_table(int* flag);
void makeInstrProfTableFree();

// ---- Keyword value readers shared by the keyword parsers ----

// A decimal number read the way atoll reads it (leading blanks, a sign,
// digits to the first other character; no digits give 0; saturates).
long long qxKeywordLong(const char* value);
// The same, held within the range of an int.
int qxKeywordInt(const char* value);
// The checked reader every numeric keyword goes through: the value read as
// qxKeywordLong reads it, accepted when it neither overflows nor leaves
// [minimum, maximum]. A refused value logs "Previous value will be used" and
// leaves *out untouched. True when accepted.
bool qxKeywordNumber(const char* keyword, const char* value, long long minimum, long long maximum, long long* out);
// The same for a floating-point value (strtod; text that is not a number
// reads 0); infinities and NaN are refused.
bool qxKeywordDouble(const char* keyword, const char* value, double minimum, double maximum, double* out);
// Stores the value's number in *target when it lies in [minimum, maximum];
// otherwise logs the refusal and keeps the previous value. True when stored.
bool qxAcceptKeywordInt(const char* keyword, const char* value, int minimum, int* target);
bool qxAcceptKeywordInt(const char* keyword, const char* value, int minimum, int maximum, int* target);
// Copies a keyword value into a working buffer for splitting; a value that
// does not fit is refused with a log line (false).
bool qxCopyKeywordValue(const char* keyword, const char* value, char* buf, size_t size);
// The trace line of a refused keyword value: the previous value stays.
void qxRefuseKeywordValue(const char* keyword, const char* value, const char* reason);

// ---- Command dispatcher and handlers of the collector conversation ----

// One line from the collector (without its newline, NUL-terminated and
// writable): the command it begins with runs to its end on the control thread.
void handleReceivedClientMessageFromQXCollector(char* clientMsg);
// Marks the run as no longer served and asks the control thread to close the connection.
void closeCurrentControlConnection();
// Applies an accepted SaaS reply: 0 applied, 1 absent, empty or without a field.
int parseSAASClientMsg(char* buf);

// Writes `len` bytes on the current instance's control connection.
void controlConnectionSendBuffer(const char* buffer, int len);
// Sends one reply line on the current instance's control connection (cut at 1,023 bytes, the newline kept).
void qxSendControlText(const char* text);
// Writes `len` bytes on the current instance's control connection now, uncut (over websocket
// in pieces of one staging buffer each).
void qxSendControlBytes(const char* data, size_t len);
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
