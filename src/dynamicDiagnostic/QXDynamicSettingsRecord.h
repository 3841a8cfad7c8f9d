// Dynamic-diagnostics settings of an instance, as the instance record holds them.
#pragma once

#include <atomic>

// Host threads read the numbers (the BT registry, the exported accessors)
// while the control thread changes them, and the data thread puts the
// defaults back at the end of a test while the control thread answers status
// requests: every member is atomic. The texts are published copies: a
// replaced copy is retired, never freed under a reader.
struct QXDynamicSettings_t {
  std::atomic<char> ddRetainChanges;
  std::atomic<int> ddCompletionMode;
  std::atomic<int> ddApplyMode;
  std::atomic<int> ddOptionForQXC;
  std::atomic<int> ddSaveFileOption;
  std::atomic<char*> btname;
  std::atomic<int> enableDDAI;
  std::atomic<int> ddDumpdataMode;
  std::atomic<int> ddInstrsampleThreshold;
  std::atomic<float> ddInstrPct;
  std::atomic<float> ddRemoveInstrPct;
  std::atomic<int> sessionID;
  std::atomic<int> ddMinAvgResponseTime;
  std::atomic<int> ddTraceLevel;
  std::atomic<int> ddMaxmethods;
  std::atomic<int> ddSampleInterval;
  std::atomic<int> ddConcurrentThresholdForAI;
  std::atomic<int> exceptionWeight;
  std::atomic<int> exitPointWeight;
  std::atomic<int> ddStackDepthFilter;
  std::atomic<char> isWhiteListEnabled;
  std::atomic<char*> ddAISessionName;
  std::atomic<long long> ddAIInterval;  // session length in milliseconds (per BT in a sequential session)
  std::atomic<long long> ddStartAITime;
  std::atomic<long long> ddEndAITime;
  std::atomic<char*> blackListThreadCollectionForAI;
  std::atomic<char*> blackListBTCollectionForAI;
  std::atomic<char*> whiteListThreadCollectionForAI;
  std::atomic<char*> whiteListBTCollectionForAI;
  std::atomic<long long> ddSwitchedOnAt;  // ms since the epoch when enableDDAI last switched the session on
};
