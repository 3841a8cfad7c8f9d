// File-based keywords: files fetched from the collector and cached.
#pragma once

#include <cstdint>

struct InstrProfile;
struct QXProxyInstance_t;

constexpr int QX_KYWD_INFO_COUNT = 127;
constexpr int QX_KYWD_FILE_NAME_SIZE = 2048;

// The file fetched for one file-based keyword row.
struct keywordInfo {
  char fileName[QX_KYWD_FILE_NAME_SIZE];
  char* content;  // size + 1 bytes, owned by the entry; null when none
  int64_t lmd;
  int64_t size;
};

// Entry `kwIdx` of the instance's fetched files; null for a row outside the table.
keywordInfo* qxKeywordInfo(QXProxyInstance_t* app, int kwIdx);

// Takes name, size and time from "name%3Bsize%3D<n>%3Blmd%3D<t>" (cut at its first "%3B"):
// 0 when both numbers were found, else -1 (what was not found stays 0).
int getFileSizeAndLmd(char* text, char** name, int* size, long long* lmd);

// Create every missing directory of `path` (mkdir -p); 1 on success, 0 on failure.
int mkdir_ex(const char* path);

// Parser of the file keyword rows: "name%3Bsize%3D<n>%3Blmd%3D<t>" or "NA".
void handleFileBasedKeyword(const char* value, const char* keyword, int kwIdx);
// A complete instrumentation profile entry, to be fetched from the collector.
void handleInstrProfileKeyword(InstrProfile* entry, const char* keyword, int kwIdx);
// The critical keyword files: QXEntryPointsFile and BTRuleConfig.
void setDefaultCriticalFile();
