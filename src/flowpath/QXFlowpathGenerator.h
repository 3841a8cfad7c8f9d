// The flowpath generator: flowpath instance ids, transaction start and end,
// method entry and exit, and the sequence blob with the records 2, 3 and 4
// that describe one traced request. Start and end are in
// QXFlowpathGenerator.cpp, entry and exit in QXMethodEntryExit.cpp, the blob in
// QXSequenceBlob.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "flowpath/QXFlowpathId.h"
#include "flowpath/QXFlowpathGeneratorRecord.h"

struct QXPerThreadData_t;
struct QXProxyInstance_t;
struct methodPropProperties;
struct node_t;

// Settings of the flowpath generator of an instance.

constexpr int QX_DEFAULT_MAX_CHARS_IN_SEQ_BLOB = 13312;

// Defaults of the current instance's generator and the lock of its flowpath-id map.
void QXFlowpathGeneratorInit();

// ---- Flowpath start ----

// Starts a transaction and returns its state, held by the caller (qxReleaseState), or null when no test run
// is running, a stop is pending or no state can be had. The host's texts are read, never changed.
QXPerThreadData_t* startFP(const char* flowpathinstance, const char* url, const char* btHeaderValue, const char* TLS,
                           const char* QXCookieStr, const char* YVCookieStr, const char* correlationIdHeader,
                           long long qTimeInMS, long long startTimeFP);
// startFP of an incoming id text and a URL alone, queue time unknown, starting now: the transaction's
// handle as a signed decimal into `buf` of `size` bytes ("0" when none was started). The handle is the
// host's to end, as one from qx_bt_begin. A buffer shorter than QX_HANDLE_TEXT_SIZE gets "" and no
// transaction is started.
constexpr size_t QX_HANDLE_TEXT_SIZE = 21;
void startFPTemp(const char* flowpathinstance, const char* url, char* buf, size_t size);
const char* getFPInstanceFromTL(QXPerThreadData_t* qxTD);
int getDBCallDepth(QXPerThreadData_t* qxTD);
// The transaction registered under the id text, or null.
QXPerThreadData_t* getTLFromFPInstance(const char* fpi);
void setFPCaptured(QXPerThreadData_t* qxTD, long long flowpathInstance);

// ---- Method table door ----

// The record of a method name in the version, registered with the next id when absent.
methodPropProperties* searchAndUpdateMethodHashMap(const char* mName, node_t* methodHashMapNodeLocal, int updateFlag,
                                                   int type, int callOutValue);
void saveNodeAndIncrementMethodRefCount(QXPerThreadData_t* qxTD);
void qxDecrementMethodRefCount(node_t* methodHashMapNodeLocal);

// ---- Method entry and exit ----

// The calling thread's CPU time in ns; 0 when the clock cannot be read.
long long getThreadCpuTimeNs();
void* qxMethodEntry(void* methodPtr, QXPerThreadData_t* qxTD, const char* mName, const char* url,
                    const char* urlParameter, long long threadID, const char* pName, const char* TLS, long long startTime,
                    const char* DBQueryParam);
// qxMethodEntry and qxMethodExit for the caller's instance, already read (may be null).
void* qxMethodEntryOn(QXProxyInstance_t* app, void* methodPtr, QXPerThreadData_t* qxTD, const char* mName,
                      const char* url, const char* urlParameter, long long threadID, const char* pName, const char* TLS,
                      long long startTime, const char* DBQueryParam);
void* qxMethodExitOn(QXProxyInstance_t* app, void* methodPtr, QXPerThreadData_t* qxTD, const char* mName,
                     long long fpCPUTime, int statusCode, const char* backendName, long long methodWallTime,
                     long long threadID, int isCalloutDone, const char* TLS, int event_type, const char* argValue,
                     long long endTime, char** strSpan);
void* qxMethodEntryEx(void* methodPtr, QXPerThreadData_t* qxTD, const char* mName, const char* url,
                      const char* urlParameter, long long threadID, const char* pName, char forceDump, const char* TLS,
                      long long startTime, const char* DBQueryParam);
void* qxMethodExit(void* methodPtr, QXPerThreadData_t* qxTD, const char* mName, long long fpCPUTime, int statusCode,
                   const char* backendName, long long methodWallTime, long long threadID, int isCalloutDone,
                   const char* TLS, int event_type, const char* argValue, long long endTime, char** strSpan);
void* qxMethodExitEx(void* methodPtr, QXPerThreadData_t* qxTD, const char* mName, long long fpCPUTime, int statusCode,
                     const char* backendName, long long methodWallTime, char forceDump, long long threadId,
                     int isCalOutDone, const char* TLS, const char* argValue, long long endTime, char** strSpan);
// Exit by exception: error callout items and counters; the entry stays open.
void* qxMethodExitException(void* methodPtr, QXPerThreadData_t* qxTD, const char* mName, long long fpCPUTime,
                            int statusCode, const char* backendName, long long methodWallTime, char forceDump,
                            long long threadId, int isCalOutDone, const char* TLS, int event_type);
// The pseudo header name that record 19 carries the id of, entered in the header dictionary.
constexpr const char* QX_ARGUMENT_HEADER_NAME = "Custom_Header";
// Record 19 of a captured argument value; false (nothing written) without a header dictionary or a
// transaction.
bool dump19RecordForSpecificMethodArg(QXPerThreadData_t* qxTD, int mid, const char* value);
void escapeHTMLforBackendName(char* sb, int len, const char* msgData);
// Timing records of open entries, keyed by method id and entry count.
void CreateMdata(int methodid, long long startTime, long long start_mCPUTime, QXPerThreadData_t* qxTD);
void UpdateMData(long long endtime, int methodid, QXPerThreadData_t* qxTD, long long* fpCPUTime,
                 long long* methodWallTime);

// ---- Sequence blob and records 2, 3, 4 ----

// Appends a method entry (event 0) or exit (1, 3, 4) item; the caller holds the blob lock and raised seqNum.
void updateFPSeqBlob(QXPerThreadData_t* qxTD, int mid, long long startTime, int eventID, int pageID, long long cpuTime,
                     int isAsyncCall, long long threadID, const char* urlStr, int captureArgument);
// Callout items; the caller of the first holds the blob lock, the second takes it.
void updateFPSeqBlobWithTierCallOutRecord(QXPerThreadData_t* qxTD, long long methodStartTime, long long duration,
                                          methodPropProperties* mPP, long long resourceID);
void updateFPSeqBlobWithTierCallOutExceptionRecord(QXPerThreadData_t* qxTD, long long methodStartTime,
                                                   long long duration, methodPropProperties* mPP, long long resourceID);
void checkToDumpFPSeqBlob(QXPerThreadData_t* qxTD);
// The exception item "e<seqNum>_", under the blob lock; a full blob goes out as record 3.
void appendExceptionRecordInSeqBlob(QXPerThreadData_t* qxTD);
void dumpIncompleteFlowpathSeqBlock(QXPerThreadData_t* qxTD);
void dumpCompleteFlowpathSeqBlock(QXPerThreadData_t* qxTD, signed char category, long long fpCPUTime,
                                  long long respTime, int tracerequest);
void dumpFPHeaderRecord(QXPerThreadData_t* qxTD);
int getTagIdPerThread(QXPerThreadData_t* qxTD);
int getMaxCharactersInSeqBlob();
void setMaxCharactersInSeqBlob(int value);

// ---- Flowpath end ----

void endFP(QXPerThreadData_t* qxTD, int statusCode, const char* TLS, long long endTime, long long fpCPUTime,
           int tracerequest, char** strSpan);
// Returns the state to the pool while the test run is running.
void reset(QXPerThreadData_t* qxTD);
void dumpIncompleteFPAtTestStop(QXPerThreadData_t* qxTD);
// At test stop: ends every busy transaction that its own end has not claimed (qxClaimTransactionEnd), returns
// every busy state, then pushes the records out.
void dumpFpFromBusyList();

// Test seam: when non-zero, getThreadCpuTimeNs returns this value instead of the clock.
extern std::atomic<long long> qxFixedThreadCpuNs;
