// Exception capture settings of an instance, as the instance record holds them.
#pragma once

#include <atomic>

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
