// Cost of reading a request's trace context: begin, the request headers (15,
// traceparent among them) and end, next to the bare begin and end of the same
// run, on 1 and 8 threads. And the cost of the trace-context texts of one
// outgoing call: the traceparent and tracestate getters inside an HTTP callout
// of a transaction that arrived with a traceparent and a tracestate.
#include <benchmark/benchmark.h>

#include <string>

#include "QXMethodManager.h"
#include "http/QXHttpCapture.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/bench_agent.h"

namespace {

// Fifteen request headers as the host hands them in ("name$value", DEL between them).
std::string requestHeaders() {
  const char* kHeaders[] = {"Host$shop.example", "User-Agent$Mozilla/5.0 (X11; Linux x86_64)", "Accept$text/html",
                            "Accept-Language$en-US,en;q=0.5", "Accept-Encoding$gzip, deflate, br",
                            "Connection$keep-alive", "Cookie$session=abc123; theme=dark", "Cache-Control$no-cache",
                            "Pragma$no-cache", "Referer$https://shop.example/cart", "X-Request-Id$7f3c2a",
                            "X-Forwarded-For$10.0.0.1", "Content-Type$application/json", "Content-Length$42",
                            "traceparent$00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"};
  std::string b;
  for (const char* h : kHeaders) b += std::string(h) + '\x7f';
  return b;
}

void traceContextOn() {
  qxtest::BenchAgent::get();
  qxCurrentInstance()->QXSys.enableOTELStandard = 1;
  arrPropagationHeaders[HEADER_OPENTELEMETRY] = 1;
  arrPropagationHeaders[HEADER_XB3] = 1;
  arrPropagationHeaders[HEADER_B3] = 1;
}

void BM_BeginEnd(benchmark::State& state) {
  traceContextOn();
  for (auto _ : state) {
    qxBTHandle h = qx_bt_begin("/bench/plain", nullptr, nullptr, nullptr, nullptr, nullptr);
    qx_bt_end(h, 200, 0, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BeginHeadersEnd(benchmark::State& state) {
  traceContextOn();
  const std::string headers = requestHeaders();
  for (auto _ : state) {
    qxBTHandle h = qx_bt_begin("/bench/plain", nullptr, nullptr, nullptr, nullptr, nullptr);
    sdk_httpReqRespWrapper(h, headers.c_str(), "req", 200);
    qx_bt_end(h, 200, 0, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

// The HTTP callout method the outgoing calls are made in.
constexpr const char* kCallout = "Bench.httpGet";

void fileHttpCallout() {
  getMethodHashMapLock();
  updateMethodHashMap(kCallout, 2, 1, getCurrentMethodTable(), 0);
  releaseMethodHashMapLock();
}

void BM_OutgoingCallGetters(benchmark::State& state) {
  traceContextOn();
  static const bool filed = (fileHttpCallout(), true);
  benchmark::DoNotOptimize(filed);
  const std::string headers = std::string("traceparent$00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\x7f") +
                              "tracestate$rojo=00f067aa0ba902b7,congo=t61rcWkgMzE\x7f";
  qxBTHandle h = qx_bt_begin("/bench/outgoing", nullptr, nullptr, nullptr, nullptr, nullptr);
  sdk_httpReqRespWrapper(h, headers.c_str(), "req", 200);
  qx_ip_http_callout_begin(kCallout, h, "http://pay.example/charge");
  for (auto _ : state) {
    char* traceparent = sdk_get_otl_traceparent(h);
    const char* tracestate = sdk_get_otl_tracestate(h);
    benchmark::DoNotOptimize(traceparent);
    benchmark::DoNotOptimize(tracestate);
    sdk_free_memory(traceparent);
  }
  qx_ip_http_callout_end(kCallout, "pay.example", h, nullptr);
  qx_bt_end(h, 200, 0, nullptr);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BeginEnd)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BeginHeadersEnd)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OutgoingCallGetters)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
