// The SQL query ids of an instance, as the instance record holds them.
#pragma once

#include <apr_hash.h>
#include <apr_thread_mutex.h>

#include <atomic>

struct QXQueryIdIndex;

struct QXSQLProcessor_t {
  std::atomic<char> isDefaultQueryRecordsDumped;
  char* DBIPName;  // owned; the profile's name of the database backend
  int preparedQueryRecordID;
  long long sqlQueryID;  // the last id given
  apr_hash_t* preparedQueryIDLookup;  // escaped statement -> id; keys and values owned
  apr_thread_mutex_t* sqllock;
  // Statement as the host gave it -> id, for the callouts' lookups without sqllock: filled under sqllock,
  // replaced as a whole when it grows or is emptied (the old one released once no reader holds it).
  std::atomic<QXQueryIdIndex*> queryIdIndex;
};
