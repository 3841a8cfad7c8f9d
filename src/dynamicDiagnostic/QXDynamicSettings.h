// Dynamic-diagnostics settings of an instance.
#pragma once

struct QXDynamicSettings_t {
  int enableDDAI;
  char* sessionName;
  int ddTraceLevel;
  long long ddAIInterval;  // length of the auto-instrumentation window
};

void initQXDynamicSettings();
