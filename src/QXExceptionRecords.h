// Exception capture: the host's exception reports become ids and records.
// The exception class, throwing class, throwing method, message and cause
// each get an id per run from a map of their own, announced once with
// records 32 to 36; every captured exception writes record 38.
#pragma once

#include <cstddef>
#include <functional>

struct QXPerThreadData_t;
struct QXProxyInstance_t;
struct methodPropProperties;
struct QXExceptionIdMaps;

// The five kinds of text that get ids, in the order an exception takes them.
enum class QXExceptionText { Class, ThrowingClass, ThrowingMethod, Message, Cause };
constexpr int QX_EXCEPTION_TEXT_KINDS = 5;

// Longest message kept; longer ones are cut and share the id of their first bytes.
constexpr size_t QX_EXCEPTION_MESSAGE_MAX = 50;
// A meta record and a record 38, each with its newline, are at most this long.
constexpr int QX_EXCEPTION_META_RECORD_MAX = 1023;
constexpr int QX_EXCEPTION_RECORD_MAX = 65535;
// Distinct texts one map numbers per run; a further text gets no id (-1).
constexpr int QX_EXCEPTION_IDS_PER_RUN = 65536;
// Characters of an escaped text that its meta record carries besides "<record>,<id>," and the newline.
// A longer text is cut to what fits before it is looked up: texts that differ only beyond share an id.
constexpr int QX_EXCEPTION_TEXT_ROOM = QX_EXCEPTION_META_RECORD_MAX - 1 - 9;
static_assert(QX_EXCEPTION_IDS_PER_RUN < 100000, "an id takes at most five digits of a meta record");

// Creates the instance's five maps and their locks; called once when the instance is set up.
void qxCreateExceptionIdMaps(QXProxyInstance_t* app);
// The run's reset: every map empty, every next id 1.
void exceptionMapInit();

// The id of `text` in its map; a new text is numbered and its meta record written under the map's
// lock. -1 without maps, past the cap or without memory.
int qxExceptionTextId(QXExceptionText kind, const char* text);
int checkAndgenerateIDForDiscoveredExceptions(const char* text);
int getIDAndDumpThrowingClassName(const char* text);
int getIDAndDumpThrowingMethodName(const char* text);
int getIDAndDumpExceptionMessage(const char* text);
int getIDAndDumpExceptionCause(const char* text);
// Entries in a map now.
int qxExceptionTextCount(QXExceptionText kind);
// Bytes of the texts of a kind the calling thread keeps copies of.
size_t qxExceptionTextCopyBytes(QXExceptionText kind);

// The maps' locks, for walks of the maps from outside (the metadata re-send).
void getexceptionClassNameLock();
void releaseexceptionClassNameLock();
void getexceptionThrowingClassLock();
void releaseexceptionThrowingClassLock();
void getexceptionThrowingMethodLock();
void releaseexceptionThrowingMethodLock();
void getexceptionMessageLock();
void releaseexceptionMessageLock();
void getexceptionCauseLock();
void releaseexceptionCauseLock();

// The meta record (32 to 36) of a kind of text.
int qxExceptionMetaRecordOf(QXExceptionText kind);
// Calls `visit` with every text of a map and its id, until it answers false; the map's lock is held
// throughout (the operations above take it too), so the visitor copies what it needs and writes nothing.
void qxForEachExceptionText(QXExceptionText kind, const std::function<bool(const char* text, int id)>& visit);

// The fields of one record 38.
struct QXExceptionRecordFields {
  long long flowpathInstance;
  long long startTimeSecs;  // since the collector's epoch base
  int methodId;
  long long seqNum;
  int classId, throwingClassId, throwingMethodId;
  int lineNumber;  // -1 when unknown
  int messageId, causeId;
  const char* stackTrace;  // null or empty: none
};
// Record 38 in `out` (`size` bytes, at least 128), the stack trace escaped and cut so that the
// record with its newline fits; returns its length.
int qxFormatExceptionRecord(char* out, int size, const QXExceptionRecordFields& f);
// Record 32 to 36 in `out` (`size` bytes), cut to fit with its newline; 0 for a missing or empty text.
int qxFormatExceptionMetaRecord(char* out, int size, int recordId, int id, const char* text);
void dumpExceptionMetaRecord(int recordId, int id, const char* text);

// One exception of a transaction, after its method was looked up (`mPP` null: looked up in the
// method table the transaction holds).
void handleExceptionParameters(QXPerThreadData_t* qxTD, methodPropProperties* mPP, long long starttime,
                               const char* exceptionClassName, const char* exceptionMessage,
                               const char* throwingClassName, const char* throwingMethodName,
                               const char* exceptionCause, int exceptionLineNum, const char* stackTraceArr);
void dumpeRecordForException(QXPerThreadData_t* qxTD);
