// Resource URL ids of HTTP callouts.
#pragma once

#include <cstdint>

struct QXEnableResource_t {
  int64_t resourceID;
  char* resourceName;
  int formatIPResourceURLCaptureMode;
  int urlOffsetValue;
  int maxUrlLength;
  int maxURLChar;
};

constexpr int QX_DEFAULT_MAX_URL_CHAR = 50;

// Keyword formatIPResourceURL: "mode%20offset%20maxLength".
void parseFormatIPResourceURL(const char* value, const char* keyword, int kwIdx);
