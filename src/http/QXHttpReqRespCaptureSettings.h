// HTTP header capture settings: one block for requests, one for responses.
#pragma once

#include <atomic>

#include "http/QXHttpReqRespCaptureRecord.h"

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
