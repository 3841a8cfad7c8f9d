// File-based keywords: files fetched from the collector and cached.
#pragma once

struct InstrProfile;

// Create every missing directory of `path` (mkdir -p); 1 on success, 0 on failure.
int mkdir_ex(const char* path);

// Parser of the file keyword rows: "name%3Bsize%3D<n>%3Blmd%3D<t>" or "NA".
void handleFileBasedKeyword(const char* value, const char* keyword, int kwIdx);
// A complete instrumentation profile entry, to be fetched from the collector.
void handleInstrProfileKeyword(InstrProfile* entry, const char* keyword, int kwIdx);
// The critical keyword files: QXEntryPointsFile and BTRuleConfig.
void setDefaultCriticalFile();
