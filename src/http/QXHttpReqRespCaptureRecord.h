// HTTP header capture settings (one block for requests, one for responses), as the instance
// record holds them.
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
