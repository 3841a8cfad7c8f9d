// Run-time state of the collector conversation, and the collector keyword
// table with the setters of start-up and configuration.
#pragma once

#include <atomic>
#include <cstdint>

struct Server_t {
  std::atomic<int> TestRunIDValue;
  int numberOfTestRunsTillNow;
  std::atomic<long long> lastHeartBeatRcvTime;
  long long trvEpochDiffTime;  // epoch base of record time stamps, ms
  std::atomic<int> testRunRunning;
  std::atomic<int> gettingstopInstrumenatation;
  int isClusterMode;
  int requestType;
  long long lastConnectionTime;
  long long connDuration;
  char connDestination[256];

  // ---- Run state of the collector conversation ----
  std::atomic<char> retryForDataConn;        // the data thread keeps (re)connecting
  std::atomic<char> retryForAutoSensorConn;  // the same for the auto-sensor connection
};

void initKeywordQXCStaticScaling();

// ---- Command dispatcher and handlers of the collector conversation ----

// One line from the collector (without its newline, NUL-terminated and
// writable): the command it begins with runs to its end on the control thread.
void handleReceivedClientMessageFromQXCollector(char* clientMsg);
// Marks the run as no longer served and asks the control thread to close the connection.
void closeCurrentControlConnection();
// Applies an accepted SaaS reply: 0 applied, 1 absent, empty or without a field.
int parseSAASClientMsg(char* buf);
