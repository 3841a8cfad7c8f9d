// The host's callbacks as the host registered them through the API: the agent
// layers call the host through these, and the API only stores into them.
#pragma once

#include <atomic>

#include "qxcore.h"

// Monitor status callbacks of the host (null until registered), told the new switch value.
using qxMonitorStatusFunc = void (*)(int);
extern std::atomic<qxMonitorStatusFunc> GC_status_func;
extern std::atomic<qxMonitorStatusFunc> Goroutine_status_func;
// Test-status callback of the host (null until registered): 1 when a run starts, 0 when it stops.
extern std::atomic<qxMonitorStatusFunc> test_status_func;
// The host's other callbacks (null until registered).
extern std::atomic<callback_func> agent_callback_func;
extern std::atomic<thread_dump_func> thread_dump_callback_func;
extern std::atomic<mtx_lock_func> mtx_lock_callback_func;
extern std::atomic<heap_dump_func> heap_dump_callback_func;

// Hands a keyword value to the host's agent callback (callback_function_sdk).
void transfer_data_callback(const char* keywordName, int keywordValue, const char* keywordValueString,
                            const char* fileData);
