// Character codecs for texts put into record fields: numeric character
// references ("&#NN;") and percent codes ("%XX"), with their decoders.
// All are byte-by-byte transforms over zero-terminated texts; bytes from 0x80
// up are copied unchanged. They take no lock and, but for decode_fun,
// allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "qxcore.h"

// ---- Table-driven encoder shared by every escaper of the base library ----

// The replacement of every byte value; an empty entry copies the byte itself.
struct QXEncodeTable {
  std::array<std::string_view, 256> code{};
};

struct QXCodePair {
  char ch;
  std::string_view code;
};

constexpr QXEncodeTable qxMakeEncodeTable(std::initializer_list<QXCodePair> pairs) {
  QXEncodeTable t{};
  for (const QXCodePair& p : pairs) t.code[static_cast<unsigned char>(p.ch)] = p.code;
  return t;
}

// Copies `in` into `out` (`size` bytes) through `table`. An input byte whose
// output is L bytes long is taken only while at least max(`reserve`, L + 1)
// bytes of `out` remain; processing ends at the first byte not taken and the
// output is terminated. A null `in` (or no room at all) writes nothing.
// Returns the number of characters written before the terminator.
int qxlb_encode_with_table(char* out, int size, const char* in, const QXEncodeTable& table, int reserve);

// ---- Table-driven decoder ----

struct QXDecodePair {
  std::string_view code;
  char ch;  // 0: the code is dropped
};

// Decodes `in` into `out` (which may be `in` itself): a code of `pairs` is
// replaced by its character when all of its bytes lie within the first
// `limit` bytes of the input (and before its terminator); every other byte
// is copied. Writes no terminator; returns the number of bytes written.
size_t qxlb_decode_with_table(char* out, const char* in, size_t limit, const QXDecodePair* pairs, size_t count);

// ---- Record-field codecs ----

// Numeric references for the record separators and quotes; "_" too when
// `underscoreFlag` is non-zero. Stops before an input character when fewer
// than 7 bytes of room are left.
void escapeHTML(char* out, int size, const char* in, int underscoreFlag);
// escapeHTML's references plus tab, space, "+" and always "_".
void DBQueryParamEncoding(char* out, int size, const char* in);
// Every "_" as "&#95;", while it fits.
void encoded_with_underscore(char* out, int size, const char* in);

// The decoders below write no terminator: `out` is a zero-filled buffer at
// least one byte longer than the input.
void decodeUnderscore(char* out, const char* in);
void decodeHTML(char* out, const char* in);
void decodeurlencoding(char* out, const char* in, int maxLen);

// ---- Host and request texts in record fields ----

// A record is one line of fields separated by ",". A text the host or a request
// supplies (a method, BT or resource name, a URL, an argument value) has its line
// breaks and commas written the way the record-field escaper writes them ("%A",
// "%D", "%2C"), so that it can neither end its record early, and pass what follows
// off as records of its own, nor shift the fields behind it. Every other byte
// stands as given. A code is written whole or not at all; the output is cut
// there and terminated. Returns the number of characters written.
int qxEscapeRecordText(char* out, int size, const char* in);
// qxEscapeRecordText for a text inside an item of a sequence blob: ":" and "_", which separate the
// item's fields and end it, are written as "%3A" and "%5F" as well.
int qxEscapeBlobItemText(char* out, int size, const char* in);
// How many leading bytes of `in` (at most `n`) escape to at most `room` characters.
size_t qxRecordTextPrefixLength(const char* in, size_t n, size_t room);

// The same for a name in the header of a monitor or percentile record ("74,...:<prefix><name>|...",
// "96,...:<prefix><name>,<time>,<length>"), where "|" separates the header's fields as well: a "|" is
// written "%7C", as the record-field escaper writes it, besides the line breaks and commas.
int qxEscapeRecordHeaderText(char* out, int size, const char* in);

// A record field built from one or more host texts in a fixed buffer of N bytes, through `Escape`.
template <int N, int (*Escape)(char*, int, const char*) = qxEscapeRecordText>
class QXRecordText {
 public:
  QXRecordText() { text_[0] = '\0'; }
  explicit QXRecordText(const char* text) : QXRecordText() { append(text); }
  QXRecordText& append(const char* text) {
    len_ += Escape(text_ + len_, N - len_, text);
    return *this;
  }
  const char* text() const { return text_; }
  int size() const { return len_; }
  std::string_view view() const { return {text_, static_cast<size_t>(len_)}; }

 private:
  char text_[N];  // terminated at len_; the rest is never read
  int len_ = 0;
};

// A text for a field of a sequence blob item (qxEscapeBlobItemText) in a fixed buffer of N bytes.
template <int N>
class QXBlobItemText {
 public:
  explicit QXBlobItemText(const char* text) { qxEscapeBlobItemText(text_, N, text); }
  const char* text() const { return text_; }

 private:
  char text_[N];
};

// A name in a record header, escaped for it.
template <int N>
using QXRecordHeaderName = QXRecordText<N, qxEscapeRecordHeaderText>;

// Drops "%4A", "%4D", a backslash followed by n or r, and every CR and LF.
void check_and_remove_slash_n(char* text);

// ---- Base64 ----

// The length of the base64 text of `input_length` bytes, or -1 when it is no int.
long long qxlb_base64_length(int input_length);
// Writes the base64 text of `input_length` bytes into `output`, without a terminator: its length,
// or -1 when that is no int or more than `output_size`.
int kylb_encode_base64_ex(const unsigned char* input, int input_length, unsigned char* output, int output_size);

// encode_n_tag and decode_fun are exported: declared in qxcore.h.
