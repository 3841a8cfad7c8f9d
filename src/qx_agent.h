// Agent start-up and shutdown.
#pragma once

#include <atomic>

#include "QXInstance.h"
#include "qxcore.h"

void agent_init(const char* pool, int connect_qxc, const char* process_name, const char* agentType,
                const char* agentVersion);
void initializeQXApplicationGlobal();
void QXTraceInit(const char* process_name, const char* pool_name_local);
void qx_check_log_file();
int get_Previous_Date();

// Test seam: the length of one shutdown wait step (1,000 ms for hosts).
extern std::atomic<int> qxShutdownStepMs;

