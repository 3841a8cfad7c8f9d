// Equality of two byte ranges of one length, for the short texts that hot
// lookups compare (names, messages): up to 16 bytes in line, with loads that
// stay within both ranges; longer ones through memcmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx_same_bytes_detail {

template <class Word>
inline Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first and the last Word of both ranges (they overlap when n < 2 * sizeof(Word)).
template <class Word>
inline bool sameEnds(const char* a, const char* b, size_t n) {
  return ((load<Word>(a) ^ load<Word>(b)) | (load<Word>(a + n - sizeof(Word)) ^ load<Word>(b + n - sizeof(Word)))) == 0;
}

}  // namespace qx_same_bytes_detail

inline bool qxSameBytes(const char* a, const char* b, size_t n) {
  using namespace qx_same_bytes_detail;
  if (n >= 8) return n <= 16 ? sameEnds<uint64_t>(a, b, n) : std::memcmp(a, b, n) == 0;
  if (n >= 4) return sameEnds<uint32_t>(a, b, n);
  if (n == 0) return true;
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}
