// SQL query ids and database callout records.
#pragma once

constexpr const char* QX_DEFAULT_DB_BACKEND_NAME = "DB_SQLDB";

void QXSQLProcessorInit();
// Keyword DBIPName: the database backend name ("-", "NA" or empty: the default).
void setDBIPName(const char* value, const char* keyword, int kwIdx);
