// Cross-tier correlation: the correlation string that a calling tier passes
// with its request, read at the start of the called tier's transaction.
#pragma once

#include <apr_thread_mutex.h>

#include "QXTierCallersRecord.h"

struct QXPerThreadData_t;
struct QXCallerKeys;

// Positions of the "_"-separated fields of the correlation string.
enum automatic_topo_discovery {
  ATD_FIRST_TRNSACTION_ID = 0,
  ATD_PREV_TRNSACTION_ID = 1,
  ATD_SEQUENCE_NUMBER = 2,
  ATD_BACKEND_NAME = 3,
  ATD_START_TIME = 4,
  ATD_TRACE_FIELD = 5,
  ATD_TIER = 6,
  ATD_SERVER = 7,
  ATD_INSTANCE = 8,
};

// Builds the string for an outgoing call of the transaction through `backendName` (null: none); the text is
// the state's own buffer, valid until the next call for the transaction or its end. Takes a sequence number.
char* getTierCallOut(QXPerThreadData_t* qxTD, const char* backendName);
// One calling tier as record 91 reports it: the decoded fields of its correlation string.
struct atd_struct {
  char uniqueKey[4096];  // backend, tier, server and instance fields, still encoded
  char tier[1024];
  char server[1024];
  char instance[1024];
  char backendname[1024];
};
typedef atd_struct ATD_Struct;

// The lock of the current instance's caller map (start-up).
void initTierCallers();

// Reads the caller's correlation string into the transaction: the chain ids and the caller's
// call-sequence position (only digits and dots are kept: anything else is logged and the path starts at this
// transaction); a caller not seen before is reported in record 91 (unless its backend field
// is "NA"). 0, or -1 for fewer than four fields. The string is not changed.
int setTierCallOut(QXPerThreadData_t* qxTD, const char* str);
// Record 91 of one caller.
void dumpRecord91(const ATD_Struct* temp);
