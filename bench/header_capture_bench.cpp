// Cost of capturing a request's and its response's headers (20 each, request
// level 3, response level 2, one header's values captured by id) next to the
// bare begin and end of the same run, and alone on transactions begun before
// the timed loop, on 1 and 8 threads. Known names and values take no
// process-wide lock.
#include <benchmark/benchmark.h>

#include <string>

#include "QXInstance.h"
#include "http/QXHttpCapture.h"
#include "http/QXHttpHeaderDictionary.h"
#include "http/QXHttpReqRespCaptureSettings.h"
#include "qxcore.h"
#include "support/bench_agent.h"

namespace {

std::string headers(const char* const* list, int n) {
  std::string b;
  for (int i = 0; i < n; ++i) b += std::string(list[i]) + '\x7f';
  return b;
}

const std::string& requestHeaders() {
  static const char* kHeaders[] = {
      "Host$shop.example", "User-Agent$Mozilla/5.0 (X11; Linux x86_64)", "Accept$text/html",
      "Accept-Language$en-US,en;q=0.5", "Accept-Encoding$gzip, deflate, br", "Connection$keep-alive",
      "Cookie$session=abc123; theme=dark", "Cache-Control$no-cache", "Pragma$no-cache",
      "Referer$https://shop.example/cart", "X-Request-Id$7f3c2a", "X-Forwarded-For$10.0.0.1",
      "Content-Type$application/json", "Content-Length$42", "X-Tenant$acme", "Origin$https://shop.example",
      "DNT$1", "Upgrade-Insecure-Requests$1", "Sec-Fetch-Mode$navigate", "Sec-Fetch-Site$same-origin"};
  static const std::string b = headers(kHeaders, 20);
  return b;
}

const std::string& responseHeaders() {
  static const char* kHeaders[] = {
      "Content-Type$text/html; charset=utf-8", "Content-Length$5120", "Server$edge", "Date$Wed, 16 Dec 2026",
      "Cache-Control$private", "Set-Cookie$sid=1", "X-Tenant$acme", "Vary$Accept-Encoding",
      "Connection$keep-alive", "ETag$\"33a64df5\"", "Expires$0", "Pragma$no-cache", "X-Frame-Options$DENY",
      "X-Content-Type-Options$nosniff", "Strict-Transport-Security$max-age=31536000", "Age$0",
      "Content-Encoding$gzip", "Last-Modified$Tue, 15 Dec 2026", "Accept-Ranges$bytes", "Via$1.1 edge"};
  static const std::string b = headers(kHeaders, 20);
  return b;
}

// Every thread calls it; the first sets the capture up and the others wait for it.
void captureOn() {
  static const bool ready = [] {
    qxtest::BenchAgent::get();
    QXProxyInstance_t* app = qxCurrentInstance();
    app->QXBCISetting.data_thread_running = 1;
    QXHttpInit();
    setHttpReqRespCaptureSettings("3%20ALL", "captureHTTPReqFullFp", 0);
    setHttpReqRespCaptureSettings("2%20ALL", "captureHTTPRespFullFp", 0);
    sethdrListForValueAsId("X-Tenant", "hdrListForValueAsId", 0);
    return true;
  }();
  benchmark::DoNotOptimize(ready);
}

void BM_BeginEnd(benchmark::State& state) {
  captureOn();
  for (auto _ : state) {
    qxBTHandle h = qx_bt_begin("/bench/plain", nullptr, nullptr, nullptr, nullptr, nullptr);
    qx_bt_end(h, 200, 0, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BeginCaptureEnd(benchmark::State& state) {
  captureOn();
  const std::string& req = requestHeaders();
  const std::string& rep = responseHeaders();
  for (auto _ : state) {
    qxBTHandle h = qx_bt_begin("/bench/plain", nullptr, nullptr, nullptr, nullptr, nullptr);
    sdk_httpReqRespWrapper(h, req.c_str(), "req", 200);
    sdk_httpReqRespWrapper(h, rep.c_str(), "rep", 200);
    qx_bt_end(h, 200, 0, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["dictionary"] = qxHttpDictionarySize();
}

// The capture alone: each thread captures both buffers again and again on a transaction it began
// outside the timed loop, so that begin and end, which do not scale yet, are not in the figure.
void BM_CaptureOnABegunTransaction(benchmark::State& state) {
  captureOn();
  const std::string& req = requestHeaders();
  const std::string& rep = responseHeaders();
  qxBTHandle h = qx_bt_begin("/bench/plain", nullptr, nullptr, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sdk_httpReqRespWrapper(h, req.c_str(), "req", 200);
    sdk_httpReqRespWrapper(h, rep.c_str(), "rep", 200);
  }
  qx_bt_end(h, 200, 0, nullptr);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BeginEnd)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BeginCaptureEnd)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CaptureOnABegunTransaction)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
