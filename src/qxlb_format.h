// Record and item text without the printf machinery: the same format strings
// and arguments as snprintf, written with std::to_chars and plain copies.
// Every writer of records and sequence items formats through here, so a
// field added to a record is a change of its format string only.
#pragma once

#include <cstdarg>

// Understands %%, %c, %s, and %d/%i/%u with the h, l, ll and z lengths, each
// with the flags "-" and "0", a width and a precision given as digits: the
// conversions the records use. Any other conversion makes the whole call go
// through vsnprintf, so the output is always what vsnprintf writes.
// Same contract as vsnprintf: writes at most size - 1 characters and a
// terminator (nothing when size is 0) and returns the length of the whole
// text, which is size or more when it was cut; -1 on a null format.
int qxlb_vformat(char* out, int size, const char* format, va_list ap);
int qxlb_format(char* out, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Measurement seam: while on, every call is vsnprintf itself.
void qxlb_format_use_printf(bool on);
bool qxlb_format_printf_on();
