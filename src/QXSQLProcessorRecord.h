// The SQL query ids of an instance, as the instance record holds them.
#pragma once

#include <apr_hash.h>
#include <apr_thread_mutex.h>

struct QXSQLProcessor_t {
  char isDefaultQueryRecordsDumped;
  char* DBIPName;  // owned; the profile's name of the database backend
  int preparedQueryRecordID;
  long long sqlQueryID;  // the last id given
  apr_hash_t* preparedQueryIDLookup;  // escaped statement -> id; keys and values owned
  apr_thread_mutex_t* sqllock;
};
