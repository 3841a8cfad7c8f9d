#include "qx_span.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "QXMethodManager.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXTraceContext.h"
#include "QXInstance.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "qxlb_wall_clock.h"
#include "QXBCISettings.h"

std::atomic<unsigned> arSpanType[SPAN_TYPE_COUNT] = {};

namespace {

bool isOn(span_message_type kind) { return arSpanType[kind].load(std::memory_order_relaxed) == 1; }

void copyText(char* dst, size_t size, std::string_view src) {
  size_t n = std::min(src.size(), size - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8Length(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(0);
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((byte(i) & 0xc0) != 0x80) return 0;
  if (n == 3 && ((c == 0xe0 && byte(1) < 0xa0) || (c == 0xed && byte(1) > 0x9f))) return 0;
  if (n == 4 && ((c == 0xf0 && byte(1) < 0x90) || (c == 0xf4 && byte(1) > 0x8f))) return 0;
  return n;
}

// A JSON string value: quotes, backslashes and control characters escaped, a byte that is no UTF-8 replaced.
void appendJsonText(std::string& out, std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(v.substr(i));
      if (n) out.append(v.substr(i, n));
      else out.append("\\ufffd");
      i += n ? n : 1;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out.append(esc);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

// The members of one span, each a JSON string: " \"name\":\"value\"," pieces.
class SpanText {
 public:
  SpanText() { text_.reserve(4096); }
  SpanText& open(const char* prefix) {
    text_.append(prefix);
    return *this;
  }
  // ` "key":"value"` followed by `tail` ("," or " }" ...).
  SpanText& member(const char* key, std::string_view value, const char* tail = ",") {
    text_.append(" \"").append(key).append("\":\"");
    appendJsonText(text_, value);
    text_.append("\"").append(tail);
    return *this;
  }
  SpanText& number(const char* key, long long value, const char* tail = ",") {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lld", value);
    return member(key, digits, tail);
  }
  char* release() const { return strdup(text_.c_str()); }
  // Runs `build` on a new span text and returns the text, or null when memory runs out.
  template <typename Build>
  static char* make(Build build) {
    try {
      SpanText span;
      build(span);
      return span.release();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

 private:
  std::string text_;
};

const char* orEmpty(const char* t) { return t ? t : ""; }

std::string_view transactionName(const QXPerThreadData_t* s) {
  if (s->tlBTObj && s->tlBTObj->bt_name) return s->tlBTObj->bt_name;
  return s->tlURL;
}

std::string_view dbName(const Span_Callouts_Fields& f) {
  for (const char* verb : {"SELECT", "INSERT", "UPDATE", "DELETE"})
    if (std::strstr(f.url_query, verb)) return verb;
  return f.host;
}

struct SpanTimes {
  char start[50];
  char end[50];
  long long duration;  // µs, 0 unless the end lies after the start
  SpanTimes(apr_time_t from, apr_time_t to) : duration(to > from ? to - from : 0) {
    spanDateTimeFormat(start, from);
    spanDateTimeFormat(end, to);
  }
};

// The members from "name" to "status" of a span of kind `stype`: the transaction's own span, or the span
// of the callout whose descriptor is `mPP` (none: a callout without callout values). The transaction's
// trace ids are made first when it has none.
void MakeCommonHeaders(SpanText& span, QXPerThreadData_t* qxTD, const methodPropProperties* mPP,
                       span_message_type stype) {
  ensureTraceIds(qxTD);
  std::string_view name;
  const char* spanId;
  const char* parentId;
  const char* kind;
  apr_time_t from, to;
  if (stype == SPAN_TYPE_TRANSACTION) {
    name = transactionName(qxTD);
    spanId = qxTD->trans_span_id;
    parentId = orEmpty(qxTD->OTL_parentID);
    from = qxTD->fpStartTimeforReset;
    to = qxlb_wall_us();
    kind = "SERVER";
  } else {
    static const Span_Callouts_Fields kNone{};
    const Span_Callouts_Fields& f = mPP ? qxTD->spanFields : kNone;
    name = !mPP                           ? std::string_view("none")
           : stype == SPAN_TYPE_DB_CALLOUT ? dbName(f)
           : f.url_query[0]                ? std::string_view(f.url_query)
                                           : std::string_view(f.host);
    spanId = f.callout_span_id;
    parentId = qxTD->trans_span_id;
    from = f.start_time;
    to = f.end_time;
    kind = "CLIENT";
  }
  const SpanTimes times(from, to);
  span.open("{")
      .member("name", name)
      .member("trace_id", orEmpty(qxTD->OTL_traceID))
      .member("span_id", spanId)
      .member("parent_span_id", parentId)
      .member("start_time", times.start)
      .member("end_time", times.end)
      .number("duration", times.duration)
      .member("span.kind", kind)
      .number("status", qxTD->tlStatusCode);
}

// The start of the attributes object: the server's and the calling thread's names and ids.
void MakeCommonAttributes(SpanText& span, const QXPerThreadData_t* /*qxTD*/) {
  QXProxyInstance_t* app = qxCurrentInstance();
  char threadName[16] = "";
  pthread_getname_np(pthread_self(), threadName, sizeof threadName);
  span.open(" \"attributes\": {")
      .member("net.peer.name", app ? app->QXBCISetting.serverIp : "")
      .member("net.host.name", orEmpty(getAppServerName()))
      .member("service.name", orEmpty(getTierName()))
      .number("thread.id", qxlb_gettid())
      .member("thread.name", threadName);
}

// The span of a callout of `kind` from the transaction's callout fields; a callout without a descriptor
// shows no callout values.
char* calloutSpan(QXPerThreadData_t* s, methodPropProperties* mPP, span_message_type kind) {
  if (!s || !isOn(kind)) return nullptr;
  static const Span_Callouts_Fields kNone{};
  const Span_Callouts_Fields& f = mPP ? s->spanFields : kNone;
  return SpanText::make([&](SpanText& span) {
    MakeCommonHeaders(span, s, mPP, kind);
    MakeCommonAttributes(span, s);
    if (kind == SPAN_TYPE_HTTP_CALLOUT) {
      span.member("http.url", f.url_query).member("net.sock.peer.name", f.host);
      span.member("net.sock.peer.port", f.port, " }");
    } else {
      const char* statementKey = std::strcmp(f.dbtype, "mongodb") == 0 ? "db.operation" : "db.statement";
      span.member("db.name", f.host).member("net.peer.port", f.port).member("db.system", f.dbtype);
      span.member(statementKey, f.url_query, " }");
    }
    span.open("}");
  });
}

// Splits a copy of a "|" backend description (at most 2,047 characters) into `fields`; their number.
int splitBackend(const char* text, char* copy, char** fields, int max) {
  std::snprintf(copy, 2048, "%s", text);
  return qxlb_get_tokens_with_multi_delimiter(copy, fields, "|", max);
}

}  // namespace

void spanDateTimeFormat(char* str_time, apr_time_t t) {
  if (!str_time) return;
  time_t secs = static_cast<time_t>(t / APR_USEC_PER_SEC);
  long long micros = t % APR_USEC_PER_SEC;
  if (micros < 0) {
    micros += APR_USEC_PER_SEC;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  size_t n = strftime(str_time, 50, "%Y-%m-%dT%H:%M:%S.", &tm);
  std::snprintf(str_time + n, 50 - n, "%06lld", micros);
}

char* GenerateTransactionSpan(QXPerThreadData_t* qxTD) {
  if (!qxTD || !isOn(SPAN_TYPE_TRANSACTION)) return nullptr;
  return SpanText::make([&](SpanText& span) {
    MakeCommonHeaders(span, qxTD, nullptr, SPAN_TYPE_TRANSACTION);
    MakeCommonAttributes(span, qxTD);
    span.number("http.status_code", qxTD->tlStatusCode).member("http.url", qxTD->tlURL, " }").open("}");
  });
}

char* GenerateHTTPCalloutSpan(QXPerThreadData_t* qxTD, methodPropProperties* mPP) {
  return calloutSpan(qxTD, mPP, SPAN_TYPE_HTTP_CALLOUT);
}

char* GenerateDBCalloutSpan(QXPerThreadData_t* qxTD, methodPropProperties* mPP) {
  return calloutSpan(qxTD, mPP, SPAN_TYPE_DB_CALLOUT);
}

void startCalloutSpan(QXPerThreadData_t* qxTD, int type, const char* statement) {
  if (!qxTD) return;
  Span_Callouts_Fields& f = qxTD->spanFields;
  f.start_time = qxlb_wall_us();
  f.end_time = 0;
  f.host[0] = f.port[0] = f.dbtype[0] = f.url_query[0] = 0;
  formatSpanId(f.callout_span_id, sizeof f.callout_span_id, generate_flowpath_instance());
  copyText(qxTD->callout_span_id, sizeof qxTD->callout_span_id, f.callout_span_id);
  if (type != 2 || !statement) return;
  copyText(f.url_query, sizeof f.url_query, statement);
  for (char* c = f.url_query; *c; ++c)
    if (static_cast<unsigned char>(*c) < 0x20) *c = ' ';
}

void leaveCalloutSpan(QXPerThreadData_t* qxTD) {
  if (qxTD) qxTD->callout_span_id[0] = 0;
}

char* endCalloutSpan(QXPerThreadData_t* qxTD, methodPropProperties* mPP, const char* escapedBackend) {
  if (!qxTD || !mPP || (mPP->type != 1 && mPP->type != 2)) return nullptr;
  qxTD->spanFields.end_time = qxlb_wall_us();
  if (mPP->type == 1) {
    if (escapedBackend) fetchHTTPFields(escapedBackend, qxTD);
    return GenerateHTTPCalloutSpan(qxTD, mPP);
  }
  if (escapedBackend) fetchDBFields(escapedBackend, qxTD);
  return GenerateDBCalloutSpan(qxTD, mPP);
}

void fetchHTTPFields(const char* http_host, QXPerThreadData_t* qxTD) {
  if (!http_host || !qxTD) return;
  Span_Callouts_Fields& f = qxTD->spanFields;
  f.url_query[0] = 0;
  char copy[2048];
  char* fields[8] = {};
  if (splitBackend(http_host, copy, fields, 8) > 3) {
    copyText(f.host, sizeof f.host, fields[1]);
    copyText(f.port, sizeof f.port, fields[2]);
    copyText(f.url_query, sizeof f.url_query, fields[3]);
  } else {
    copyText(f.host, sizeof f.host, http_host);
  }
}

void fetchDBFields(const char* db_host, QXPerThreadData_t* qxTD) {
  if (!db_host || !qxTD) return;
  Span_Callouts_Fields& f = qxTD->spanFields;
  char copy[2048];
  char* fields[8] = {};
  if (splitBackend(db_host, copy, fields, 8) > 5) {
    copyText(f.host, sizeof f.host, fields[5]);
    copyText(f.port, sizeof f.port, fields[2]);
    copyText(f.dbtype, sizeof f.dbtype, fields[4]);
  } else {
    copyText(f.host, sizeof f.host, db_host);
  }
}
