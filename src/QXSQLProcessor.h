// SQL query ids and database callout records.
#pragma once

#include <apr_hash.h>
#include <apr_thread_mutex.h>

#include "QXSQLProcessorRecord.h"

struct QXPerThreadData_t;
struct QXQueryIdIndex;

constexpr const char* QX_DEFAULT_DB_BACKEND_NAME = "DB_SQLDB";

void QXSQLProcessorInit();
// A query record ("22,<fpi>,<id>,<escaped statement>") into `line` (`size` bytes,
// QX_QUERY_RECORD_SIZE holds every statement); the line's length.
constexpr int QX_QUERY_RECORD_SIZE = 65536;
int qxFormatQueryRecord(int recordId, long long fpi, long long id, const char* escaped, char* line, int size);
void free_preparedQueryIDLookup();
// Keyword DBIPName: the database backend name ("-", "NA" or empty: the default).
void setDBIPName(const char* value, const char* keyword, int kwIdx);
// Entry of a database callout: the statement's query id (record 22 the first time) and the call depth.
void dbMethodEntry(QXPerThreadData_t* qxTD, long long startTime, const char* query, const char* backendName,
                   const char* DBQueryParam);
// The query id of a statement, -1 for an empty one.
long long dumpSQLQuery(QXPerThreadData_t* qxTD, const char* unused, const char* query);
