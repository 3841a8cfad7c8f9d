// Dynamic-diagnostics settings of an instance.
#pragma once

#include <atomic>

// Host threads read the switch, the level and the window while the control
// thread resets them at every start: those are atomic, the session name is
// replaced (the old copy retired), never freed under a reader.
struct QXDynamicSettings_t {
  std::atomic<int> enableDDAI;
  char* sessionName;
  std::atomic<int> ddTraceLevel;
  std::atomic<long long> ddAIInterval;  // length of the auto-instrumentation window
};

void initQXDynamicSettings();
// Keyword enableDDAI: "flag%20sessionName".
void setEnableDDKeywd(const char* value, const char* keyword, int kwIdx);
