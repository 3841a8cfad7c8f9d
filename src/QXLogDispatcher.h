// Application-log capture and its upload settings.
#pragma once

constexpr int QX_KL_HOST_SIZE = 64;
constexpr int QX_KL_TEXT_SIZE = 1024;

// Process-wide application-log settings.
struct QXKLAppLogStructure_t {
  int enableQXKLDataTransfer;
  char QXKLhost[QX_KL_HOST_SIZE];
  int QXKLport;
  char QXKLurl[QX_KL_TEXT_SIZE];
  int QXKLmaxBuffersforLog;
  int QXKLlogBufferSize;          // bytes
  long long QXKLFlushInterval;    // ms
  char QXKLLogPath[QX_KL_TEXT_SIZE];
  long long QXKLTimeoutInterval;  // microseconds
  int restartAppLogCon;           // host or port changed: reconnect
};

extern QXKLAppLogStructure_t qxAppLogStruct;

void initKeywordForQXFDataTransfer();

// Keyword parsers of the application-log settings.
void setenableQXKLDataTransfer(const char* value, const char* keyword, int kwIdx);
void setbciQXKLDataBufferSetting(const char* value, const char* keyword, int kwIdx);
void setQXKLLogPath(const char* value, const char* keyword, int kwIdx);
