// Feeds BT rule-file and threshold-file text to their readers, then names a
// few traced requests by what they built, and checks that every record the
// data pool takes is one line that begins with its record number: rule files
// name BTs, and a BT name that smuggled a line break into record 7 would break
// the stream the collector reads line by line.
//
// Input: one mode byte, then up to 8 texts separated by NUL bytes: the rule
// file, the threshold file, the requests' URLs (one a line, at most 3), a
// method name, a value, a body path, a body and a header text. Mode bit 1
// reads the rule file twice (a modify after a start), bit 2 reads the
// thresholds before the rules; bits 3-4 give the value's type for the
// method-data rules and bits 5-6 the body path's index. Each request starts
// with the header text as its request headers and then goes through what a
// host reports of it, the same text as its response headers first.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "QXDataDispatcher.h"
#include "bt/QXBTManager.h"
#include "fuzz_agent.h"
#include "qx_agent.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxcore.h"
#include "support/tracing_fixture.h"

namespace {

enum Text { kRules, kThresholds, kUrls, kMethod, kValue, kPath, kBody, kHeaders, kTextCount };
constexpr size_t kMaxRequests = 3;
constexpr uint8_t kReadTwice = 1;
constexpr uint8_t kThresholdsFirst = 2;
// BT objects stay for the life of the process; a new registry now and then keeps a long run's memory bounded.
constexpr int kKeptObjectsBeforeReset = 4096;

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

bool isRecordLine(std::string_view line) {
  size_t digits = 0;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  return digits > 0 && digits < line.size() && line[digits] == ',';
}

void checkRecord(const char* data, int len) {
  std::string_view record(data, static_cast<size_t>(len));
  if (record == "\n") return;
  if (record.empty() || record.back() != '\n' || record.find('\n') != record.size() - 1 ||
      !isRecordLine(record.substr(0, record.size() - 1))) {
    std::fprintf(stderr, "a record that is not one line: [%.*s]\n", len, data);
    std::abort();
  }
}

int keptObjects(const QXProxyInstance_t* app) {
  int n = 0;
  for (const BTObject* o = app->manager.kept; o && n <= kKeptObjectsBeforeReset; o = o->kept_next) ++n;
  return n;
}

// What a start command does to the registry, then the objects of the old one go: nothing refers to
// them once no transaction is open, the aggregate slots are unbound and the maps are replaced.
void renewRegistry(QXProxyInstance_t* app) {
  free_agent_data();
  QXBTConfigModelInit();
  BTObject* old = app->manager.kept;
  app->manager.kept = nullptr;
  while (old) {
    BTObject* next = old->kept_next;
    delete old;
    old = next;
  }
  QXBTConfigModelInit();
}

std::vector<std::string> urlsOf(const std::string& text) {
  if (text.empty()) return {"/shop/checkout/step1?id=42", "/api/items|POST", "/login"};
  std::vector<std::string> urls;
  std::string_view rest(text);
  while (urls.size() < kMaxRequests) {
    const size_t lf = rest.find('\n');
    urls.emplace_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return urls;
}

void traceRequest(const std::vector<std::string>& t, const std::string& url, uint8_t mode) {
  const char* headers = t[kHeaders].empty() ? nullptr : t[kHeaders].c_str();
  qxBTHandle h = qx_bt_begin(url.c_str(), nullptr, nullptr, nullptr, headers, nullptr);
  if (!h) return;
  setHttpRespHeaderBT(h, headers);
  BtMethodInvoked(h, t[kMethod].c_str(), t[kValue].c_str(), (mode >> 2) & 3);
  setHttpBodyBasedBT(h, t[kPath].c_str(), t[kValue].c_str(), (mode >> 4) & 3);
  (void)getHttpBodyBasedBTSize(h);
  dumpHttpBody(h, t[kBody].c_str());
  char* span = nullptr;
  qx_bt_end(h, 200, 0, &span);
  sdk_free_memory(span);
}

void readRules(const std::vector<std::string>& t, uint8_t mode) {
  if (mode & kThresholdsFirst) qxbt_read_threshold_file(t[kThresholds].c_str());
  qxbt_read_rule_file(t[kRules].c_str());
  if (mode & kReadTwice) qxbt_read_rule_file(t[kRules].c_str());
  if (!(mode & kThresholdsFirst)) qxbt_read_threshold_file(t[kThresholds].c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
  QXProxyInstance_t* app = QXProxyInstance;
  if (keptObjects(app) > kKeptObjectsBeforeReset) renewRegistry(app);
  const uint8_t mode = data[0];
  std::vector<std::string> t = textsOf(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  readRules(t, mode);
  for (const std::string& url : urlsOf(t[kUrls])) traceRequest(t, url, mode);
  sdk_free_memory(retrivedXpathList());
  qxtest::recycleSentChunks();
  return 0;
}
