// File-based keywords: a keyword whose value names a collector-held file
// ("name%3Bsize%3D<n>%3Blmd%3D<t>" or "NA"). The control thread fetches the
// file (QXKeywordFileFetch), keeps its text per keyword row, writes it to the
// proxy's cache and hands it to the reader of its row. Also here: the
// instrumentation-profile set, the critical-file list, the agent files and the
// copies a go language agent reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxlb_utiles.h"
#include "QXDelayMethodRecord.h"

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

// Kept for callers of the older directory routine: does nothing and returns 1.
int makeDir(const char* path);

// How the text of a keyword's file comes from the collector (a keyword's file, one instrumentation
// profile): the control channel registers its fetches at start-up. The text, or null when none
// came; unregistered, none comes.
struct QXKeywordFileFetches {
  char* (*file)(char* keyword, int kwIdx);
  char* (*instrProfile)(char* keyword, int kwIdx);
};
// The table lives as long as the process.
void qxSetKeywordFileFetches(const QXKeywordFileFetches* fetches);

// Parser of the file keyword rows.
void handleFileBasedKeyword(const char* value, const char* keyword, int kwIdx);
// Hands a fetched text of `len` bytes to the proxy cache and to the reader of row `kwIdx`.
void useFileBasedKeyword(const char* fileData, size_t len, const char* keyword, int kwIdx);
// The BT error rules file: lines "apply|failure|-|low|high|-" mark the status codes low to high of
// the instance's BT error table; the first bad line ends the parse.
void parseBtError(const char* content);
// A complete instrumentation profile entry, to be fetched from the collector.
void handleInstrProfileKeyword(InstrProfile* entry, const char* keyword, int kwIdx);

// The proxy's cache of delivered files: "<proxy home>/.cache/<agent name>/<name>". Nothing outside
// the proxy process.
void dumpDataInFile(const char* fileName, const char* buff, size_t len);

// The critical keywords, one a line; the default: QXEntryPointsFile and BTRuleConfig.
void setqxCriticalFileList(const char* buffer);
void setDefaultCriticalFile();
// Rows 75 to 78: files under the agent home that the language agent and start-up read.
void parseAgentFile(const char* buffer, int keyword_id);
// Interface instrumentation: targeted when `val` is exactly "1", else not.
void parseInterfaceInstrumentation(const char* val);

// No method, range 0 to -1.
void DelayMethodPropPropertiesInit();
// "<from>:<to>:<IsAutoInstrument>%20<method>": the range (to raised to from when below it) and the
// method. A value of another form is refused with an error line and changes nothing.
void setDelayMethodKeyword(const char* keyValue, const char* keyword, int index);

// The copy of a file a go language agent reads: "<home>/.cache/<name>_<process>_<pid>".
void dumpFileforGoAgent(const char* fileName, const char* fileData, size_t len);
// The process name from /proc/<pid>/comm without its newline; empty when it cannot be read. Caller frees.
char* get_proces_name();
