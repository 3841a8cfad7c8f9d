// Exception capture settings of an instance.
#pragma once

#include <atomic>
#include <string_view>

#include "qxcore.h"
#include "QXExceptionCaptureRecord.h"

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
