// Sending the binary frames of a proxy-client agent: each encoder builds its
// frame and hands it to the data connection to the proxy.
#pragma once

#include "qxlb_encode.h"

struct QXPerThreadData_t;

// Puts a frame on the data connection to the proxy: it joins the data pool and
// leaves with the data thread, so the calling thread never waits on the
// socket. 0 when it was taken, else `len`: the frame is dropped and counted.
int sendBufferDataCon(const char* buf, int len);

// Frames dropped because the pool had no room (also counted in discardCount).
long long qxFramesDropped();

// Encoders: build the frame and send it; a frame that cannot leave is logged as lost.
void MethodEntryEncode(int mid, long long flowpathinstance, long long threadId, const char* methodName,
                       const char* query_string, const char* urlParameter, long long startTime, const char* DBQueryParam);
void transactionStartEncode(long long qTimeMS, long long flowpathinstance, const char* fp_header, const char* url,
                            const char* btHeaderValue, const char* qxCookieSet, const char* yvCookieSet,
                            const char* correlationHeader, long long startTimeFP);
void MethodExitEncode(int mid, int statusCode, int eventType, int isCallout, long long threadId, long long duration,
                      long long flowpathinstance, long long cpuTime, const char* methodName, const char* backend_header,
                      long long tierCallOutSeqNum, long long endTime, const char* requestNotificationPhase);
void transactionEndEncode(int statuscode, long long flowpathinstance, long long endTime, long long cpuTime,
                          int tracerequest);
void transactionResetEncode(long long flowpathinstance);
void encodeHttpHeaderReq(long long flowpathinstance, const char* buffer, const char* type, int statusCode,
                         const QXPerThreadData_t* qxTD);
void ExceptionDataEncode(long long flowpathInstance, long long startTime, const char* ExceptionclassName,
                         const char* Exceptionmessage, const char* throwingClassName, const char* throwingmethodName,
                         const char* ExceptionCause, int lineNumber, const char* exceptionStackTrace);
// qxMethodExitExceptionEncode, the frame of a method left by an exception, is the host's (qxcore.h).
