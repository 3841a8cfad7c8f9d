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
};

void initKeywordQXCStaticScaling();
