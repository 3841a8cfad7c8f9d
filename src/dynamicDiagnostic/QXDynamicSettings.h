// Dynamic-diagnostics settings of an instance: the enableDDAI keyword, the
// settings file the collector delivers, and the accessors of the language agent.
#pragma once

#include <atomic>

// Host threads read the numbers (the BT registry, the exported accessors)
// while the control thread changes them: they are atomic. The BT name is a
// published copy, since the host may set it; the other texts are replaced on
// the control thread only (the old copy retired, never freed under a reader).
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
  char* ddAISessionName;
  std::atomic<long long> ddAIInterval;  // session length in milliseconds (per BT in a sequential session)
  std::atomic<long long> ddStartAITime;
  std::atomic<long long> ddEndAITime;
  char* blackListThreadCollectionForAI;
  char* blackListBTCollectionForAI;
  char* whiteListThreadCollectionForAI;
  char* whiteListBTCollectionForAI;
  long long ddSwitchedOnAt;  // ms since the epoch when enableDDAI last switched the session on
};

void initQXDynamicSettings();
// Keyword enableDDAI: "flag%20sessionName".
void setEnableDDKeywd(const char* value, const char* keyword, int kwIdx);
// Applies one delivered settings file (NUL-terminated text).
void parseDynamicSettingsFile(const char* buffer);
