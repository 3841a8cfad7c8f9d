#include "QXMessageHandling.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "QXInstance.h"
#include "qxlb_mt_log.h"

namespace {

// ---- Enumeration texts ----

template <size_t N>
const char* textOf(const char* const (&texts)[N], int value) {
  return value >= 0 && static_cast<size_t>(value) < N ? texts[value] : "";
}

constexpr const char* kNames[] = {"", "MemoryProfillingRequest", "lock_profile_session_request",
                                  "application_mirex_inject"};
constexpr const char* kTypes[] = {"0", "1"};
constexpr const char* kComponents[] = {"Agent", "DotnetAgent", "KY", "UI", "QXC", "OTHERS"};
constexpr const char* kOperations[] = {"File", "None", "Forward", "Both", "Others"};
constexpr const char* kConnections[] = {"Same", "New"};
constexpr const char* kContentTypes[] = {"text", "json", "xml", "binary", "others"};

// ---- Percent escapes ----

// The escaped characters; %0D decodes to a line feed too but is never written.
constexpr std::string_view kEscaped = "\n !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case letters are no escape
}

// The character of an escape pair, or -1 when the pair is not one of the set.
int unescape(char hi, char lo) {
  int h = hexValue(hi), l = hexValue(lo);
  if (h < 0 || l < 0) return -1;
  int c = h * 16 + l;
  if (c == '\r') return '\n';
  return kEscaped.find(static_cast<char>(c)) != std::string_view::npos ? c : -1;
}

// ---- Header fields ----

std::string_view fieldValue(const char* value) { return value ? std::string_view(value) : std::string_view(); }

template <size_t N>
void takeText(char (&member)[N], const char* value, size_t cut) {
  std::snprintf(member, N, "%.*s", static_cast<int>(std::min(cut, N - 1)), value);
}

long long leadingNumber(const char* value) { return std::strtoll(value, nullptr, 10); }

// `value` is a prefix of one of `texts`, tried in order: its index, else -1.
template <size_t N>
int prefixIndex(const char* const (&texts)[N], const char* value) {
  std::string_view v = fieldValue(value);
  for (size_t i = 0; i < N; ++i)
    if (std::string_view(texts[i]).substr(0, v.size()) == v)
      return static_cast<int>(i);
  return -1;
}

struct NamedValue {
  const char* text;
  int value;
};

int exactValue(const NamedValue* table, size_t count, const char* value) {
  for (size_t i = 0; i < count; ++i)
    if (std::strcmp(table[i].text, value) == 0) return table[i].value;
  return -1;
}

constexpr NamedValue kSrcComps[] = {{"UI", 3}, {"QXC", 4}, {"Agent", 0}, {"KY", 2}, {"Others", 5}};
constexpr NamedValue kDestComps[] = {{"UI", 3}, {"QXC", 4}, {"Agent", 0}, {"KY", 2}, {"DotnetAgent", 1}};
constexpr const char* kNameTexts[] = {"MemoryProfillingRequest", "lock_profile_session_request",
                                      "application_mirex_inject"};
constexpr const char* kOperationTexts[] = {"None", "Forward", "File", "Both", "Others"};
constexpr MessageOperation_t kOperationValues[] = {QX_OPERATION_NONE, QX_OPERATION_FORWARD, QX_OPERATION_FILE,
                                                   QX_OPERATION_BOTH, QX_OPERATION_OTHERS};
constexpr const char* kContentTexts[] = {"json", "xml", "text", "binary", "others"};
constexpr MessageBodyType_t kContentValues[] = {QX_CONTENT_JSON, QX_CONTENT_XML, QX_CONTENT_TEXT, QX_CONTENT_BINARY,
                                                QX_CONTENT_OTHERS};
constexpr const char* kConnectionTexts[] = {"same", "new"};

using ApplyField = void (*)(QXMessage_t& m, const char* value);

struct HeaderKey {
  const char* name;
  ApplyField apply;
};

// A key names the first of these of which it is a prefix.
const HeaderKey kHeaderKeys[] = {
    {"Version", [](QXMessage_t& m, const char* v) { takeText(m.version, v, 4); }},
    {"TxnId", [](QXMessage_t& m, const char* v) { m.txnId = std::strtoull(v, nullptr, 10); }},
    {"SeqNo", [](QXMessage_t& m, const char* v) { m.seqNo = static_cast<uint32_t>(std::strtoul(v, nullptr, 10)); }},
    {"Timestamp", [](QXMessage_t&, const char*) {}},
    {"Priority", [](QXMessage_t& m, const char* v) { m.priority = static_cast<int8_t>(leadingNumber(v)); }},
    {"Encoding", [](QXMessage_t& m, const char* v) { takeText(m.encoding, v, 16); }},
    {"SrcComp",
     [](QXMessage_t& m, const char* v) {
       if (int c = exactValue(kSrcComps, std::size(kSrcComps), v); c >= 0) m.srcComp = static_cast<MessageComponent_t>(c);
     }},
    {"DestComp",
     [](QXMessage_t& m, const char* v) {
       if (int c = exactValue(kDestComps, std::size(kDestComps), v); c >= 0)
         m.destComp = static_cast<MessageComponent_t>(c);
     }},
    {"Tier", [](QXMessage_t& m, const char* v) { takeText(m.tier, v, 32); }},
    {"Server", [](QXMessage_t& m, const char* v) { takeText(m.server, v, 32); }},
    {"Instance", [](QXMessage_t& m, const char* v) { takeText(m.instance, v, 1023); }},
    {"MsgName",
     [](QXMessage_t& m, const char* v) {
       if (int i = prefixIndex(kNameTexts, v); i >= 0) m.msgName = static_cast<MessageName_t>(i + 1);
     }},
    {"MsgType",
     [](QXMessage_t& m, const char* v) {
       long long t = leadingNumber(v);
       if (t == 0 || t == 1) m.msgType = static_cast<MessageType_t>(t);
     }},
    {"Ack", [](QXMessage_t& m, const char* v) { m.ack = static_cast<int8_t>(leadingNumber(v)); }},
    {"Status", [](QXMessage_t& m, const char* v) { takeText(m.status, v, 8); }},
    {"Message", [](QXMessage_t& m, const char* v) { takeText(m.msg, v, 1024); }},
    {"Operation",
     [](QXMessage_t& m, const char* v) {
       if (int i = prefixIndex(kOperationTexts, v); i >= 0) m.operation = kOperationValues[i];
     }},
    {"SubOperation", [](QXMessage_t& m, const char* v) { takeText(m.subOperation, v, 1024); }},
    {"BWMID", [](QXMessage_t& m, const char* v) { takeText(m.BWMID, v, 1023); }},
    {"PODName", [](QXMessage_t& m, const char* v) { takeText(m.PODName, v, 1023); }},
    {"ContentType",
     [](QXMessage_t& m, const char* v) {
       if (int i = prefixIndex(kContentTexts, v); i >= 0) m.contentType = kContentValues[i];
     }},
    {"ContentLength", [](QXMessage_t& m, const char* v) { m.contentLen = leadingNumber(v); }},
    {"Connection",
     [](QXMessage_t& m, const char* v) {
       if (int i = prefixIndex(kConnectionTexts, v); i >= 0) m.connType = static_cast<MessageConnectionType_t>(i);
     }},
    {"TimeOut", [](QXMessage_t& m, const char* v) { m.timeout = static_cast<int>(leadingNumber(v)); }},
};

const HeaderKey* keyNamed(std::string_view key) {
  for (const HeaderKey& k : kHeaderKeys)
    if (std::string_view(k.name).substr(0, key.size()) == key) return &k;
  return nullptr;
}

void setInvalid(QXMessage_t* m) { std::snprintf(m->msg, sizeof m->msg, "%s", "invalid message"); }

// ---- Builders ----

const char* agentTypeText() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app && app->QXBCISetting.agentType ? app->QXBCISetting.agentType : "";
}

struct Now {
  char text[64];
  Now() { get_cur_date_time_r(text, sizeof text); }
};

// Formats one line; a line cut to the buffer still ends with its newline.
void formatHeader(char* out, size_t size, int* len, const char* format, ...) __attribute__((format(printf, 4, 5)));
void formatHeader(char* out, size_t size, int* len, const char* format, ...) {
  *len = 0;
  if (!out || size < 2) return;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(out, size, format, ap);
  va_end(ap);
  if (n < 0) {
    out[0] = '\0';
    return;
  }
  if (static_cast<size_t>(n) >= size) {
    n = static_cast<int>(size - 1);
    out[n - 1] = '\n';
  }
  *len = n;
}

unsigned long long txn(const QXMessage_t* m) { return static_cast<unsigned long long>(m->txnId); }

}  // namespace

const char* msgNameToString(int value) { return textOf(kNames, value); }
const char* msgTypeToString(int value) { return textOf(kTypes, value); }
const char* componentToString(int value) { return textOf(kComponents, value); }
const char* operationToString(int value) { return textOf(kOperations, value); }
const char* connTypeToString(int value) { return textOf(kConnections, value); }
const char* contentTypeToString(int value) { return textOf(kContentTypes, value); }

int parseHeaders(char* headers, QXMessage_t* QXMessage) {
  if (!headers || !QXMessage) return 1;
  char* pos = std::strchr(headers, ';');
  if (!pos) return 0;
  ++pos;
  // A trailing field not closed by ";" is not a field.
  while (char* end = std::strchr(pos, ';')) {
    *end = '\0';
    char* colon = std::strchr(pos, ':');
    if (!colon) {
      QX_LOG("CONTROL_THREAD", "Info", "Error Parsing message");
      setInvalid(QXMessage);
      return 1;
    }
    *colon = '\0';
    if (const HeaderKey* k = keyNamed(pos)) k->apply(*QXMessage, colon + 1);
    pos = end + 1;
  }
  return 0;
}

int parseRecdMessage(char* msg, QXMessage_t* QXMessage) {
  if (!QXMessage) return 1;
  if (parseHeaders(msg, QXMessage) != 0) {
    setInvalid(QXMessage);
    return 1;
  }
  return 0;
}

void decodeBody(const QXMessage_t* QXMessage, char* buff, size_t buff_len, int ignoreSpecialChars) {
  if (!buff || buff_len == 0) return;
  size_t out = 0;
  auto put = [&](char c) {
    if (out + 1 < buff_len) buff[out++] = c;
  };
  const char* p = QXMessage ? QXMessage->body : "";
  while (*p) {
    if (*p != '%') {
      put(ignoreSpecialChars && *p == '+' ? ' ' : *p);
      ++p;
      continue;
    }
    if (!p[1] || !p[2]) break;  // a cut escape ends the text
    if (int c = unescape(p[1], p[2]); c >= 0) put(static_cast<char>(c));
    p += 3;
  }
  buff[out] = '\0';
}

int encodeBody(const char* body, size_t blen, char** encMsg) {
  if (!encMsg) return -1;
  *encMsg = nullptr;
  if (!body) body = "";
  size_t n = strnlen(body, blen);
  auto* work = static_cast<char*>(std::calloc(3 * n + 1, 1));
  if (!work) return -1;
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c != 0 && kEscaped.find(static_cast<char>(c)) != std::string_view::npos) {
      work[out++] = '%';
      work[out++] = kHex[c >> 4];
      work[out++] = kHex[c & 15];
    } else {
      work[out++] = static_cast<char>(c);
    }
  }
  *encMsg = static_cast<char*>(std::malloc(out + 1));
  if (*encMsg) std::memcpy(*encMsg, work, out + 1);
  std::free(work);
  return *encMsg ? static_cast<int>(out) : -1;
}

void createMessage(const QXMessage_t* m, char* msg, size_t size, int* len) {
  Now now;
  formatHeader(msg, size, len,
               "QexalonMessage %s;Version:%s;TxnId:%llu;SeqNo:%u;TimeStamp:%s;Priority:%d;SrcComp:%s;DestComp:%s;"
               "Tier:%s;Server:%s;Instance:%s;MsgType:%s;ContentLength:%lld;Ack:%d;Encoding:%s;MsgName:%s;Status:%s;"
               "Message:%s;Operation:%s;SubOperation:%s;Connection:%s;ContentType:%s;TimeOut:%d;\n",
               m->version, m->version, txn(m), m->seqNo, now.text, m->priority, agentTypeText(),
               componentToString(m->destComp), m->tier, m->server, m->instance, msgTypeToString(m->msgType),
               static_cast<long long>(m->contentLen), m->ack, m->encoding, msgNameToString(m->msgName), m->status,
               m->msg, operationToString(m->operation), m->subOperation, connTypeToString(m->connType),
               contentTypeToString(m->contentType), m->timeout);
}

void createMessageForMutexLock(const QXMessage_t* m, char* msg, size_t size, int* len, const char* filename) {
  Now now;
  formatHeader(msg, size, len,
               "QexalonMessage %s;Version:%s;TxnId:%llu;SeqNo:%u;TimeStamp:%s;SrcComp:%s;DestComp:%s;Tier:%s;"
               "Server:%s;Instance:%s;MsgName:%s;MsgType:%s;Ack:%d;Status:%s;Operation:File;SubOperation:%s;"
               "ContentType:%s;ContentLength:%lld;Connection:%s;TimeOut:%d;Priority:%d;Encoding:%s\n",
               m->version, m->version, txn(m), m->seqNo, now.text, agentTypeText(), componentToString(m->destComp),
               m->tier, m->server, m->instance, msgNameToString(m->msgName), msgTypeToString(m->msgType), m->ack,
               m->status, filename ? filename : "", contentTypeToString(m->contentType),
               static_cast<long long>(m->contentLen), connTypeToString(m->connType), m->timeout, m->priority,
               m->encoding);
}

void createMessageForMirex(const QXMessage_t* m, char* msg, size_t size, int* len) {
  Now now;
  formatHeader(msg, size, len,
               "QexalonMessage %s;Version:%s;TxnId:%llu;SeqNo:%u;Priority:%d;Encoding:%s;SrcComp:%s;DestComp:UI;"
               "Tier:%s;Server:%s;Instance:%s;MsgName:%s;MsgType:%s;Status:%s;Message:%s;Operation:Forward;"
               "ContentLength:0;Ack:0;Connection:Same;TimeStamp:%s;ContentType:;TimeOut:%d;BWMID:%s;PODName:%s;\n",
               m->version, m->version, txn(m), m->seqNo, m->priority, m->encoding, agentTypeText(), m->tier,
               m->server, m->instance, msgNameToString(m->msgName), msgTypeToString(m->msgType), m->status,
               m->stop ? "Stopped" : "", now.text, m->timeout, m->BWMID, m->PODName);
}

void createErrorMsgRes(QXMessage_t* m, char* msg, size_t size, int* len) {
  m->seqNo++;
  Now now;
  formatHeader(msg, size, len,
               "QexalonMessage 2.0;Version:%s;TxnId:%llu;SeqNo:%u;TimeStamp:%s;Priority:0;SrcComp:%s;DestComp:%s;"
               "Tier:%s;Server:%s;Instance:%s;MsgType:1;ContentLength:0;Ack:0;Encoding:none;MsgName:%s;"
               "Status:Error;Message:%s\n",
               m->version, txn(m), m->seqNo, now.text, agentTypeText(), componentToString(m->destComp), m->tier,
               m->server, m->instance, msgNameToString(m->msgName), m->msg);
}
