// Span texts of transactions and callouts.
#pragma once

#include <apr_time.h>

#include <atomic>

struct QXPerThreadData_t;
struct methodPropProperties;

// Kinds of span generated (1 = on), indexed by span_message_type.
enum span_message_type {
  SPAN_TYPE_TRANSACTION = 0,
  SPAN_TYPE_HTTP_CALLOUT = 1,
  SPAN_TYPE_DB_CALLOUT = 2,
  SPAN_TYPE_MESSAGING = 3,
  SPAN_TYPE_METHODS = 4,
  SPAN_TYPE_COUNT = 5,
};
extern std::atomic<unsigned> arSpanType[SPAN_TYPE_COUNT];

// What the span of a transaction's current callout shows. Kept per transaction, so that two transactions
// calling out through one method at once keep their values apart.
struct span_callout_fields {
  char callout_span_id[20];
  char host[1024];
  char port[20];
  char url_query[2048];
  char dbtype[20];
  apr_time_t start_time;  // µs
  apr_time_t end_time;
};
typedef span_callout_fields Span_Callouts_Fields;

// Each generator returns a new JSON text that the caller frees, or null when its kind is off.
char* GenerateTransactionSpan(QXPerThreadData_t* qxTD);
char* GenerateHTTPCalloutSpan(QXPerThreadData_t* qxTD, methodPropProperties* mPP);
char* GenerateDBCalloutSpan(QXPerThreadData_t* qxTD, methodPropProperties* mPP);
// UTC "YYYY-MM-DDThh:mm:ss.uuuuuu" of `t` (µs since the epoch) into `str_time` (50 bytes).
void spanDateTimeFormat(char* str_time, apr_time_t t);

// Span start of an HTTP (type 1) or DB (type 2) callout: start time, a new span id (also the state's
// callout_span_id) and, for a statement, the statement with control characters made blanks.
void startCalloutSpan(QXPerThreadData_t* qxTD, int type, const char* statement);
// The transaction has left its callout: its outgoing calls carry its own span id again.
void leaveCalloutSpan(QXPerThreadData_t* qxTD);
// Span end of a callout: the end time and the fields read from the escaped backend text; the span text.
char* endCalloutSpan(QXPerThreadData_t* qxTD, methodPropProperties* mPP, const char* escapedBackend);
// Fill the callout fields from a "|" backend description.
void fetchHTTPFields(const char* http_host, QXPerThreadData_t* qxTD);
void fetchDBFields(const char* db_host, QXPerThreadData_t* qxTD);
