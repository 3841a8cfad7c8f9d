// HTTP header capture settings: one block for requests, one for responses.
#pragma once

constexpr int QX_MAX_HDR_NAMES = 15;

struct QXHttpReqRespCaptureSettings {
  int captureLevel;
  char hdrMode;  // 0 "ALL", 1 a list of names, 2 "CONFIGURED"
  char hdrValueLengthMode;
  int hdrValueMaxLength;
  char* hdrNameList[QX_MAX_HDR_NAMES];
  int hdrNameListCount;
};

void initQXHttpReqRespCaptureSettings(QXHttpReqRespCaptureSettings* settings);
// Keywords captureHTTPReqFullFp and captureHTTPRespFullFp:
// "level%20mode%20lengthMode%20maxLength".
void setHttpReqRespCaptureSettings(const char* value, const char* keyword, int kwIdx);
