// Exception capture settings of an instance.
#pragma once

#include <atomic>
#include <string_view>

#include "qxcore.h"

// Names one filter-list value may add.
constexpr int QX_MAX_EXCEPTION_FILTERS_PER_VALUE = 1024;

// The exception filter list in force: published whole, never changed after.
struct QXExceptionFilterList {
  int count;
  char** names;  // count heap copies
};

// Numbers are written by the control thread and read by application threads and the host
// without a lock: every access goes through std::atomic_ref.
struct QXException_t {
  int exceptionCaptureMode;
  int stackTraceCaptureMode;
  int exceptionCauseCaptureMode;
  int exceptionType;
  int stackTraceMaxDepth;
  int exceptionCaptureTraceLevel;
  char enableLogger;
  char enableTrycatch;
  std::atomic<QXExceptionFilterList*> filterList;  // null while empty
  int filterSizeCount;                            // names in the list in force; control thread only
  char isFilteringEnabled;
};

void setdefaultValuesForException();
void QXExceptionCaptureSettingsInit();
void setFilteringEnabled(char flag);
// True when filtering is on and `className` is on the filter list (byte for byte); a missing
// name (null data) is not.
bool qxExceptionClassFiltered(std::string_view className);

// Field setters of instrExceptions: 1 stored, 0 refused.
int setExceptionCaptureMode(const char* value);
int setExceptionCauseCaptureMode(const char* value);
int setStackTraceCaptureMode(const char* value);
int setExceptionType(const char* value);
int setStackTraceMaxDepth(const char* value);

// Keyword parsers of the exception capture settings.
void setBackendErrorDetectionMode(const char* value, const char* keyword, int kwIdx);
void setExceptionCaptureSettings(const char* value, const char* keyword, int kwIdx);
void parseExceptionFilteringList(const char* value, const char* keyword, int kwIdx);
void setEnableExceptionInSeqBlob(const char* value, const char* keyword, int kwIdx);

// Lock-free reads of a setting that the control thread writes.
template <typename T>
T qxReadSetting(T& member) {
  return std::atomic_ref<T>(member).load(std::memory_order_relaxed);
}
template <typename T>
void qxWriteSetting(T& member, T value) {
  std::atomic_ref<T>(member).store(value, std::memory_order_relaxed);
}
