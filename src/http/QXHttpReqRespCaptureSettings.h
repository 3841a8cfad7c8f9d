// HTTP header capture settings: one block for requests, one for responses.
#pragma once

#include <atomic>

constexpr int QX_MAX_HDR_NAMES = 15;

// The header names of mode 1. A list is never changed once published: a new keyword value publishes a
// new list and the old one goes only after the captures reading it are done.
struct QXHeaderNameList {
  int count;
  char* names[QX_MAX_HDR_NAMES];
};

// A setting the control thread writes while host threads read it: each value stands alone, so relaxed order
// is enough.
template <class T>
class QXRelaxedSetting {
 public:
  T load() const { return value_.load(std::memory_order_relaxed); }
  operator T() const { return load(); }
  QXRelaxedSetting& operator=(T v) {
    value_.store(v, std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

struct QXHttpReqRespCaptureSettings {
  QXRelaxedSetting<int> captureLevel;
  QXRelaxedSetting<char> hdrMode;  // 0 "ALL", 1 the names of hdrNameList, 2 "CONFIGURED"
  QXRelaxedSetting<char> hdrValueLengthMode;
  QXRelaxedSetting<int> hdrValueMaxLength;
  std::atomic<const QXHeaderNameList*> hdrNameList;  // null: no names
};

void initQXHttpReqRespCaptureSettings(QXHttpReqRespCaptureSettings* settings);
// Keywords captureHTTPReqFullFp and captureHTTPRespFullFp:
// "level%20headers%20lengthMode%20maxLength"; a field left off keeps its value.
void setHttpReqRespCaptureSettings(const char* value, const char* keyword, int kwIdx);
// What a capture needs once either block's level is above 0 (the header dictionary's map), run by
// the setter: the dictionary registers it at start-up. Unregistered, nothing.
void qxSetHeaderCaptureOnHook(void (*captureOn)());
int setCaptureLevel(const char* text, const char* keyword, int isRequest);
int setHdrMode(char* text, const char* keyword, int isRequest);
int setHdrValueLengthMode(const char* text, const char* keyword, int isRequest);
int sethdrValueMaxLength(const char* text, const char* keyword, int isRequest);
// Whether mode 1 of the block lists `name` (exact comparison); call inside a QXReadSection.
bool qxHeaderNameListed(const QXHttpReqRespCaptureSettings& s, const char* name);
