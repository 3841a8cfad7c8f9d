// The resource URL settings of HTTP callouts, as the instance record holds them.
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
