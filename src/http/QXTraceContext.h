// Trace context of a traced request: the W3C (traceparent, tracestate) and B3
// (X-B3-* and b3) headers it arrived with, checked and kept on its state, or
// ids made from the flowpath id; and the headers that its outgoing calls
// carry on.
#pragma once

struct QXPerThreadData_t;

// The trace-context values of one request's headers, each without the blanks around it. The texts point into
// the caller's copies of the header buffer, which outlive the validation.
struct Propheaderdata {
  const char* OTL_traceparent;
  const char* OTL_tracestate;  // every tracestate field of the request, joined in order into one list
  const char* XB3_traceID;
  const char* XB3_ParentSpanId;
  const char* XB3_sampled;  // kept as text: it is checked with the ids
  const char* XB3_SpanId;
  const char* B3;
  int traceparentFields;  // the number of traceparent fields: two or more are no valid traceparent
};

constexpr int QX_PROPAGATION_HEADER_SIZE = 2048;  // the block for outgoing calls, terminator included
constexpr int QX_TRACESTATE_MAX = 2047;
constexpr int QX_TRACESTATE_MAX_MEMBERS = 32;

void init_propagation_header(Propheaderdata* pdata);
// Whether any standard is on while trace context is on.
bool isTraceContextOn();

// Keeps the first valid standard in the order W3C, b3, X-B3, or makes ids when none is valid.
void Validate_propheader(QXPerThreadData_t* qxTD, Propheaderdata* pdata, int OTL_flag);
// 1 when the W3C pair was valid and stored.
int OTL_headerValidator(QXPerThreadData_t* qxTD, Propheaderdata* pdata, int OTL_flag);
// 2 when the X-B3 set was valid and stored.
int validate_xb3(QXPerThreadData_t* qxTD, Propheaderdata* pdata);
// 3 when the b3 header was valid and stored.
int validate_b3(QXPerThreadData_t* qxTD, Propheaderdata* pdata);
// 1 when the traceparent is valid W3C and was stored: its version-00 fields, with the flags that version defines.
int Validate_traceparent(QXPerThreadData_t* qxTD, Propheaderdata* pdata);
// 1 for 32 lower-case hexadecimal digits that are not all zero.
int ValidateTraceId(const char* traceID);
// Whether a tracestate another agent already built may go on: at most 2,047 printable characters (its members
// were checked where it was read; the own member of an agent of an earlier release may end in '=').
bool isForwardedTracestate(const char* tracestate);
// The trace context another agent read for a transaction it forwards: the ids are kept only as a pair of valid
// lower-case hexadecimal ids (32 and 16 digits, not all zero), the tracestate only when printable; a refused
// value is logged and leaves the state's own. Null texts are absent. False when something was refused.
bool adoptForwardedTraceContext(QXPerThreadData_t* qxTD, const char* traceId, const char* parentId,
                                const char* tracestate, int version, int flags);
void OTL_storeData(QXPerThreadData_t* qxTD, int OTL_version, int OTL_traceflag, const char* OTL_traceID,
                   const char* OTL_parentID);
// Ids from the first flowpath id of the chain (else the transaction's own): version 0, flags 1. Always 1.
int OTL_generate_traceparent(QXPerThreadData_t* qxTD);
// The tracestate becomes the own member alone.
void generatetracestate(QXPerThreadData_t* qxTD);
// New text with the standard Base64 form of the first `len_str` bytes; the caller frees it.
char* base64Encoder(const char* input_str, int len_str);

// Reads the trace-context headers of a header buffer ("name$value" entries split at `separator`) and validates
// them into the state.
void readTraceContextHeaders(QXPerThreadData_t* qxTD, const char* buffer, char separator);
// The trace-context reading of a proxy client: entries split at DEL ("|" for a Python agent).
void OTL_headers(QXPerThreadData_t* qxTD, const char* buffer);

// The headers for an outgoing call, written into `str` (QX_PROPAGATION_HEADER_SIZE bytes, handed in empty).
// Inside a callout they carry the callout's span id with the transaction's as its parent; outside one the
// transaction's own.
void get_propagation_header(QXPerThreadData_t* qxTD, char* str);
// New text with the traceparent for the host (freed with sdk_free_memory), or null; its parent id is the one
// of get_propagation_header.
char* get_otl_traceparent_header(QXPerThreadData_t* qxTD);
// The transaction's own tracestate (owned by the state), made first like the ids when none is stored; or null.
const char* get_otl_tracestate_header(QXPerThreadData_t* qxTD);
long long get_otl_parentID(QXPerThreadData_t* qxTD);
// The state's trace id and parent id, made first when none is stored.
void ensureTraceIds(QXPerThreadData_t* qxTD);
// A span id text: the id as 16 lower-case hexadecimal digits.
void formatSpanId(char* out, int size, long long id);
