// Exception capture settings of an instance.
#pragma once

constexpr int QX_MAX_EXCEPTION_FILTERS = 1024;

struct QXException_t {
  int exceptionCaptureMode;
  int stackTraceCaptureMode;
  int exceptionCauseCaptureMode;
  int exceptionType;
  int stackTraceMaxDepth;
  int exceptionCaptureTraceLevel;
  char enableLogger;
  char enableTrycatch;
  char** currElement;  // exception filter list, owned
  int filterSizeCount;
  char isFilteringEnabled;
};

int getExceptionCaptureMode();
void setdefaultValuesForException();

// Keyword parsers of the exception capture settings.
void setBackendErrorDetectionMode(const char* value, const char* keyword, int kwIdx);
void setExceptionCaptureSettings(const char* value, const char* keyword, int kwIdx);
void parseExceptionFilteringList(const char* value, const char* keyword, int kwIdx);
void setEnableExceptionInSeqBlob(const char* value, const char* keyword, int kwIdx);
