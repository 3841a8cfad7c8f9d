// Resource URL ids of HTTP callouts.
#pragma once

#include <cstdint>

#include "QXEnableResourceRecord.h"

constexpr int QX_DEFAULT_MAX_URL_CHAR = 50;

// Keyword formatIPResourceURL: "mode%20offset%20maxLength".
void parseFormatIPResourceURL(const char* value, const char* keyword, int kwIdx);
// The id of the resource URL of a callout's backend text; a new URL gets the next id and its record 26.
int64_t getIDForIPResourceURL(const char* backendText);
// Frees every resource URL entry and empties the map (their ids are not given again).
void qxForgetResourceUrls();
// The URL formatted by the current settings, written into `out` (`size` bytes).
void getFormattedUrlIpResource(const char* url, char* out, int size);
// Record 26 of a URL into the data pool; false when the pool refused it (the id must not be given then).
bool dumpResourceMetaRecord(int64_t id, const char* name);
// Record 26 into `line` (`size` bytes, QX_RESOURCE_RECORD_SIZE holds every record); the line's length.
constexpr int QX_RESOURCE_RECORD_SIZE = 16384;
int qxFormatResourceRecord(int64_t id, const char* name, char* line, int size);
void getenableResourceLock();
void releaseenableResourceLock();
