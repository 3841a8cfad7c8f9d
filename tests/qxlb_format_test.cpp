#include "qxlb_format.h"

#include "qxlb_text_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Writes the text with `write(out, size)` into buffers of every size from 0 to one past the whole text, and
// into a large one, and checks each against snprintf's: the same return value, the same bytes, nothing
// written past the buffer or past the terminator.
template <class Write, class... Args>
void expectWrittenAsPrintf(Write write, const char* format, Args... args) {
  char want[1024];
  char wantCut[1024];
  int wantLen = std::snprintf(want, sizeof want, format, args...);
  ASSERT_GE(wantLen, 0);
  ASSERT_LT(wantLen, static_cast<int>(sizeof want) - 1);
  for (int size = 0; size <= wantLen + 2; ++size) {
    if (size == wantLen + 2) size = 1024;  // then the large buffer
    char got[1024];
    std::memset(got, '#', sizeof got);
    std::memset(wantCut, '#', sizeof wantCut);
    std::snprintf(size ? wantCut : nullptr, static_cast<size_t>(size), format, args...);
    int gotLen = write(size ? got : nullptr, size);
    ASSERT_EQ(gotLen, wantLen) << format << " size " << size;
    ASSERT_EQ(std::memcmp(got, wantCut, sizeof got), 0) << format << " size " << size << ": '" << std::string(got, size)
                                                       << "' against '" << want << "'";
  }
}

template <class... Args>
void expectAsPrintf(const char* format, Args... args) {
  expectWrittenAsPrintf([&](char* out, int size) { return qxlb_format(out, size, format, args...); }, format, args...);
}

// The same for a format taken apart when the code is compiled, with and without the printf seam.
template <QXFormatText F, class... Args>
void expectFieldsAsPrintf(Args... args) {
  for (bool seam : {false, true}) {
    SCOPED_TRACE(seam ? "printf seam" : "fields");
    qxlb_format_use_printf(seam);
    expectWrittenAsPrintf([&](char* out, int size) { return qxlb_format_to<F>(out, size, args...); }, F.text,
                          args...);
    qxlb_format_use_printf(false);
  }
}

TEST(Format, WritesWhatSnprintfWrites) {
  expectAsPrintf("plain text, no conversions");
  expectAsPrintf("");
  expectAsPrintf("100%% of %d", 7);
  expectAsPrintf("%d:%lld_%d_%lld_%lld___", 12, 140234567890123LL, 1, 0LL, -1LL);
  expectAsPrintf("%d,%s,%d,%d,%lld,%lld,%d,%d,,%d,%d,", 4, "1234F", 200, 10, 3000000LL, 25LL, 3, 0, 1, -1);
  expectAsPrintf("%c%lld:%d:%lld:%d:-:%lld", 'T', 3LL, 17, 5LL, 8, 99LL);
  expectAsPrintf("%lldF|%lld|%lld", LLONG_MAX, LLONG_MIN, 0LL);
  expectAsPrintf("%d|%d|%d", INT_MAX, INT_MIN, 0);
  expectAsPrintf("%u|%lu|%llu|%zu", UINT_MAX, ULONG_MAX, ULLONG_MAX, static_cast<size_t>(42));
  expectAsPrintf("%hd|%hhd|%hu|%hhu", 70000, 300, 70000, 300);
  expectAsPrintf("%ld|%zd", LONG_MIN, static_cast<ssize_t>(-3));
  expectAsPrintf("%i", -12);
  // Widths, zeros and precisions of numbers.
  expectAsPrintf("%021lld|%021lld|%021lld", 123456789LL, -42LL, 0LL);
  expectAsPrintf("%.2d|%.2d|%.2d|%.2d", 0, 5, -5, 123);
  expectAsPrintf("%.0d|%.0d|%5.0d|%.3u", 0, 1, 0, 7u);
  expectAsPrintf("%5d|%-5d|%05d|%-05d|%08.3d|%3d", 42, 42, -42, 42, -42, 123456);
  // Texts and characters.
  expectAsPrintf("%s|%s|%.3s|%.10s|%8s|%-8s|%.0s", "abc", "", "abcdef", "ab", "ab", "ab", "abc");
  expectAsPrintf("%s|%.6s|%.5s|%10s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                 static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
  expectAsPrintf("%c|%3c|%-3c|%c", 'x', 'y', 'z', 0xe9);
  // Conversions written by vsnprintf itself, the arguments before them included.
  expectAsPrintf("%d %x %s", 10, 255u, "after");
  expectAsPrintf("%lld %.2f %s", 5LL, 3.14159, "after");
  expectAsPrintf("%+d|% d|%*d|%.*s", 5, 5, 4, 3, 2, "abc");
  expectAsPrintf("%-#8x|%p", 17u, static_cast<void*>(nullptr));
}

TEST(Format, CutsATextLongerThanTheBufferWithinIt) {
  std::string big(300, 'a');
  expectAsPrintf("%s:%s:%d", big.c_str(), big.c_str() + 150, 123456);
  expectAsPrintf("%300d|%-300s|", 1, "x");
}

TEST(Format, PrintfSeamWritesTheSameText) {
  char fast[64];
  char slow[64];
  int fastLen = qxlb_format(fast, sizeof fast, "%d:%lld_%d_%lld__", 3, 77LL, 0, 1234LL);
  qxlb_format_use_printf(true);
  int slowLen = qxlb_format(slow, sizeof slow, "%d:%lld_%d_%lld__", 3, 77LL, 0, 1234LL);
  qxlb_format_use_printf(false);
  EXPECT_EQ(fastLen, slowLen);
  EXPECT_STREQ(fast, slow);
  EXPECT_STREQ(fast, "3:77_0_1234__");
  EXPECT_EQ(qxlb_format(fast, sizeof fast, nullptr), -1);
}

enum Code { kCode = 4 };

TEST(Format, FieldsOfACompiledFormatAreWhatSnprintfWrites) {
  const char* none = nullptr;
  signed char category = -3;
  expectFieldsAsPrintf<"">();
  expectFieldsAsPrintf<"no fields">();
  expectFieldsAsPrintf<"%d:%lld_%d_%lld_%lld___">(12, 140234567890123LL, 1, 0LL, -1LL);
  expectFieldsAsPrintf<"%d,%s,%d,%d,%lld,%lld,%d,%d,,%d,%d,">(kCode, "1234F", 200, category, LLONG_MAX, LLONG_MIN, 3,
                                                                INT_MIN, 1, INT_MAX);
  expectFieldsAsPrintf<"%c%lld:%d:%lld:%d:%lld:%lld::::%d:%s_">('E', 3LL, 17, 5LL, 10, 99LL, 0LL, 500, "a&#44;b");
  expectFieldsAsPrintf<"%s|%s|%c">(none, "", 'x');
  expectFieldsAsPrintf<"%d|%d">(4000000000u, static_cast<short>(-7));
  std::string big(300, 'q');
  expectFieldsAsPrintf<"%d:%lld:1:%s_%d_%lld__">(7, 8LL, big.c_str(), 0, 9LL);
}

}  // namespace
