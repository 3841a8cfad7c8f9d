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
#include "qx_agent.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr const char* kOwnKey = "torvelan";
constexpr size_t kTraceIdDigits = 32;
constexpr size_t kSpanIdDigits = 16;
constexpr int kHeaderCopySize = 4096;  // the header buffer is read up to 4,095 characters
constexpr int kMaxHeaderEntries = 1024;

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

// Splits at every '-', keeping empty fields; false when there are not exactly `count` fields.
bool splitDashFields(std::string_view text, std::string_view* fields, size_t count) {
  size_t n = 0;
  while (true) {
    size_t dash = text.find('-');
    if (n == count) return false;
    fields[n++] = text.substr(0, dash);
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  return n == count;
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

// B3 sampling state: "1" and "d" (debug) sample, "0" does not; anything else is -1.
int b3Sampled(std::string_view v) {
  if (v == "1" || v == "d") return 1;
  if (v == "0") return 0;
  return -1;
}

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

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
}

// W3C key: lcalpha 0*255(keychar), or tenant@system (tenant: lcalpha/digit 0*240(keychar); system: lcalpha
// 0*13(keychar)).
bool isTracestateKey(std::string_view key) {
  auto part = [](std::string_view p, size_t maxLen, bool digitFirst) {
    if (p.empty() || p.size() > maxLen) return false;
    char first = p[0];
    if (!((first >= 'a' && first <= 'z') || (digitFirst && first >= '0' && first <= '9'))) return false;
    return std::all_of(p.begin(), p.end(), isKeyChar);
  };
  size_t at = key.find('@');
  if (at == std::string_view::npos) return part(key, 256, false);
  return part(key.substr(0, at), 241, true) && part(key.substr(at + 1), 14, false);
}

// W3C value: 1 to 256 printable characters other than ',' and '=', blanks allowed but not last.
bool isTracestateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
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

// The own member ("torvelan=" and the Base64 form of the stored parent id) into `out`; its length.
size_t writeOwnMember(QXPerThreadData_t* s, char* out) {
  const char* parent = s->OTL_parentID ? s->OTL_parentID : "";
  char encoded[QX_TRACESTATE_MAX + 1];
  int len = static_cast<int>(strnlen(parent, 1023));
  int written = kylb_encode_base64_ex(reinterpret_cast<const unsigned char*>(parent), len,
                                      reinterpret_cast<unsigned char*>(encoded), sizeof encoded - 1);
  encoded[std::max(written, 0)] = 0;
  int n = std::snprintf(out, QX_TRACESTATE_MAX + 1, "%s=%s", kOwnKey, encoded);
  return static_cast<size_t>(std::clamp(n, 0, QX_TRACESTATE_MAX));
}

// The tracestate passed on: the own member leftmost, then the incoming members that are well formed, without
// an earlier own member, at most 32 members and 2,047 characters in all (whole members only).
void storeTracestate(QXPerThreadData_t* s, const char* incoming) {
  char out[QX_TRACESTATE_MAX + 1];
  size_t used = writeOwnMember(s, out);
  int members = 1;
  std::string_view rest(incoming ? incoming : "");
  while (!rest.empty() && members < QX_TRACESTATE_MAX_MEMBERS) {
    size_t comma = rest.find(',');
    std::string_view member = trimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (member.empty()) continue;
    size_t eq = member.find('=');
    if (eq == std::string_view::npos || !isTracestateKey(member.substr(0, eq)) ||
        !isTracestateValue(member.substr(eq + 1))) {
      QX_FP_LOG(0, "Warning", "Malformed tracestate member skipped (length %zu)", member.size());
      continue;
    }
    if (member.substr(0, eq) == kOwnKey) continue;
    if (used + 1 + member.size() > QX_TRACESTATE_MAX) break;
    appendWhole(out, used, ",");
    appendWhole(out, used, member);
    ++members;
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

// Copies at most 4,095 characters of the buffer, splits it at `separator` and feeds each "name$value" entry
// to the record.
void collectHeaders(const char* buffer, char separator, Propheaderdata* pdata, int* sawTraceparent, char* copy) {
  const size_t copied = strnlen(buffer, kHeaderCopySize - 1);
  std::memcpy(copy, buffer, copied);
  copy[copied] = 0;
  char* entries[kMaxHeaderEntries];  // the first n are set by the split
  const char sep[2] = {separator, 0};
  int n = qxlb_get_tokens_with_multi_delimiter(copy, entries, sep, kMaxHeaderEntries);
  for (int i = 0; i < n; ++i) {
    char* dollar = std::strchr(entries[i], '$');
    if (!dollar) continue;
    *dollar = 0;
    collectTraceContextHeader(pdata, entries[i], dollar + 1, sawTraceparent);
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

bool collectTraceContextHeader(Propheaderdata* pdata, std::string_view name, const char* value, int* sawTraceparent) {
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
  if (!pdata || !value) return false;
  for (const Row& row : kRows) {
    if (name.size() != std::strlen(row.name) || strncasecmp(name.data(), row.name, name.size()) != 0) continue;
    if (!isOn(row.standard)) return false;
    pdata->*row.member = value;
    if (row.member == &Propheaderdata::OTL_traceparent && sawTraceparent) *sawTraceparent = 1;
    return true;
  }
  return false;
}

int ValidateTraceId(const char* traceID) { return traceID && isHexId(traceID, kTraceIdDigits, true) ? 1 : 0; }

int Validate_traceparent(QXPerThreadData_t* qxTD, Propheaderdata* pdata) {
  if (!qxTD || !pdata || !pdata->OTL_traceparent) return 0;
  std::string_view f[4];
  if (!splitDashFields(pdata->OTL_traceparent, f, 4)) return 0;
  int version = hexByte(f[0]);
  int flags = hexByte(f[3]);
  if (version < 0 || version == 0xff || flags < 0) return 0;
  if (!isHexId(f[1], kTraceIdDigits, true) || !isHexId(f[2], kSpanIdDigits, true)) return 0;
  char traceId[kTraceIdDigits + 1];
  char parentId[kSpanIdDigits + 1];
  std::snprintf(traceId, sizeof traceId, "%.*s", static_cast<int>(f[1].size()), f[1].data());
  std::snprintf(parentId, sizeof parentId, "%.*s", static_cast<int>(f[2].size()), f[2].data());
  OTL_storeData(qxTD, version, flags, traceId, parentId);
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

int validate_xb3(QXPerThreadData_t* qxTD, Propheaderdata* pdata) {
  if (!qxTD || !pdata || !pdata->XB3_traceID || !pdata->XB3_ParentSpanId || !pdata->XB3_SpanId) return 0;
  char traceId[kTraceIdDigits + 1];
  char spanId[kSpanIdDigits + 1];
  char parentSpan[kSpanIdDigits + 1];
  int sampled = b3Sampled(orEmpty(pdata->XB3_sampled));
  if (sampled <= 0 || !b3TraceId(pdata->XB3_traceID, traceId) || !b3SpanId(pdata->XB3_SpanId, spanId) ||
      !b3SpanId(pdata->XB3_ParentSpanId, parentSpan)) {
    logRefused("X-B3", pdata->XB3_traceID);
    return 0;
  }
  OTL_storeData(qxTD, qxTD->OTL_version, sampled, traceId, spanId);
  return 2;
}

int validate_b3(QXPerThreadData_t* qxTD, Propheaderdata* pdata) {
  if (!qxTD || !pdata || !pdata->B3) return 0;
  std::string_view f[4];
  char traceId[kTraceIdDigits + 1];
  char spanId[kSpanIdDigits + 1];
  char parentSpan[kSpanIdDigits + 1];
  int sampled = -1;
  bool valid = splitDashFields(pdata->B3, f, 4) && (sampled = b3Sampled(f[2])) >= 0 && b3TraceId(f[0], traceId) &&
               b3SpanId(f[1], spanId) && b3SpanId(f[3], parentSpan);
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
  if (result == 0 && isOn(HEADER_XB3)) result = validate_xb3(qxTD, pdata);
  if (result == 0 && isOn(HEADER_B3)) result = validate_b3(qxTD, pdata);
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
  collectHeaders(buffer, separator, &pdata, &sawTraceparent, copy);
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
  // The fixed-size lines are made first, so that a long tracestate gives up members rather than them.
  char traceparent[128] = "", xb3Lines[256] = "", b3Line[160] = "";
  size_t xb3Length = 0, b3Length = 0;
  if (w3c)
    formatLine(traceparent, sizeof traceparent, "traceparent:%02x-%s-%s-%02x\n", qxTD->OTL_version & 0xff, trace,
               qxTD->trans_span_id, qxTD->OTL_traceflag & 0xff);
  if (xb3)
    xb3Length = formatLine(xb3Lines, sizeof xb3Lines,
                           "X-B3-TraceId:%s\nX-B3-ParentSpanId:%s\nX-B3-SpanId:%s\nX-B3-Sampled:%s\n", trace,
                           qxTD->trans_span_id, qxTD->callout_span_id, sampledText(qxTD));
  if (b3)
    b3Length = formatLine(b3Line, sizeof b3Line, "B3:%s-%s-%s-%s", trace, qxTD->callout_span_id, sampledText(qxTD),
                          qxTD->trans_span_id);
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
  std::snprintf(text, QX_PROPAGATION_HEADER_SIZE, "%02x-%s-%016llx-%02x", qxTD->OTL_version & 0xff,
                qxTD->OTL_traceID, static_cast<unsigned long long>(qxTD->flowpathInstance),
                qxTD->OTL_traceflag & 0xff);
  return text;
}

const char* get_otl_tracestate_header(QXPerThreadData_t* qxTD) {
  if (!qxTD) return nullptr;
  if (traceContextSwitch()) ensureTraceIds(qxTD);
  return qxTD->OTL_tracestate;
}

long long get_otl_parentID(QXPerThreadData_t* qxTD) { return qxTD ? qxTD->flowpathInstance : 0; }
