#include "qxlb_format.h"

#include "qxlb_text_writer.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<bool> gUsePrintf{false};

enum class Length { None, Char, Short, Long, LongLong, Size };

struct Directive {
  bool left = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  Length length = Length::None;
  char conversion = 0;
};

int readDigits(const char*& f) {
  int n = 0;
  while (*f >= '0' && *f <= '9' && n < 100000) n = n * 10 + (*f++ - '0');
  return n;
}

// Reads the conversion after a "%"; false for any the fast path does not write itself.
bool readDirective(const char*& f, Directive& directive) {
  for (;; ++f) {
    if (*f == '-')
      directive.left = true;
    else if (*f == '0')
      directive.zero = true;
    else
      break;
  }
  if (*f >= '1' && *f <= '9') directive.width = readDigits(f);
  if (*f == '.') {
    ++f;
    if (*f == '*') return false;
    directive.precision = readDigits(f);
  }
  if (*f == 'h') {
    ++f;
    directive.length = *f == 'h' ? (++f, Length::Char) : Length::Short;
  } else if (*f == 'l') {
    ++f;
    directive.length = *f == 'l' ? (++f, Length::LongLong) : Length::Long;
  } else if (*f == 'z') {
    ++f;
    directive.length = Length::Size;
  }
  directive.conversion = *f;
  if (directive.conversion == 0) return false;
  ++f;
  switch (directive.conversion) {
    case 'd':
    case 'i':
    case 'u':
      return true;
    case 's':
    case 'c':
      return directive.length == Length::None && !directive.zero && (directive.conversion == 's' || directive.precision < 0);
    default:
      return false;
  }
}

long long signedArgument(Length length, va_list* ap) {
  switch (length) {
    case Length::Char:
      return static_cast<signed char>(va_arg(*ap, int));
    case Length::Short:
      return static_cast<short>(va_arg(*ap, int));
    case Length::Long:
      return va_arg(*ap, long);
    case Length::LongLong:
      return va_arg(*ap, long long);
    case Length::Size:
      return va_arg(*ap, ssize_t);
    case Length::None:
      break;
  }
  return va_arg(*ap, int);
}

unsigned long long unsignedArgument(Length length, va_list* ap) {
  switch (length) {
    case Length::Char:
      return static_cast<unsigned char>(va_arg(*ap, unsigned));
    case Length::Short:
      return static_cast<unsigned short>(va_arg(*ap, unsigned));
    case Length::Long:
      return va_arg(*ap, unsigned long);
    case Length::LongLong:
      return va_arg(*ap, unsigned long long);
    case Length::Size:
      return va_arg(*ap, size_t);
    case Length::None:
      break;
  }
  return va_arg(*ap, unsigned);
}

// Sign, zeros up to the precision, digits, padded to the width as printf pads.
void putInteger(QXTextWriter& sink, const Directive& directive, bool negative, unsigned long long magnitude) {
  char digits[24];
  int count = 0;
  if (directive.precision != 0 || magnitude != 0)
    count = static_cast<int>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  int zeros = std::max(0, directive.precision - count);
  int body = (negative ? 1 : 0) + zeros + count;
  int pad = std::max(0, directive.width - body);
  if (pad > 0 && !directive.left && directive.zero && directive.precision < 0) {
    zeros += pad;
    pad = 0;
  }
  if (!directive.left) sink.fill(' ', pad);
  if (negative) sink.put("-", 1);
  sink.fill('0', zeros);
  sink.put(digits, static_cast<size_t>(count));
  if (directive.left) sink.fill(' ', pad);
}

void putPadded(QXTextWriter& sink, const Directive& directive, const char* text, size_t n) {
  int pad = n < static_cast<size_t>(directive.width) ? directive.width - static_cast<int>(n) : 0;
  if (!directive.left) sink.fill(' ', pad);
  sink.put(text, n);
  if (directive.left) sink.fill(' ', pad);
}

void putString(QXTextWriter& sink, const Directive& directive, const char* text) {
  if (!text) text = directive.precision < 0 || directive.precision >= 6 ? "(null)" : "";
  size_t n = directive.precision < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(directive.precision));
  putPadded(sink, directive, text, n);
}

// False when the format holds a conversion this writer leaves to vsnprintf.
bool formatInto(QXTextWriter& sink, const char* f, va_list* ap) {
  while (*f) {
    const char* mark = f;
    while (*mark && *mark != '%') ++mark;
    sink.put(f, static_cast<size_t>(mark - f));
    if (!*mark) return true;
    f = mark + 1;
    // The plain conversions the records are made of, without reading a full directive.
    switch (*f) {
      case '%':
        sink.put("%", 1);
        ++f;
        continue;
      case 'd':
        sink.putSigned(va_arg(*ap, int));
        ++f;
        continue;
      case 's': {
        const char* text = va_arg(*ap, const char*);
        if (!text) text = "(null)";
        sink.put(text, std::strlen(text));
        ++f;
        continue;
      }
      case 'l':
        if (f[1] == 'l' && f[2] == 'd') {
          sink.putSigned(va_arg(*ap, long long));
          f += 3;
          continue;
        }
        break;
      default:
        break;
    }
    Directive directive;
    if (!readDirective(f, directive)) return false;
    switch (directive.conversion) {
      case 'd':
      case 'i': {
        long long v = signedArgument(directive.length, ap);
        unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        putInteger(sink, directive, v < 0, magnitude);
        break;
      }
      case 'u':
        putInteger(sink, directive, false, unsignedArgument(directive.length, ap));
        break;
      case 's':
        putString(sink, directive, va_arg(*ap, const char*));
        break;
      default: {
        char c = static_cast<char>(va_arg(*ap, int));
        putPadded(sink, directive, &c, 1);
        break;
      }
    }
  }
  return true;
}

}  // namespace

void qxlb_format_use_printf(bool on) { gUsePrintf.store(on, std::memory_order_relaxed); }

bool qxlb_format_printf_on() { return gUsePrintf.load(std::memory_order_relaxed); }

int qxlb_vformat(char* out, int size, const char* format, va_list ap) {
  if (!format) return -1;
  if (size < 0) size = 0;
  if (gUsePrintf.load(std::memory_order_relaxed)) return std::vsnprintf(out, static_cast<size_t>(size), format, ap);
  // The arguments are read from a copy, so that vsnprintf can start over on them.
  va_list args;
  va_copy(args, ap);
  QXTextWriter sink{out, size};
  bool written = formatInto(sink, format, &args);
  va_end(args);
  return written ? sink.finish() : std::vsnprintf(out, static_cast<size_t>(size), format, ap);
}

int qxlb_format(char* out, int size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = qxlb_vformat(out, size, format, ap);
  va_end(ap);
  return n;
}
