// Record 121: the packed compact digest of one BT, of all BTs together or of one backend:
// a header line, the packed digest and "\n". Also the one-time set-up of the
// compact-digest library.
#pragma once

#include <atomic>
#include <cstdint>

struct QXBTMonitorDataCounters;
struct pqlb_cdigest_t;

constexpr int QX_CDIGEST_PERCENTILE_RECORD = 121;

// 1 once the compact-digest tables are set up (at most once per process).
extern std::atomic<int> enableCdigest;
void cDigest_Init();
// The packed size of a digest.
int32_t func1(pqlb_cdigest_t* digest);

// The BT set: a record per BT slot that has had values, then one for all of
// them; each BT digest is reset and kept. Appends at *len of the 65,536-byte buffer.
void generateAndDumpCDigestDataForBT(char* buff, int* len);
void dumpCDigestRecordForBT(char* buff, int* len, QXBTMonitorDataCounters* ptr, int btID);
void dumpCDigestRecordForOverallBT(char* buff, int* len, pqlb_cdigest_t* overallCDigest);

// The backend set: a record per bound backend slot that has had values; each
// digest is reset after its record and kept.
void generateAndDumpCDigestDataForIP(char* buff, int* len);
void dumpCDigestRecordForIP(char* buff, int* len, int backendID);
