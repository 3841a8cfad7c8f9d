// Dynamic-diagnostics settings of an instance.
#pragma once

struct QXDynamicSettings_t {
  int enableDDAI;
  char* sessionName;
  int ddTraceLevel;
};

void initQXDynamicSettings();
