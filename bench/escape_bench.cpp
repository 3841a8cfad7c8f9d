// Escapers of record fields and log lines on one 1 KiB field, beside a plain
// copy of the same field: bytes/s of each read against the copy's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxlb_codec.h"
#include "qxlb_utiles.h"

namespace {

constexpr size_t kFieldSize = 1024;

// A URL-and-SQL-like field where about one byte in eight needs a code.
std::string makeField() {
  const std::string piece = "/shop/cart?id=42&name=a_b,c|d:e.f 'g' \"h\"\n";
  std::string field;
  while (field.size() < kFieldSize) field += piece;
  field.resize(kFieldSize);
  return field;
}

const std::string& field() {
  static const std::string f = makeField();
  return f;
}

// Output room for the worst case of any escaper (6 bytes per input byte).
constexpr int kOutSize = 6 * kFieldSize + 1;

void BM_Memcpy(benchmark::State& state) {
  std::vector<char> out(kOutSize);
  const std::string& in = field();
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size() + 1);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFieldSize);
}
BENCHMARK(BM_Memcpy);

template <void (*Fn)(char*, int, const char*)>
void BM_Escape(benchmark::State& state) {
  std::vector<char> out(kOutSize);
  const std::string& in = field();
  for (auto _ : state) {
    Fn(out.data(), kOutSize, in.c_str());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFieldSize);
}

void escapeHTMLNoUnderscore(char* out, int size, const char* in) { escapeHTML(out, size, in, 0); }

BENCHMARK(BM_Escape<escapeURLEncoding>)->Name("BM_escapeURLEncoding");
BENCHMARK(BM_Escape<escapeURLEncodingForHttp>)->Name("BM_escapeURLEncodingForHttp");
BENCHMARK(BM_Escape<replaceCharacterForQXKL>)->Name("BM_replaceCharacterForQXKL");
BENCHMARK(BM_Escape<escapeHTMLNoUnderscore>)->Name("BM_escapeHTML");
BENCHMARK(BM_Escape<DBQueryParamEncoding>)->Name("BM_DBQueryParamEncoding");

}  // namespace
