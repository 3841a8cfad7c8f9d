// Agent-side settings for working with a local proxy server.
#pragma once

#include "QXAgentSettingRecord.h"

void QXAgentSettingInit();
