// The method table: method and backend names with their ids, in versions.
// Lookups of a known name take no lock and allocate nothing; registering a
// new name takes the instance's method-table lock.
//
// This is the least form the tracing core needs: one version made on first
// use with the default begin-request method; the instrumentation profile, the
// entry-point and method-monitor files and the versioned copies come with the
// instrumentation-control subsystem.
#pragma once

#include <atomic>
#include <cstdint>

struct methodPropProperties {
  signed char type;          // 0 plain method, 1 HTTP, 2 DB, 6 custom, 27 messaging
  signed char callOutValue;  // callout kind; 0 or less means none
  char* moduleName;
  char* methodName;  // the name under which the record is filed
  char* mon_methodName;
  char autoDeInstrFlg;
  char isInBlackListFlg;
  int methodId;
  int isEntryPoint;  // bits: 1 entry point, 2 callout, 4 method monitor, 8 custom callout
  int usedFlag;
  int isAsyncCall;
};

// One version of the table.
struct node_t {
  void* ptr;  // the version's name map
  std::atomic<int> ref_count;
  signed char type;
  long long timeStamp;
  node_t* next;
};

constexpr const char* QX_DEFAULT_METHOD_NAME = "Profiler.Torvelan.BeginRequest";

void getMethodHashMapLock();
void releaseMethodHashMapLock();
// The record filed under `mName` in the version, or null. Takes no lock.
methodPropProperties* getMethodPropFromMethodName(const char* mName, node_t* methodHashMapNodeLocal);
// Files a new record under `name` with the next method id and writes its record 5 while the data thread runs.
// The caller holds the method-table lock. Null when the record cannot be made or the version is full.
methodPropProperties* updateMethodHashMap(const char* name, int isEntryPointPtr, int type, node_t* methodHashMapNodeLocal,
                                          int callOutValue);
// The current version; made with the default begin-request method when the instance has none yet.
node_t* getCurrentMethodTable();

// Installs a new instrumentation profile as a new version of the method
// table; null leaves the table without a profile.
void setMethodHashMapNode(const char* profile);
