// qxSameBytes for every length across the in-line widths and beyond, with one
// byte differing at each place, on ranges that end at the end of their buffers.
#include "qxlb_same_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

TEST(SameBytes, AgreesWithMemcmpForEveryLengthAndPlaceOfADifference) {
  for (size_t n = 0; n <= 40; ++n) {
    // Heap ranges of exactly n bytes, so that a load past either end is caught by the sanitizers.
    std::unique_ptr<char[]> a(new char[n]), b(new char[n]);
    for (size_t i = 0; i < n; ++i) a[i] = b[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(qxSameBytes(a.get(), b.get(), n)) << n;
    for (size_t at = 0; at < n; ++at) {
      b[at] ^= 0x20;
      EXPECT_FALSE(qxSameBytes(a.get(), b.get(), n)) << "length " << n << ", differing at " << at;
      b[at] ^= 0x20;
    }
  }
}

}  // namespace
