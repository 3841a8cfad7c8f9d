// Dynamic-diagnostics settings of an instance: the enableDDAI keyword, the
// settings file the collector delivers, and the accessors of the language agent.
#pragma once

#include <atomic>

// Host threads read the switch, the level and the window while the control
// thread changes them: those are atomic. The texts are replaced on the
// control thread only (the old copy retired, never freed under a reader).
struct QXDynamicSettings_t {
  char ddRetainChanges;
  int ddCompletionMode;
  int ddApplyMode;
  int ddOptionForQXC;
  int ddSaveFileOption;
  char* btname;
  std::atomic<int> enableDDAI;
  int ddDumpdataMode;
  int ddInstrsampleThreshold;
  float ddInstrPct;
  float ddRemoveInstrPct;
  int sessionID;
  int ddMinAvgResponseTime;
  std::atomic<int> ddTraceLevel;
  int ddMaxmethods;
  int ddSampleInterval;
  int ddConcurrentThresholdForAI;
  int exceptionWeight;
  int exitPointWeight;
  int ddStackDepthFilter;
  char isWhiteListEnabled;
  char* ddAISessionName;
  std::atomic<long long> ddAIInterval;  // session length in milliseconds (per BT in a sequential session)
  long long ddStartAITime;
  long long ddEndAITime;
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
