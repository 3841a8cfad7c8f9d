// Feeds the texts a host hands to the tracing API (transaction names, cookies,
// header values, method names, SQL, URLs, backend names, error messages) to one
// traced request, and checks that every record the data pool takes is one
// line that begins with its record number, and that the stream the pool sends
// holds one record per line. A host text that smuggled a line break into a
// record would break the stream the collector reads line by line. The pool is
// live as under a running data thread, so the records written only then (new
// methods, new BTs) are written here too.
//
// With its switch byte on, the request also reads trace context and header
// buffers the host hands in: every span must parse as JSON, and no text the
// host puts on its outgoing calls (propagation block, traceparent, tracestate,
// correlation string) may hold a line break or another control byte.
//
// Input: one mode byte, then up to 17 texts separated by NUL bytes. Mode bits
// pick the status code, the error level and whether the request is traced. The
// first byte of the last text switches trace context, its standards, spans and
// header capture on (bits below), the other new texts are the request and
// response header buffers, a "name=value&" buffer of header values given ids
// ahead of the capture, and a stack trace.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "QXDataDispatcher.h"
#include "QXInstance.h"
#include "http/QXHttpCapture.h"
#include "http/QXHttpHeaderDictionary.h"
#include "http/QXHttpReqRespCaptureSettings.h"
#include "qx_span.h"
#include "fuzz_agent.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/tracing_fixture.h"

namespace {

enum Text { kBt, kCorrelation, kCookie, kYvCookie, kBtHeader, kFpInstance, kMethod, kQuery, kBackend, kUrl,
            kError, kUniqueId, kRequestHeaders, kResponseHeaders, kValueIds, kStackTrace, kSwitches, kTextCount };

// Bits of the switch byte.
constexpr uint8_t kTraceContextOn = 0x01, kW3COn = 0x02, kXB3On = 0x04, kB3On = 0x08, kSpansOn = 0x10,
                  kCaptureOn = 0x20, kNamedHeaders = 0x40, kLengthMode = 0x80;

std::vector<std::string> textsOf(std::string_view bytes) {
  std::vector<std::string> texts;
  while (texts.size() + 1 < kTextCount) {
    size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) break;
    texts.emplace_back(bytes.substr(0, nul));
    bytes.remove_prefix(nul + 1);
  }
  texts.emplace_back(bytes);
  texts.resize(kTextCount);
  return texts;
}

// A null for an empty text: the API's "not given".
const char* given(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// A record line: a record number, a comma, its fields (the stack-trace form of record 100 has a colon).
bool isRecordLine(std::string_view line) {
  size_t digits = 0;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  if (digits == 0 || digits >= line.size()) return false;
  return line[digits] == ',' || (line[digits] == ':' && line.substr(0, digits) == "100");
}

void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Each record the pool takes is one line: a record number, its fields, one newline at its end.
void checkRecord(const char* data, int len) {
  std::string_view record(data, static_cast<size_t>(len));
  if (record == "\n") return;  // a heart-beat
  if (record.empty() || record.back() != '\n' || record.find('\n') != record.size() - 1 ||
      !isRecordLine(record.substr(0, record.size() - 1)))
    fail("a record that is not one line", record);
}

// The bytes the pool sent, line by line; a line not ended yet waits for the next chunks.
void checkSentLines(std::string& pending) {
  pending += qxtest::takeSentChunks();
  size_t start = 0;
  for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
    std::string_view line(pending.data() + start, nl - start);
    if (!line.empty() && !isRecordLine(line)) fail("a sent line that is no record", line);
    start = nl + 1;
  }
  pending.erase(0, start);
}

// A span the API hands out is one JSON document.
void checkSpan(char*& span) {
  if (span && nlohmann::json::parse(span, nullptr, false).is_discarded()) fail("a span that is not JSON", span);
  sdk_free_memory(span);
  span = nullptr;
}

// A text for a header line of an outgoing call: printable characters only, line breaks between lines when
// `lines` is set.
void checkHeaderText(const char* what, const char* text, bool lines = false) {
  if (!text) return;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && !(lines && c == '\n')) || c == 0x7f) fail(what, text);
  }
}

// The process-wide switches an input turns on or off: trace-context standards, spans and the capture.
void applySwitches(uint8_t on) {
  QXProxyInstance->QXSys.enableOTELStandard = (on & kTraceContextOn) ? 1 : 0;
  arrPropagationHeaders[HEADER_OPENTELEMETRY] = (on & kW3COn) ? 1 : 0;
  arrPropagationHeaders[HEADER_XB3] = (on & kXB3On) ? 1 : 0;
  arrPropagationHeaders[HEADER_B3] = (on & kB3On) ? 1 : 0;
  for (auto& kind : arSpanType) kind = (on & kSpansOn) ? 1 : 0;
  static uint8_t captureBefore = 0xff;
  const uint8_t capture = on & (kCaptureOn | kNamedHeaders | kLengthMode);
  if (capture == captureBefore) return;
  captureBefore = capture;
  const char* names = (on & kNamedHeaders) ? "Host,Authorization,X-Id" : "ALL";
  const char* length = (on & kLengthMode) ? "%201%2016" : "%200";
  std::string request = std::string((on & kCaptureOn) ? "3%20" : "0%20") + names + length;
  std::string response = std::string((on & kCaptureOn) ? "2%20" : "0%20") + names + length;
  setHttpReqRespCaptureSettings(request.c_str(), "captureHTTPReqFullFp", 0);
  setHttpReqRespCaptureSettings(response.c_str(), "captureHTTPRespFullFp", 0);
}

// The trace-context getters and thread callouts of a traced request.
void outgoingCalls(qxBTHandle h, const std::vector<std::string>& t) {
  char* block = sdk_get_propagation_header(h);
  checkHeaderText("a propagation block with a control byte", block, true);
  sdk_free_memory(block);
  char* traceparent = sdk_get_otl_traceparent(h);
  checkHeaderText("a traceparent with a control byte", traceparent);
  sdk_free_memory(traceparent);
  checkHeaderText("a tracestate with a control byte", sdk_get_otl_tracestate(h));
  checkHeaderText("a correlation string with a control byte", get_custom_qx_header(h));
  const long long child = static_cast<long long>(t[kFpInstance].size() % 4);
  setObjForThreadCallOut(h, child);
  (void)getThreadIdToThreadLocal(child);
  if (child == 0) cleanThreadIdToThreadLocal(child);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Transaction states come with a connecting start; the control thread is sent away at once.
  if (!qxfuzz::startAgent(1)) return 1;
  agent_shutdown();
  QXProxyInstance->QXSys.closeCtrlConFlag = 0;
  QXProxyInstance->QXSys.bciInstrSessionPct = 100;
  qxtest::startTracing(64, 65536);
  QXProxyInstance->QXBCISetting.data_thread_running = 1;
  qxDataRecordSink = checkRecord;
  QXHttpInit();
  setHttpHashMapNode("X-Id|Req|\nCookie|Req|\nServer|Rep|\nX-Tenant|Rep|\n");
  sethdrListForValueAsId("X-Id,Cookie,X-Tenant", "hdrListForValueAsId", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<std::string> t = textsOf(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  qxBTHandle h = qx_bt_begin(given(t[kBt]), given(t[kCorrelation]), given(t[kCookie]), given(t[kYvCookie]),
                             given(t[kBtHeader]), given(t[kFpInstance]));
  applySwitches(t[kSwitches].empty() ? 0 : static_cast<uint8_t>(t[kSwitches][0]));
  if (h) {
    char* span = nullptr;
    if (!t[kRequestHeaders].empty()) sdk_httpReqRespWrapper(h, t[kRequestHeaders].c_str(), "req", 200);
    if (!t[kValueIds].empty()) parseBufferAndGenerateHttpHeaderValueid(h, t[kValueIds].data());
    qx_method_entry(h, given(t[kMethod]));
    qx_ip_db_callout_begin(given(t[kMethod]), h, given(t[kQuery]), nullptr);
    qx_ip_db_callout_end(given(t[kMethod]), given(t[kBackend]), h, &span);
    checkSpan(span);
    qx_ip_http_callout_begin(given(t[kMethod]), h, given(t[kUrl]));
    outgoingCalls(h, t);
    qx_ip_http_callout_end(given(t[kMethod]), given(t[kBackend]), h, &span);
    checkSpan(span);
    if (!t[kResponseHeaders].empty()) sdk_httpReqRespWrapper(h, t[kResponseHeaders].c_str(), "rep", 200);
    if (mode & 0x10) qx_bt_add_error(h, mode & 3, given(t[kError]), (mode >> 2) & 1);
    if (!t[kUniqueId].empty()) {
      qx_bt_store(h, t[kUniqueId].c_str());
      (void)qx_bt_get(t[kUniqueId].c_str());
    }
    qx_method_exit(h, given(t[kMethod]), &span);
    checkSpan(span);
    const int status = (mode & 0x20) ? 500 : (mode & 0x40) ? 404 : 200;
    qx_bt_end(h, status, (mode >> 7) & 1, &span);
    checkSpan(span);
  }
  if (!t[kStackTrace].empty()) dumpStackTraceData(t[kStackTrace].c_str());
  static std::string pending;
  checkSentLines(pending);
  return 0;
}
