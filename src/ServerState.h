// Run-time state of an instance's conversation with the collector, as the instance record holds
// it, and what the layers below the control channel add to it while a command is applied.
#pragma once

#include <atomic>
#include <cstdint>

struct QXProxyInstance_t;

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

// Appends a text to the start reply's error texts for the collector, capped at their buffer.
void qxAppendStartReplyError(QXProxyInstance_t* app, const char* format, ...) __attribute__((format(printf, 2, 3)));
