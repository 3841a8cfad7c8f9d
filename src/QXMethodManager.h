// The method table: method and backend names with their ids, in versions.
// Lookups take no lock and allocate nothing: they probe a published version.
// New names are filed under the instance's method-table lock. A run-time
// change builds a deep copy, re-marks it and publishes it; a replaced version
// is never changed, and its map is freed once no transaction holds it, with
// the records that never left the table. A record handed to the host (a
// descriptor it may pass back on any later call) or kept past the lock
// outlives its version.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct methodArgList_t {
  char* argName;  // owned
  char* type;     // owned
};

struct methodPropProperties {
  signed char type;          // 0 plain method, 1 HTTP, 2 DB, 5 monitored, 6 custom, 27 messaging
  signed char callOutValue;  // callout kind; 0 or less means none
  char* moduleName;          // owned, as every text below
  char* methodName;          // the name under which the record is filed
  char* mon_methodName;      // second key of an HTTP backend: its name before escaping
  char* customCalloutName;
  char* aliasMethodName;
  char* methodRetType;
  char autoDeInstrFlg;
  char isInBlackListFlg;
  int methodId;      // -1: not numbered yet
  int isEntryPoint;  // bits: 1 entry point, 2 callout, 4 method monitor, 8 custom callout
  int usedFlag;
  int instrumentationProp;
  int instrumentationStatus;
  int isAsyncCall;
  int methodArgIndex;
  unsigned int methodArgsListCount;
  methodArgList_t* methodArgList;  // owned, methodArgsListCount entries
  methodPropProperties* customCalloutptr;  // not owned, filed in the same version
  char heldOutside;  // 1 once the record left the table (qxKeepMethodRecord); never copied
};

// One version of the table.
struct node_t {
  void* ptr;  // the version's name map
  // On a line of its own: every transaction's begin and end write it, every method lookup reads ptr.
  alignas(64) std::atomic<int> ref_count;
  signed char type;
  long long timeStamp;  // 0 while current; ms of its replacement afterwards
  node_t* next;
};

constexpr const char* QX_DEFAULT_METHOD_NAME = "Profiler.Torvelan.BeginRequest";

void getMethodHashMapLock();
void releaseMethodHashMapLock();
// The record filed under `mName` in the version, or null. Takes no lock.
methodPropProperties* getMethodPropFromMethodName(const char* mName, node_t* methodHashMapNodeLocal);
// The same for the name that `parts` make one after the other (no part holds a terminator), without
// joining them first.
methodPropProperties* qxFindMethodByKeyParts(const std::string_view* parts, size_t count, node_t* node);
// Files a new record under `name` with the next method id and writes its record 5 while the data thread runs.
// A custom callout backend (type 6) takes the id after the next one and leaves the counter there: the
// entry-point file files it with the method that owns it, which holds the next id and moves the counter on.
// The caller holds the method-table lock. Null when the record cannot be made or the version is full.
methodPropProperties* updateMethodHashMap(const char* name, int isEntryPointPtr, int type, node_t* methodHashMapNodeLocal,
                                          int callOutValue);
// The same with the next id and the counter moved on whatever the type: a record filed on its own, as the
// tracing core files the names it meets (a custom callout backend among them). Null also when the pool
// refused the record's record 5 (the name is not filed; its next use tries again).
methodPropProperties* qxFileMethodWithNextId(const char* name, int isEntryPointPtr, int type,
                                             node_t* methodHashMapNodeLocal, int callOutValue);
// Gives a filed record without an id (a new run's table holds its names so) the next id once its record 5
// is in the pool; false, the record left without one, when the pool refused the record (a later use
// numbers it then). The caller holds the lock.
bool qxNumberMethodRecord(methodPropProperties* record);
// Files `record` under `key` as well (the record keeps its own name). The caller holds the lock.
bool fileMethodUnderKey(node_t* methodHashMapNodeLocal, const char* key, methodPropProperties* record);
// The current version; made with the default begin-request method when the instance has none yet.
node_t* getCurrentMethodTable();
// Empties the table at the start of a run: it goes on as a fresh version that holds only the
// request's pseudo method. Takes the lock.
void free_methodHashMapNode();
// Record 5 of a record, plain or with its signature, into `line` (`size` bytes); the line's length.
int qxFormatMethodRecordPlain(const methodPropProperties* record, char* line, int size);
int qxFormatMethodRecordForSig(const methodPropProperties* record, char* line, int size);
// Writes record 5 of a record in its plain form while the data thread runs.
void dumpMetadataPlain(const methodPropProperties* record);
// Writes record 5 of a record with its signature while the data thread runs.
void dumpMetadataForSig(const methodPropProperties* record);
// Makes `def` the request's pseudo method of the instance, announcing its record 5 first (while the data
// thread runs). The caller holds the method-table lock.
void qxPublishDefaultMethod(methodPropProperties* def);
// The pseudo method's record 5 by `write`, for a new data connection: every record 4 uses its id, also those
// the pool kept from an earlier connection. False when the write failed; true when there is nothing to write.
bool qxAnnounceDefaultMethod(bool (*write)(const char* data, int len));

// ---- Copies and versions ----

methodPropProperties* make_node_copy(const methodPropProperties* in);
void make_argument_copy(methodPropProperties* dst, const methodPropProperties* src);
// Copies every entry of `src` into `dst`, each under the key it has in `src`. The caller holds the lock.
void make_hash_copy(node_t* dst, node_t* src);
// Prepares methodHashMapNodeTemp as a copy of the current version. The caller holds the lock.
void make_haspmap_copy();
// Replaces the current version by a re-marked copy. The caller holds the lock.
void makeHashmapCopyAndaddToLL(int type);
// Re-marks every record of a version: 1 profile, 2 method-monitor list, 3 entry-point file.
void resetmethodHashMapNode(node_t* node, int type);
// Calls `fn` for every entry of the version, with the key it is filed under.
void forEachMethodEntry(node_t* node, void (*fn)(const char* key, methodPropProperties* record, void* arg), void* arg);
void hashMapForAgent();
// Announces every numbered record of the current version, in id order, on a new data connection:
// files number methods while no data connection can carry record 5. Takes the lock.
void qxAnnounceNumberedMethods();

// ---- Versions built aside ----
// A file changes the table on a version of its own, which no reader sees until it is published.
// A new empty version; null without memory.
node_t* qxNewMethodVersion();
// A copy of the current version (an empty version when there is none), re-marked with `type` (1 to 3,
// 0 none). The caller holds the lock.
node_t* qxCopyCurrentMethodVersion(int type);
// Makes `next` the current version; the one it replaces stays readable while a transaction holds it,
// and the maps of replaced versions nobody holds are freed. The caller holds the lock.
void qxPublishMethodVersion(node_t* next);
// Moves a transaction's hold from `held` (null for none) to the current version and returns it
// (null when the instance has none). Takes no lock; a held version's map stays readable.
node_t* qxPinCurrentMethodVersion(node_t* held);
void qxUnpinMethodVersion(node_t* held);
// Marks a record that leaves the table: it stays valid after its version is freed. Call it while
// the record's version is held, or under the lock while it is current.
void qxKeepMethodRecord(methodPropProperties* record);
// Replaced versions whose map is still kept because a transaction held them at the last publish.
size_t qxKeptReplacedMethodVersions();
// A zeroed record named `name`, not numbered yet; null without memory.
methodPropProperties* qxNewMethodRecord(const char* name);
void qxFreeMethodRecord(methodPropProperties* record);

struct QXProxyInstance_t;
// Whether the tracing core leaves the method out altogether, as if the host had not called it: a
// method of a php agent that is no entry point, and that the last report removed or the debug
// session's black list holds. Other agent types are never de-instrumented. Takes no lock and
// allocates nothing.
bool qxAutoDeInstrumented(QXProxyInstance_t* app, methodPropProperties* m);
