#include "http/QXTraceContext.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <new>

#include "flowpath/QXPerThreadData.h"
#include "http/QXHttpCapture.h"
#include "QXInstance.h"
#include "qxlb_codec.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr const char* kOwnKey = "torvelan";
constexpr size_t kTraceIdDigits = 32;
constexpr size_t kSpanIdDigits = 16;
constexpr int kHeaderCopySize = 4096;  // the header buffer is read up to 4,095 characters
constexpr int kMaxHeaderEntries = 1024;
constexpr size_t kTraceparentLength = 55;  // "00-" trace id "-" parent id "-" flags
// The trace flags the standard defines: sampled and (Level 2) random trace id. Others are sent as 0.
constexpr int kDefinedFlags = 0x03;

bool isOn(PropagationHeaderSupported h) { return arrPropagationHeaders[h].load(std::memory_order_relaxed) == 1; }

bool traceContextSwitch() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app && app->QXSys.enableOTELStandard != 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// `digits` hexadecimal digits (lower case only with `lowerOnly`) that are not all zero.
bool isHexId(std::string_view v, size_t digits, bool lowerOnly) {
  if (v.size() != digits) return false;
  bool nonZero = false;
  for (char c : v) {
    if (lowerOnly ? !isLowerHex(c) : hexValue(c) < 0) return false;
    nonZero |= c != '0';
  }
  return nonZero;
}

// Two lower-case hexadecimal digits as a number, or -1.
int hexByte(std::string_view v) {
  if (v.size() != 2 || !isLowerHex(v[0]) || !isLowerHex(v[1])) return -1;
  return hexValue(v[0]) * 16 + hexValue(v[1]);
}

// Splits at every '-', keeping empty fields; the number of fields, or `max` + 1 when there are more.
size_t splitDashFields(std::string_view text, std::string_view* fields, size_t max) {
  size_t n = 0;
  while (true) {
    size_t dash = text.find('-');
    if (n == max) return max + 1;
    fields[n++] = text.substr(0, dash);
    if (dash == std::string_view::npos) return n;
    text.remove_prefix(dash + 1);
  }
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The fields of a traceparent that version 00 defines.
struct Traceparent {
  int version = -1;
  int flags = -1;
  std::string_view traceId, parentId;
};

// Version 00 is exactly its four fields. A higher version (ff is none) is read for the same four at the same
// places, followed by the end or by a '-' and fields this version does not know.
bool parseTraceparent(std::string_view v, Traceparent& out) {
  v = trimBlanks(v);
  if (v.size() < kTraceparentLength || v[2] != '-' || v[35] != '-' || v[52] != '-') return false;
  out.version = hexByte(v.substr(0, 2));
  out.traceId = v.substr(3, kTraceIdDigits);
  out.parentId = v.substr(36, kSpanIdDigits);
  out.flags = hexByte(v.substr(53, 2));
  if (out.version < 0 || out.version == 0xff || out.flags < 0) return false;
  const bool exact = v.size() == kTraceparentLength;
  if (out.version == 0 ? !exact : !(exact || v[kTraceparentLength] == '-')) return false;
  return isHexId(out.traceId, kTraceIdDigits, true) && isHexId(out.parentId, kSpanIdDigits, true);
}

// A B3 trace id of 16 or 32 hexadecimal digits, lower-cased and padded to 32 into `out` (33 bytes).
bool b3TraceId(std::string_view v, char* out) {
  if (!isHexId(v, kTraceIdDigits, false) && !isHexId(v, kSpanIdDigits, false)) return false;
  size_t pad = kTraceIdDigits - v.size();
  std::memset(out, '0', pad);
  for (size_t i = 0; i < v.size(); ++i) out[pad + i] = static_cast<char>(std::tolower(static_cast<unsigned char>(v[i])));
  out[kTraceIdDigits] = 0;
  return true;
}

// A B3 span id of 16 hexadecimal digits, lower-cased into `out` (17 bytes).
bool b3SpanId(std::string_view v, char* out) {
  if (!isHexId(v, kSpanIdDigits, false)) return false;
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(v[i])));
  out[kSpanIdDigits] = 0;
  return true;
}

// B3 sampling state: "1" accepts and "d" (debug) accepts too, "0" denies; anything else is -1.
int b3Sampled(std::string_view state) {
  if (state == "1" || state == "d") return 1;
  if (state == "0") return 0;
  return -1;
}

// An absent sampling state defers the decision to this agent, which records the transaction.
constexpr int kDeferredSampled = 1;

void logRefused(const char* standard, const char* value) {
  char shown[256];
  escapeURLEncoding(shown, sizeof shown, value);
  QX_FP_LOG(0, "Warning", "Incoming %s header not valid, next standard is tried: '%s'", standard, shown);
}

void logForwardedRefused(const char* what, const char* value) {
  char shown[256];
  escapeURLEncoding(shown, sizeof shown, value);
  QX_FP_LOG(0, "Warning", "Forwarded %s not valid, not kept: '%s'", what, shown);
}

// ---- tracestate ----

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isKeyChar(char c) { return isLowerAlnum(c) || c == '_' || c == '-' || c == '*' || c == '/' || c == '@'; }

// W3C key: a lower-case letter or digit, then up to 255 lower-case letters, digits, '_', '-', '*', '/' or '@'.
bool isTracestateKey(std::string_view key) {
  if (key.empty() || key.size() > 256 || !isLowerAlnum(key[0])) return false;
  return std::all_of(key.begin(), key.end(), isKeyChar);
}

// W3C value: 1 to 256 printable characters other than ',' and '=', blanks allowed but not last.
bool isTracestateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

void storeText(char*& slot, const char* value) {
  std::free(slot);
  slot = value ? strdup(value) : nullptr;
}

// The host may hold the transaction's tracestate until the transaction ends, so a replaced one is kept
// until then; the same text again keeps the stored one.
void replaceTracestate(QXPerThreadData_t* s, const char* text) {
  if (s->OTL_tracestate && std::strcmp(s->OTL_tracestate, text) == 0) return;
  char* copy = strdup(text);
  if (!copy) return;
  if (s->OTL_tracestate) {
    try {
      s->retiredTracestates.push_back(s->OTL_tracestate);
    } catch (const std::bad_alloc&) {
      std::free(copy);  // the stored one stays: no room to keep it for the host
      return;
    }
  }
  s->OTL_tracestate = copy;
}

// Appends `piece` to `out` (`used` of QX_TRACESTATE_MAX characters) when it fits whole.
bool appendWhole(char* out, size_t& used, std::string_view piece) {
  if (used + piece.size() > QX_TRACESTATE_MAX) return false;
  std::memcpy(out + used, piece.data(), piece.size());
  used += piece.size();
  out[used] = 0;
  return true;
}

// The own member ("torvelan=" and the Base64 form of the stored parent id) into `out`; its length. The
// Base64 goes without its '=' padding: a tracestate value may not hold '='.
size_t writeOwnMember(QXPerThreadData_t* s, char* out) {
  const char* parent = s->OTL_parentID ? s->OTL_parentID : "";
  char encoded[QX_TRACESTATE_MAX + 1];
  int len = static_cast<int>(strnlen(parent, 1023));
  int written = kylb_encode_base64_ex(reinterpret_cast<const unsigned char*>(parent), len,
                                      reinterpret_cast<unsigned char*>(encoded), sizeof encoded - 1);
  written = std::max(written, 0);
  while (written > 0 && encoded[written - 1] == '=') --written;
  encoded[written] = 0;
  int n = std::snprintf(out, QX_TRACESTATE_MAX + 1, "%s=%s", kOwnKey, encoded);
  return static_cast<size_t>(std::clamp(n, 0, QX_TRACESTATE_MAX));
}

bool isKeptKey(const std::string_view* keys, int count, std::string_view key) {
  return std::find(keys, keys + count, key) != keys + count;
}

// The tracestate passed on: the own member leftmost, then the incoming members that are well formed, without
// the own member an earlier tier of ours wrote (its Base64 with or without padding) and without a second
// member of a key, at most 32 members and 2,047 characters in all (whole members only).
void storeTracestate(QXPerThreadData_t* s, const char* incoming) {
  char out[QX_TRACESTATE_MAX + 1];
  size_t used = writeOwnMember(s, out);
  std::string_view keys[QX_TRACESTATE_MAX_MEMBERS] = {kOwnKey};
  int members = 1;
  std::string_view rest(incoming ? incoming : "");
  while (!rest.empty() && members < QX_TRACESTATE_MAX_MEMBERS) {
    size_t comma = rest.find(',');
    std::string_view member = trimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (member.empty()) continue;
    size_t eq = member.find('=');
    std::string_view key = member.substr(0, eq);
    if (key == kOwnKey) continue;
    if (eq == std::string_view::npos || !isTracestateKey(key) || !isTracestateValue(member.substr(eq + 1))) {
      QX_FP_LOG(0, "Warning", "Malformed tracestate member skipped (length %zu)", member.size());
      continue;
    }
    if (isKeptKey(keys, members, key)) {
      QX_FP_LOG(0, "Warning", "Second tracestate member of one key skipped (length %zu)", member.size());
      continue;
    }
    if (used + 1 + member.size() > QX_TRACESTATE_MAX) break;
    appendWhole(out, used, ",");
    appendWhole(out, used, member);
    keys[members++] = key;
  }
  replaceTracestate(s, out);
}

// Made-up ids come from the first flowpath id of the chain of tiers, so that every tier makes the same trace id.
unsigned long long rootId(const QXPerThreadData_t* s) {
  return static_cast<unsigned long long>(s->firstFlowpathInstance >= 1 ? s->firstFlowpathInstance
                                                                        : s->flowpathInstance);
}

const char* orEmpty(const char* text) { return text ? text : ""; }

const char* sampledText(const QXPerThreadData_t* s) { return (s->OTL_traceflag & 1) ? "1" : "0"; }

// The transaction's own span id, made from its flowpath id when no header capture wrote it.
const char* ownSpanId(QXPerThreadData_t* s) {
  if (!s->trans_span_id[0]) formatSpanId(s->trans_span_id, sizeof s->trans_span_id, s->flowpathInstance);
  return s->trans_span_id;
}

// The span an outgoing call carries on: inside a callout the callout's span, whose parent is the transaction;
// outside one the transaction's own span and its caller's (none when the transaction began the trace, its
// made-up parent being its own id).
struct OutgoingSpan {
  const char* span;
  const char* parent;  // "" for none
};

OutgoingSpan outgoingSpan(QXPerThreadData_t* s) {
  const char* own = ownSpanId(s);
  if (s->callout_span_id[0]) return {s->callout_span_id, own};
  const char* caller = orEmpty(s->OTL_parentID);
  return {own, std::strcmp(caller, own) == 0 ? "" : caller};
}

// The traceparent value, always of version 00, the highest this agent knows.
void formatTraceparent(char* out, size_t size, const QXPerThreadData_t* s, const OutgoingSpan& span) {
  std::snprintf(out, size, "00-%s-%s-%02x", orEmpty(s->OTL_traceID), span.span, s->OTL_traceflag & kDefinedFlags);
}

// Formats one header line into `out`; an empty line (and a log line) when it does not fit whole.
size_t formatLine(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
size_t formatLine(char* out, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(out, size, format, ap);
  va_end(ap);
  if (n >= 0 && static_cast<size_t>(n) < size) return static_cast<size_t>(n);
  out[0] = 0;
  QX_FP_LOG(0, "Warning", "Propagation header line of %d characters left out", n);
  return 0;
}

// Appends whole lines to the QX_PROPAGATION_HEADER_SIZE block, keeping `reserve` characters for later lines.
struct PropagationBlock {
  char* str;
  size_t used = 0;

  size_t room(size_t reserve) const {
    size_t limit = QX_PROPAGATION_HEADER_SIZE - 1;
    return used + reserve >= limit ? 0 : limit - used - reserve;
  }
  void append(std::string_view line) {
    if (line.size() > room(0)) return;
    std::memcpy(str + used, line.data(), line.size());
    used += line.size();
    str[used] = 0;
  }
  // The tracestate line with as many whole members (from the left, the own one first) as fit.
  void appendTracestate(std::string_view members, size_t reserve) {
    constexpr std::string_view kName = "tracestate:";
    size_t fit = room(reserve);
    if (fit <= kName.size() + 1) return;
    fit -= kName.size() + 1;
    if (members.size() > fit) {
      size_t comma = members.substr(0, fit + 1).rfind(',');
      QX_FP_LOG(0, "Warning", "Tracestate of %zu characters passed on as its first %zu", members.size(),
                comma == std::string_view::npos ? 0 : comma);
      if (comma == std::string_view::npos) return;
      members = members.substr(0, comma);
    }
    append(kName);
    append(members);
    append("\n");
  }
};

// A header value without the blanks around it (they are no part of an HTTP field value), cut in place.
char* trimValue(char* value) {
  while (*value == ' ' || *value == '\t') ++value;
  size_t n = std::strlen(value);
  while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) --n;
  value[n] = 0;
  return value;
}

// Takes one header field into the record when its name is a trace-context header whose standard is on. The
// first field of a name is kept (B3 reads the first); the traceparent fields are counted, as two of them are no
// valid value; the tracestate fields are joined in order into one list in `joined` (kHeaderCopySize bytes).
void collectField(Propheaderdata* pdata, std::string_view name, const char* value, int* sawTraceparent,
                  char* joined, size_t& joinedUsed) {
  struct Row {
    const char* name;
    PropagationHeaderSupported standard;
    const char* Propheaderdata::*member;
  };
  static constexpr Row kRows[] = {
      {"traceparent", HEADER_OPENTELEMETRY, &Propheaderdata::OTL_traceparent},
      {"tracestate", HEADER_OPENTELEMETRY, &Propheaderdata::OTL_tracestate},
      {"X-B3-TraceId", HEADER_XB3, &Propheaderdata::XB3_traceID},
      {"X-B3-ParentSpanId", HEADER_XB3, &Propheaderdata::XB3_ParentSpanId},
      {"X-B3-SpanId", HEADER_XB3, &Propheaderdata::XB3_SpanId},
      {"X-B3-Sampled", HEADER_XB3, &Propheaderdata::XB3_sampled},
      {"b3", HEADER_B3, &Propheaderdata::B3},
  };
  for (const Row& row : kRows) {
    if (name.size() != std::strlen(row.name) || strncasecmp(name.data(), row.name, name.size()) != 0) continue;
    if (!isOn(row.standard)) return;
    if (row.member == &Propheaderdata::OTL_tracestate) {
      const size_t n = std::strlen(value);
      if (joinedUsed + n + 2 > kHeaderCopySize) return;  // cannot happen: the fields come from a copy of that size
      if (joinedUsed > 0) joined[joinedUsed++] = ',';
      std::memcpy(joined + joinedUsed, value, n + 1);
      joinedUsed += n;
      pdata->OTL_tracestate = joined;
      return;
    }
    if (row.member == &Propheaderdata::OTL_traceparent) {
      ++pdata->traceparentFields;
      if (sawTraceparent) *sawTraceparent = 1;
    }
    if (!(pdata->*row.member)) pdata->*row.member = value;
    return;
  }
}

// Copies at most 4,095 characters of the buffer, splits it at `separator` and feeds each "name$value" entry
// to the record.
void collectHeaders(const char* buffer, char separator, Propheaderdata* pdata, int* sawTraceparent, char* copy,
                    char* joined) {
  const size_t copied = strnlen(buffer, kHeaderCopySize - 1);
  std::memcpy(copy, buffer, copied);
  copy[copied] = 0;
  size_t joinedUsed = 0;
  char* entries[kMaxHeaderEntries];  // the first n are set by the split
  const char sep[2] = {separator, 0};
  int n = qxlb_get_tokens_with_multi_delimiter(copy, entries, sep, kMaxHeaderEntries);
  for (int i = 0; i < n; ++i) {
    char* dollar = std::strchr(entries[i], '$');
    if (!dollar) continue;
    *dollar = 0;
    collectField(pdata, entries[i], trimValue(dollar + 1), sawTraceparent, joined, joinedUsed);
  }
}

}  // namespace

void formatSpanId(char* out, int size, long long id) {
  std::snprintf(out, static_cast<size_t>(size), "%016llx", static_cast<unsigned long long>(id));
}

bool isTraceContextOn() {
  return traceContextSwitch() && (isOn(HEADER_OPENTELEMETRY) || isOn(HEADER_XB3) || isOn(HEADER_B3));
}

void init_propagation_header(Propheaderdata* pdata) {
  if (pdata) *pdata = Propheaderdata{};
}

int ValidateTraceId(const char* traceID) { return traceID && isHexId(traceID, kTraceIdDigits, true) ? 1 : 0; }

int Validate_traceparent(QXPerThreadData_t* qxTD, Propheaderdata* pdata) {
  if (!qxTD || !pdata || !pdata->OTL_traceparent || pdata->traceparentFields > 1) return 0;
  Traceparent tp;
  if (!parseTraceparent(pdata->OTL_traceparent, tp)) return 0;
  char traceId[kTraceIdDigits + 1];
  char parentId[kSpanIdDigits + 1];
  std::snprintf(traceId, sizeof traceId, "%.*s", static_cast<int>(tp.traceId.size()), tp.traceId.data());
  std::snprintf(parentId, sizeof parentId, "%.*s", static_cast<int>(tp.parentId.size()), tp.parentId.data());
  OTL_storeData(qxTD, tp.version, tp.flags & kDefinedFlags, traceId, parentId);
  return 1;
}

int OTL_headerValidator(QXPerThreadData_t* qxTD, Propheaderdata* pdata, int OTL_flag) {
  if (!OTL_flag || !qxTD || !pdata) return 0;
  if (!Validate_traceparent(qxTD, pdata)) {
    logRefused("traceparent", pdata->OTL_traceparent);
    return 0;
  }
  storeTracestate(qxTD, pdata->OTL_tracestate);
  return 1;
}

// X-B3: a trace id and a span id; the parent span id is absent on a root span, and an absent sampling state
// defers the decision. A deny ("0") with valid ids is a context too, passed on as not sampled.
int validate_xb3(QXPerThreadData_t* qxTD, Propheaderdata* pdata) {
  if (!qxTD || !pdata || !pdata->XB3_traceID || !pdata->XB3_SpanId) return 0;
  char traceId[kTraceIdDigits + 1];
  char spanId[kSpanIdDigits + 1];
  char parentSpan[kSpanIdDigits + 1];
  int sampled = pdata->XB3_sampled ? b3Sampled(pdata->XB3_sampled) : kDeferredSampled;
  if (sampled < 0 || !b3TraceId(pdata->XB3_traceID, traceId) || !b3SpanId(pdata->XB3_SpanId, spanId) ||
      (pdata->XB3_ParentSpanId && !b3SpanId(pdata->XB3_ParentSpanId, parentSpan))) {
    logRefused("X-B3", pdata->XB3_traceID);
    return 0;
  }
  OTL_storeData(qxTD, qxTD->OTL_version, sampled, traceId, spanId);
  return 2;
}

// b3: trace id and span id, then the sampling state and the parent span id, both optional. A header of the
// sampling state alone carries no ids to keep.
int validate_b3(QXPerThreadData_t* qxTD, Propheaderdata* pdata) {
  if (!qxTD || !pdata || !pdata->B3) return 0;
  std::string_view f[4];
  char traceId[kTraceIdDigits + 1];
  char spanId[kSpanIdDigits + 1];
  char parentSpan[kSpanIdDigits + 1];
  const size_t n = splitDashFields(pdata->B3, f, 4);
  int sampled = -1;
  bool valid = n >= 2 && n <= 4 && (sampled = n >= 3 ? b3Sampled(f[2]) : kDeferredSampled) >= 0 &&
               b3TraceId(f[0], traceId) && b3SpanId(f[1], spanId) && (n < 4 || b3SpanId(f[3], parentSpan));
  if (!valid) {
    logRefused("b3", pdata->B3);
    return 0;
  }
  OTL_storeData(qxTD, qxTD->OTL_version, sampled, traceId, spanId);
  return 3;
}

void Validate_propheader(QXPerThreadData_t* qxTD, Propheaderdata* pdata, int OTL_flag) {
  if (!qxTD || !pdata) return;
  bool w3c = isOn(HEADER_OPENTELEMETRY);
  int result = 0;
  int w3cResult = 0;
  if (w3c) result = w3cResult = OTL_headerValidator(qxTD, pdata, OTL_flag);
  // B3 reads its single header before the multiple ones.
  if (result == 0 && isOn(HEADER_B3)) result = validate_b3(qxTD, pdata);
  if (result == 0 && isOn(HEADER_XB3)) result = validate_xb3(qxTD, pdata);
  if (result == 0 && (w3c || isOn(HEADER_XB3) || isOn(HEADER_B3))) OTL_generate_traceparent(qxTD);
  if (w3cResult == 0 && w3c) generatetracestate(qxTD);
}

bool isForwardedTracestate(const char* tracestate) {
  std::string_view v(tracestate);
  auto printable = [](char c) { return c >= 0x20 && c <= 0x7e; };
  return v.size() <= QX_TRACESTATE_MAX && std::all_of(v.begin(), v.end(), printable);
}

bool adoptForwardedTraceContext(QXPerThreadData_t* qxTD, const char* traceId, const char* parentId,
                                const char* tracestate, int version, int flags) {
  if (!qxTD) return false;
  bool ok = true;
  if (!traceId && !parentId) {
    qxTD->OTL_version = version;
    qxTD->OTL_traceflag = flags;
  } else if (traceId && parentId && isHexId(traceId, kTraceIdDigits, true) && isHexId(parentId, kSpanIdDigits, true)) {
    OTL_storeData(qxTD, version, flags, traceId, parentId);
  } else {
    logForwardedRefused("trace ids", traceId ? traceId : parentId);
    ok = false;
  }
  if (tracestate && !isForwardedTracestate(tracestate)) {
    logForwardedRefused("tracestate", tracestate);
    ok = false;
  } else if (tracestate) {
    replaceTracestate(qxTD, tracestate);
  }
  return ok;
}

void OTL_storeData(QXPerThreadData_t* qxTD, int OTL_version, int OTL_traceflag, const char* OTL_traceID,
                   const char* OTL_parentID) {
  if (!qxTD) return;
  qxTD->OTL_version = OTL_version;
  qxTD->OTL_traceflag = OTL_traceflag;
  storeText(qxTD->OTL_traceID, orEmpty(OTL_traceID));
  storeText(qxTD->OTL_parentID, orEmpty(OTL_parentID));
}

int OTL_generate_traceparent(QXPerThreadData_t* qxTD) {
  if (!qxTD) return 1;
  char traceId[kTraceIdDigits + 1];
  char parentId[kSpanIdDigits + 1];
  std::snprintf(traceId, sizeof traceId, "%016llx%016llx", 0ULL, rootId(qxTD));
  std::snprintf(parentId, sizeof parentId, "%016llx", rootId(qxTD));
  OTL_storeData(qxTD, 0, 1, traceId, parentId);
  return 1;
}

void generatetracestate(QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  char out[QX_TRACESTATE_MAX + 1];
  writeOwnMember(qxTD, out);
  replaceTracestate(qxTD, out);
}

char* base64Encoder(const char* input_str, int len_str) {
  if (!input_str || len_str < 0) len_str = 0;
  int size = 4 * ((len_str + 2) / 3) + 1;
  auto* out = static_cast<char*>(std::calloc(static_cast<size_t>(size), 1));
  if (!out) return nullptr;
  kylb_encode_base64_ex(reinterpret_cast<const unsigned char*>(input_str ? input_str : ""), len_str,
                        reinterpret_cast<unsigned char*>(out), size - 1);
  return out;
}

void OTL_headers(QXPerThreadData_t* qxTD, const char* buffer) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !buffer || !*buffer || !traceContextSwitch()) return;
  const char* type = app->QXBCISetting.agentType;
  char separator = type && strcasecmp(type, "Python") == 0 ? '|' : '\x7f';
  readTraceContextHeaders(qxTD, buffer, separator);
}

void readTraceContextHeaders(QXPerThreadData_t* qxTD, const char* buffer, char separator) {
  if (!qxTD || !buffer || !*buffer || !isTraceContextOn()) return;
  Propheaderdata pdata;
  init_propagation_header(&pdata);
  int sawTraceparent = 0;
  char copy[kHeaderCopySize];
  char joinedTracestate[kHeaderCopySize];
  collectHeaders(buffer, separator, &pdata, &sawTraceparent, copy, joinedTracestate);
  Validate_propheader(qxTD, &pdata, sawTraceparent);
}

void ensureTraceIds(QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  if (!qxTD->OTL_traceID || !qxTD->OTL_parentID) OTL_generate_traceparent(qxTD);
  if (!qxTD->OTL_tracestate && isOn(HEADER_OPENTELEMETRY)) generatetracestate(qxTD);
  if (!qxTD->trans_span_id[0]) formatSpanId(qxTD->trans_span_id, sizeof qxTD->trans_span_id, qxTD->flowpathInstance);
}

void get_propagation_header(QXPerThreadData_t* qxTD, char* str) {
  if (!str) return;
  str[0] = 0;
  if (!qxTD || !traceContextSwitch()) return;
  bool w3c = isOn(HEADER_OPENTELEMETRY), xb3 = isOn(HEADER_XB3), b3 = isOn(HEADER_B3);
  if (!w3c && !xb3 && !b3) return;
  ensureTraceIds(qxTD);
  const char* trace = orEmpty(qxTD->OTL_traceID);
  const OutgoingSpan span = outgoingSpan(qxTD);
  const bool parent = span.parent[0] != 0;
  // The fixed-size lines are made first, so that a long tracestate gives up members rather than them.
  char traceparent[128] = "", xb3Lines[256] = "", b3Line[160] = "";
  size_t xb3Length = 0, b3Length = 0;
  if (w3c) {
    char value[100];
    formatTraceparent(value, sizeof value, qxTD, span);
    formatLine(traceparent, sizeof traceparent, "traceparent:%s\n", value);
  }
  if (xb3)
    xb3Length = formatLine(xb3Lines, sizeof xb3Lines, "X-B3-TraceId:%s\n%s%s%sX-B3-SpanId:%s\nX-B3-Sampled:%s\n",
                           trace, parent ? "X-B3-ParentSpanId:" : "", span.parent, parent ? "\n" : "", span.span,
                           sampledText(qxTD));
  if (b3)
    b3Length = formatLine(b3Line, sizeof b3Line, "b3:%s-%s-%s%s%s", trace, span.span, sampledText(qxTD),
                          parent ? "-" : "", span.parent);
  PropagationBlock block{str};
  if (w3c && traceparent[0]) {
    block.append(traceparent);
    block.appendTracestate(orEmpty(qxTD->OTL_tracestate), xb3Length + b3Length);
  }
  block.append(std::string_view(xb3Lines, xb3Length));
  block.append(std::string_view(b3Line, b3Length));
  QX_CTRL_LOG(1, "Info", "Propagation header: %s", str);
}

char* get_otl_traceparent_header(QXPerThreadData_t* qxTD) {
  if (!qxTD) return nullptr;
  if (traceContextSwitch()) ensureTraceIds(qxTD);
  if (!qxTD->OTL_traceID) return nullptr;
  auto* text = static_cast<char*>(std::calloc(QX_PROPAGATION_HEADER_SIZE, 1));
  if (!text) return nullptr;
  formatTraceparent(text, QX_PROPAGATION_HEADER_SIZE, qxTD, outgoingSpan(qxTD));
  return text;
}

const char* get_otl_tracestate_header(QXPerThreadData_t* qxTD) {
  if (!qxTD) return nullptr;
  if (traceContextSwitch()) ensureTraceIds(qxTD);
  return qxTD->OTL_tracestate;
}

long long get_otl_parentID(QXPerThreadData_t* qxTD) { return qxTD ? qxTD->flowpathInstance : 0; }
