// Feeds the texts a host hands to the tracing API (transaction names, cookies,
// header values, method names, SQL, URLs, backend names, error messages) to one
// traced request, and checks that every record the data pool takes is one
// line that begins with its record number, and that the stream the pool sends
// holds one record per line. A host text that smuggled a line break into a
// record would break the stream the collector reads line by line. The pool is
// live as under a running data thread, so the records written only then (new
// methods, new BTs) are written here too.
//
// Input: one mode byte, then up to 12 texts separated by NUL bytes. Mode bits
// pick the status code, the error level and whether the request is traced.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "QXDataDispatcher.h"
#include "fuzz_agent.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/tracing_fixture.h"

namespace {

enum Text { kBt, kCorrelation, kCookie, kYvCookie, kBtHeader, kFpInstance, kMethod, kQuery, kBackend, kUrl,
            kError, kUniqueId, kTextCount };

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

// A record line: a record number, a comma, its fields.
bool isRecordLine(std::string_view line) {
  size_t digits = 0;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  return digits > 0 && digits < line.size() && line[digits] == ',';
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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<std::string> t = textsOf(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  qxBTHandle h = qx_bt_begin(given(t[kBt]), given(t[kCorrelation]), given(t[kCookie]), given(t[kYvCookie]),
                             given(t[kBtHeader]), given(t[kFpInstance]));
  if (h) {
    char* span = nullptr;
    qx_method_entry(h, given(t[kMethod]));
    qx_ip_db_callout_begin(given(t[kMethod]), h, given(t[kQuery]), nullptr);
    qx_ip_db_callout_end(given(t[kMethod]), given(t[kBackend]), h, &span);
    sdk_free_memory(span);
    span = nullptr;
    qx_ip_http_callout_begin(given(t[kMethod]), h, given(t[kUrl]));
    qx_ip_http_callout_end(given(t[kMethod]), given(t[kBackend]), h, &span);
    sdk_free_memory(span);
    span = nullptr;
    if (mode & 0x10) qx_bt_add_error(h, mode & 3, given(t[kError]), (mode >> 2) & 1);
    if (!t[kUniqueId].empty()) {
      qx_bt_store(h, t[kUniqueId].c_str());
      (void)qx_bt_get(t[kUniqueId].c_str());
    }
    qx_method_exit(h, given(t[kMethod]), &span);
    sdk_free_memory(span);
    span = nullptr;
    const int status = (mode & 0x20) ? 500 : (mode & 0x40) ? 404 : 200;
    qx_bt_end(h, status, (mode >> 7) & 1, &span);
    sdk_free_memory(span);
  }
  static std::string pending;
  checkSentLines(pending);
  return 0;
}
