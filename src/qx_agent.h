// Agent start-up and shutdown.
#pragma once

#include <atomic>

#include "QXInstance.h"
#include "qxcore.h"

void agent_init(const char* pool, int connect_qxc, const char* process_name, const char* agentType,
                const char* agentVersion);
// The current instance at its defaults (qxInstanceDefaults), with its exception id maps and monitor.
void initializeQXApplicationGlobal();
void QXTraceInit(const char* process_name, const char* pool_name_local);
void qx_check_log_file();
int get_Previous_Date();

