// Text of records and items written field by field with std::to_chars and
// plain copies into a buffer of fixed size, cut as snprintf cuts.
//
// qxlb_put_format<"...">(writer, args...) writes what snprintf writes for the
// same format and arguments; the format is taken apart when the code is
// compiled, so a call costs only its fields. It knows %d, %lld, %s and %c
// (no flags, widths or precisions) and checks each argument's type against its
// conversion; with the printf seam of qxlb_format on, it is snprintf itself.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "qxlb_format.h"

// `len` counts every character of the whole text; the buffer keeps what fits before its terminator.
struct QXTextWriter {
  char* out;
  int size;  // bytes of the buffer, the terminator's included
  long long len = 0;

  long long room() const { return static_cast<long long>(size) - 1 - len; }

  void put(const char* text, size_t n) {
    long long r = room();
    if (static_cast<long long>(n) <= r) {
      // Fields are short: a byte loop beats a call for them.
      char* at = out + len;
      if (n <= 16)
        for (size_t i = 0; i < n; ++i) at[i] = text[i];
      else
        std::memcpy(at, text, n);
    } else if (r > 0) {
      std::memcpy(out + len, text, static_cast<size_t>(r));
    }
    len += static_cast<long long>(n);
  }
  void put(std::string_view text) { put(text.data(), text.size()); }
  void put(char c) { put(&c, 1); }
  // As printf writes a null text.
  void putText(const char* text) { text ? put(text, std::strlen(text)) : put("(null)", 6); }
  void fill(char c, int n) {
    if (n <= 0) return;
    long long r = room();
    if (r > 0) std::memset(out + len, c, static_cast<size_t>(n < r ? n : r));
    len += n;
  }
  // Inlined into each item: a call would cost more than writing the digits of most fields.
  [[gnu::always_inline]] void putUnsigned(unsigned long long v) {
    if (v < 10 && room() >= 1) {
      out[len++] = static_cast<char>('0' + v);
      return;
    }
    if (room() >= 20) {
      len += std::to_chars(out + len, out + len + 20, v).ptr - (out + len);
      return;
    }
    char digits[20];
    put(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
  }
  [[gnu::always_inline]] void putSigned(long long v) {
    if (v < 0) put('-');
    putUnsigned(v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
  }
  // Appends what snprintf writes for `format` (the seam's way of writing).
  template <class... Args>
  void putPrintf(const char* format, Args... args) {
    long long at = len < size - 1 ? len : (size > 0 ? size - 1 : 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    int n = std::snprintf(size > 0 ? out + at : nullptr, static_cast<size_t>(size - at), format, args...);
#pragma GCC diagnostic pop
    if (n > 0) len += n;
  }
  // Terminates the text within the buffer; the length of the whole text, as snprintf returns it.
  int finish() {
    if (size > 0) out[len < size - 1 ? len : size - 1] = 0;
    return static_cast<int>(len < 0x7fffffff ? len : 0x7fffffff);
  }
};

// A format given as a template argument: qxlb_put_format<"%d,%s,">(...).
template <size_t N>
struct QXFormatText {
  char text[N];
  consteval QXFormatText(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  static constexpr size_t length = N - 1;
};

namespace qxlb_text_detail {

enum class Conversion { Int, LongLong, Text, Char };

template <QXFormatText F>
constexpr size_t nextPercent(size_t from) {
  while (from < F.length && F.text[from] != '%') ++from;
  return from;
}

template <QXFormatText F>
constexpr Conversion conversionAt(size_t percent) {
  const char* c = F.text + percent + 1;
  if (c[0] == 'd') return Conversion::Int;
  if (c[0] == 'l' && c[1] == 'l' && c[2] == 'd') return Conversion::LongLong;
  if (c[0] == 's') return Conversion::Text;
  if (c[0] == 'c') return Conversion::Char;
  throw "a conversion other than %d, %lld, %s or %c";  // not a constant expression: the call does not compile
}

consteval size_t lengthOf(Conversion c) { return c == Conversion::LongLong ? 4 : 2; }

// The longest text of a field, or 0 when it has no bound (a text).
consteval size_t longestOf(Conversion c) {
  switch (c) {
    case Conversion::Int: return 11;
    case Conversion::LongLong: return 20;
    case Conversion::Char: return 1;
    case Conversion::Text: return 0;
  }
  return 0;
}

// The longest text the format can make, or 0 when it has no bound.
template <QXFormatText F>
consteval size_t longestText() {
  size_t longest = 0;
  for (size_t at = 0;;) {
    size_t mark = nextPercent<F>(at);
    longest += mark - at;
    if (mark == F.length) return longest;
    Conversion c = conversionAt<F>(mark);
    if (longestOf(c) == 0) return 0;
    longest += longestOf(c);
    at = mark + lengthOf(c);
  }
}

// Whether printf reads a T for the conversion: %d an int, or a smaller integer or unscoped enum
// promoted to one; %lld a long long; %s a text; %c a character promoted to an int.
template <Conversion C, class T>
constexpr bool takes() {
  if constexpr (C == Conversion::Int)
    return (std::integral<T> || (std::is_enum_v<T> && std::convertible_to<T, int>)) && !std::same_as<T, bool> &&
           sizeof(T) <= sizeof(int);
  else if constexpr (C == Conversion::LongLong)
    return std::integral<T> && sizeof(T) == sizeof(long long);
  else if constexpr (C == Conversion::Text)
    return std::convertible_to<T, const char*>;
  else
    return std::integral<T> && sizeof(T) <= sizeof(int);
}

template <Conversion C, class T>
void putField(QXTextWriter& w, T v) {
  static_assert(takes<C, T>(), "the argument is not of the type its conversion reads");
  if constexpr (C == Conversion::Int)
    w.putSigned(static_cast<int>(v));
  else if constexpr (C == Conversion::LongLong)
    w.putSigned(static_cast<long long>(v));
  else if constexpr (C == Conversion::Text)
    w.putText(v);
  else
    w.put(static_cast<char>(v));
}

template <QXFormatText F, size_t At>
void putFields(QXTextWriter& w) {
  constexpr size_t mark = nextPercent<F>(At);
  static_assert(mark == F.length, "fewer arguments than conversions");
  if constexpr (mark > At) w.put(F.text + At, mark - At);
}

template <QXFormatText F, size_t At, class First, class... Rest>
void putFields(QXTextWriter& w, First first, Rest... rest) {
  constexpr size_t mark = nextPercent<F>(At);
  static_assert(mark < F.length, "more arguments than conversions");
  if constexpr (mark > At) w.put(F.text + At, mark - At);
  constexpr Conversion c = conversionAt<F>(mark);
  putField<c>(w, first);
  putFields<F, mark + lengthOf(c)>(w, rest...);
}

// ---- Into room known to hold the longest text: no checks between the fields ----

inline char* putNumberAt(char* p, long long v) {
  unsigned long long m = static_cast<unsigned long long>(v);
  if (v < 0) {
    *p++ = '-';
    m = 0ULL - m;
  }
  if (m < 10) {
    *p = static_cast<char>('0' + m);
    return p + 1;
  }
  if (m <= 0xffffffffULL) return std::to_chars(p, p + 10, static_cast<unsigned>(m)).ptr;
  return std::to_chars(p, p + 20, m).ptr;
}

template <QXFormatText F, size_t At>
char* putFieldsAt(char* p) {
  constexpr size_t mark = nextPercent<F>(At);
  static_assert(mark == F.length, "fewer arguments than conversions");
  if constexpr (mark > At) std::memcpy(p, F.text + At, mark - At);
  return p + (mark - At);
}

template <QXFormatText F, size_t At, class First, class... Rest>
char* putFieldsAt(char* p, First first, Rest... rest) {
  constexpr size_t mark = nextPercent<F>(At);
  static_assert(mark < F.length, "more arguments than conversions");
  if constexpr (mark > At) std::memcpy(p, F.text + At, mark - At);
  p += mark - At;
  constexpr Conversion c = conversionAt<F>(mark);
  static_assert(c != Conversion::Text, "a text has no longest length");
  static_assert(takes<c, First>(), "the argument is not of the type its conversion reads");
  if constexpr (c == Conversion::Int)
    p = putNumberAt(p, static_cast<int>(first));
  else if constexpr (c == Conversion::LongLong)
    p = putNumberAt(p, static_cast<long long>(first));
  else
    *p++ = static_cast<char>(first);
  return putFieldsAt<F, mark + lengthOf(c)>(p, rest...);
}

}  // namespace qxlb_text_detail

template <QXFormatText F, class... Args>
void qxlb_put_format(QXTextWriter& w, Args... args) {
  if (qxlb_format_printf_on()) [[unlikely]] {
    w.putPrintf(F.text, args...);
    return;
  }
  constexpr size_t longest = qxlb_text_detail::longestText<F>();
  if constexpr (longest != 0) {
    if (w.room() >= static_cast<long long>(longest)) {
      char* at = w.out + w.len;
      w.len += qxlb_text_detail::putFieldsAt<F, 0>(at, args...) - at;
      return;
    }
  }
  qxlb_text_detail::putFields<F, 0>(w, args...);
}

// snprintf(out, size, F, args...) written by the writer: the same bytes and return value.
template <QXFormatText F, class... Args>
int qxlb_format_to(char* out, int size, Args... args) {
  QXTextWriter w{out, size < 0 ? 0 : size};
  qxlb_put_format<F>(w, args...);
  return w.finish();
}
