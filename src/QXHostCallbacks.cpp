#include "QXHostCallbacks.h"

#include "qx_api_log.h"
#include "qxlb_mt_log.h"

std::atomic<qxMonitorStatusFunc> GC_status_func{nullptr};
std::atomic<qxMonitorStatusFunc> Goroutine_status_func{nullptr};
std::atomic<qxMonitorStatusFunc> test_status_func{nullptr};
std::atomic<callback_func> agent_callback_func{nullptr};
std::atomic<thread_dump_func> thread_dump_callback_func{nullptr};
std::atomic<mtx_lock_func> mtx_lock_callback_func{nullptr};
std::atomic<heap_dump_func> heap_dump_callback_func{nullptr};

void transfer_data_callback(const char* keywordName, int keywordValue, const char* keywordValueString,
                            const char* fileData) {
  QX_LOG("CONTROL_THREAD", "Info", "Method Called with values keywordName = %s, keywordValue = %d",
         keywordName ? keywordName : "(null)", keywordValue);
  callback_function_sdk(keywordName, keywordValue, keywordValueString, fileData, nullptr, nullptr);
}

extern "C" QX_EXPORT int callback_function_sdk(const char* keywordName, long long keywordValue,
                                               const char* keywordValueString, const char* fileData, void* unused1,
                                               void* unused2) {
  QX_SDK_LOG(QX_SDK_DEBUG, "Method Called with values keywordName = %s, keywordValue = %lld, fileData = [%.300s]",
             keywordName ? keywordName : "(null)", keywordValue, fileData ? fileData : "(null)");
  if (callback_func callback = agent_callback_func.load(std::memory_order_acquire))
    callback(keywordName, keywordValue, keywordValueString, fileData, "", "");
  QX_SDK_LOG(QX_SDK_DEBUG, "Method exit");
  return 0;
}
