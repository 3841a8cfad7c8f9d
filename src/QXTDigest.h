// Record 96: the t-digest of one BT, of all BTs together or of one backend,
// for one aggregation period: a header line, the serialized digest and "\n".
#pragma once

struct QXBTMonitorDataCounters;
struct td_histogram_t;

constexpr int QX_TDIGEST_PERCENTILE_RECORD = 96;

// The BT set: a record per BT slot with values, then one for all of them;
// every digest written is released. Appends at *len of the 65,536-byte buffer.
void generateAndDumpTDigestDataForBT(char* buff, int* len);
void dumpTDigestRecordForBT(char* buff, int* len, QXBTMonitorDataCounters* ptr, int btID);
void dumpTDigestRecordForOverallBT(char* buff, int* len, td_histogram_t* overallTDigest);

// The backend set: a record per bound backend slot with values; every digest
// written is released. There is no record for all backends together.
void generateAndDumpTDigestDataForIP(char* buff, int* len);
void dumpTDigestRecordForIP(char* buff, int* len, int backendID);
