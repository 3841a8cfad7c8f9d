// Cross-tier correlation: the correlation string that a calling tier passes
// with its request, read at the start of the called tier's transaction.
#pragma once

struct QXPerThreadData_t;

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
// Reads the caller's correlation string into the transaction: the chain ids
// and the caller's call-sequence position. 0, or -1 for fewer than four
// fields. The string is not changed. (The caller map and record 91 come with
// the topology reporting.)
int setTierCallOut(QXPerThreadData_t* qxTD, const char* str);
