// Dynamic-diagnostics settings of an instance: the enableDDAI keyword, the
// settings file the collector delivers, and the accessors of the language agent.
#pragma once

#include <atomic>

#include "dynamicDiagnostic/QXDynamicSettingsRecord.h"

void initQXDynamicSettings();
// Keyword enableDDAI: "flag%20sessionName".
void setEnableDDKeywd(const char* value, const char* keyword, int kwIdx);
// Applies one delivered settings file (NUL-terminated text).
void parseDynamicSettingsFile(const char* buffer);
