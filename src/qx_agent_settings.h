// The settings-file, process-file and proxy-settings readers, and the line
// syntax they share.
#pragma once

#include <apr_hash.h>

#include <cstdio>

#include "QXSettingsLine.h"

int read_conf_file();
int readQXProxyConfig();

int isValidStackSize(int size);
void FREE_PROPFILELIST(apr_hash_t* propfilelist);

// Settings files share one line syntax (QXSettingsLine.h); `conf_file` is the settings-file path that the
// calling thread read last (each thread its own: a proxy reads the settings of several
// instances at once).
extern thread_local char conf_file[1024];
// The calling thread's `conf_file`, for code outside this library's units (tests).
char* qxSettingsFilePath();
int check_file_size_of_qxsetting_files(int flag);

struct processInfoStruct_t {
  char* processName;
  int type;  // the process is proxy-enabled
};
extern processInfoStruct_t* processInfoStruct;
extern int total_process_entries;
void readProcessConfFile();
int checkProcessNameInfo(const char* pool_name_local);
