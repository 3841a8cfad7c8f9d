#include "qxlb_codec.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The longest reference is 6 characters; with the terminator 7 bytes of room.
constexpr int kReferenceRoom = 7;

constexpr QXEncodeTable kHTMLTable = qxMakeEncodeTable({
    {'\n', "&#010;"}, {'\r', "&#013;"}, {'"', "&#034;"}, {'&', "&#038;"}, {'\'', "&#039;"}, {',', "&#044;"},
    {'.', "&#46;"},   {':', "&#58;"},   {'\\', "&#092;"}, {'^', "&#094;"}, {'|', "&#124;"},
});

constexpr QXEncodeTable kHTMLUnderscoreTable = [] {
  QXEncodeTable t = kHTMLTable;
  t.code['_'] = "&#95;";
  return t;
}();

constexpr QXEncodeTable kDBQueryParamTable = [] {
  QXEncodeTable t = kHTMLUnderscoreTable;
  t.code['\t'] = "&#09;";
  t.code[' '] = "&#032;";
  t.code['+'] = "&#043;";
  return t;
}();

constexpr QXEncodeTable kUnderscoreTable = qxMakeEncodeTable({{'_', "&#95;"}});
constexpr QXEncodeTable kNewlineTagTable = qxMakeEncodeTable({{'\n', "%A"}});
constexpr QXEncodeTable kRecordTextTable = qxMakeEncodeTable({{'\n', "%A"}, {'\r', "%D"}, {',', "%2C"}});
// A text inside a sequence blob item also keeps off the item's separators.
constexpr QXEncodeTable kBlobItemTextTable =
    qxMakeEncodeTable({{'\n', "%A"}, {'\r', "%D"}, {',', "%2C"}, {':', "%3A"}, {'_', "%5F"}});
// A name in a record header also keeps off the header's field separator.
constexpr QXEncodeTable kRecordHeaderTable = [] {
  QXEncodeTable t = kRecordTextTable;
  t.code['|'] = "%7C";
  return t;
}();

constexpr QXDecodePair kUnderscoreCodes[] = {{"&#95;", '_'}};

constexpr QXDecodePair kHTMLCodes[] = {
    {"&#010;", '\n'}, {"&#044;", ','}, {"&#013;", '\r'}, {"&#039;", '\''}, {"&#034;", '"'}, {"&#092;", '\\'},
    {"&#124;", '|'},  {"&#58;", ':'},  {"&#038;", '&'},  {"&#094;", '^'},  {"&#46;", '.'},  {"&#95;", '_'},
};

constexpr QXDecodePair kURLCodes[] = {
    {"%20", ' '}, {"%22", '"'}, {"%25", '%'}, {"%26", '&'}, {"%27", '\''}, {"%2C", ','},
    {"%2E", '.'}, {"%2F", '/'}, {"%3A", ':'}, {"%3B", ';'}, {"%3C", '<'},  {"%3D", '='},
    {"%3E", '>'}, {"%4A", '\n'}, {"%4D", '\r'}, {"%5C", '\\'}, {"%5E", '^'}, {"%7C", '|'},
};

// Codes that check_and_remove_slash_n drops altogether.
constexpr QXDecodePair kLineBreakCodes[] = {
    {"%4A", 0}, {"%4D", 0}, {"\\n", 0}, {"\\r", 0}, {"\n", 0}, {"\r", 0},
};

constexpr QXDecodePair kDecodeFunCodes[] = {{"%3D", '='}, {"%7C", '|'}};

// True when `code` starts at in[i] and lies wholly within the first `limit`
// bytes; a terminator in the input never matches a code byte.
bool codeAt(const char* in, size_t i, size_t limit, std::string_view code) {
  if (code.size() > limit - i) return false;
  for (size_t j = 0; j < code.size(); ++j)
    if (in[i + j] != code[j]) return false;
  return true;
}

}  // namespace

// Bytes copied as they are come in runs, each run found first and copied at once: a byte of one is
// taken at `pos` while `size` - `pos` >= max(`reserve`, 2), so a run is cut where that room ends.
int qxlb_encode_with_table(char* out, int size, const char* in, const QXEncodeTable& table, int reserve) {
  if (!out || !in || size <= 0) return 0;
  const int plainRoom = std::max(reserve, 2);
  int pos = 0;
  for (const char* p = in;;) {
    const int takeable = std::max(0, size - plainRoom - pos + 1);
    int run = 0;
    while (run < takeable && p[run] && table.code[static_cast<unsigned char>(p[run])].empty()) ++run;
    std::memcpy(out + pos, p, static_cast<size_t>(run));
    pos += run;
    p += run;
    if (!*p) break;
    const std::string_view code = table.code[static_cast<unsigned char>(*p)];
    const int len = code.empty() ? 1 : static_cast<int>(code.size());
    if (size - pos < std::max(reserve, len + 1)) break;
    if (code.empty())
      out[pos] = *p;
    else
      std::memcpy(out + pos, code.data(), code.size());
    pos += len;
    ++p;
  }
  out[pos] = '\0';
  return pos;
}

size_t qxlb_decode_with_table(char* out, const char* in, size_t limit, const QXDecodePair* pairs, size_t count) {
  if (!out || !in) return 0;
  size_t w = 0;
  size_t i = 0;
  while (i < limit && in[i]) {
    const QXDecodePair* hit = nullptr;
    for (size_t k = 0; k < count && !hit; ++k)
      if (in[i] == pairs[k].code[0] && codeAt(in, i, limit, pairs[k].code)) hit = &pairs[k];
    if (hit) {
      if (hit->ch) out[w++] = hit->ch;
      i += hit->code.size();
    } else {
      out[w++] = in[i++];
    }
  }
  return w;
}

void escapeHTML(char* out, int size, const char* in, int underscoreFlag) {
  qxlb_encode_with_table(out, size, in, underscoreFlag ? kHTMLUnderscoreTable : kHTMLTable, kReferenceRoom);
}

namespace {

// A field's text escaped with `table` into `out`; a null text gives an empty field.
int escapeField(char* out, int size, const char* in, const QXEncodeTable& table) {
  if (!out || size <= 0) return 0;
  if (!in) {
    out[0] = '\0';
    return 0;
  }
  return qxlb_encode_with_table(out, size, in, table, 1);
}

}  // namespace

int qxEscapeRecordText(char* out, int size, const char* in) { return escapeField(out, size, in, kRecordTextTable); }

int qxEscapeBlobItemText(char* out, int size, const char* in) { return escapeField(out, size, in, kBlobItemTextTable); }

int qxEscapeRecordHeaderText(char* out, int size, const char* in) { return escapeField(out, size, in, kRecordHeaderTable); }

size_t qxRecordTextPrefixLength(const char* in, size_t n, size_t room) {
  if (!in) return 0;
  // A code takes at most three characters: a text that ends within a third of the room fits whole.
  const size_t sure = room / 3;
  if (const size_t length = strnlen(in, std::min(n, sure + 1)); length <= sure) return length;
  size_t used = 0, taken = 0;
  for (; taken < n && in[taken]; ++taken) {
    const size_t code = kRecordTextTable.code[static_cast<unsigned char>(in[taken])].size();
    used += code ? code : 1;
    if (used > room) break;
  }
  return taken;
}

void DBQueryParamEncoding(char* out, int size, const char* in) {
  qxlb_encode_with_table(out, size, in, kDBQueryParamTable, kReferenceRoom);
}

void encoded_with_underscore(char* out, int size, const char* in) {
  qxlb_encode_with_table(out, size, in, kUnderscoreTable, 1);
}

void decodeUnderscore(char* out, const char* in) {
  qxlb_decode_with_table(out, in, SIZE_MAX, kUnderscoreCodes, std::size(kUnderscoreCodes));
}

void decodeHTML(char* out, const char* in) {
  qxlb_decode_with_table(out, in, SIZE_MAX, kHTMLCodes, std::size(kHTMLCodes));
}

void decodeurlencoding(char* out, const char* in, int maxLen) {
  if (maxLen <= 0) return;
  qxlb_decode_with_table(out, in, static_cast<size_t>(maxLen), kURLCodes, std::size(kURLCodes));
}

void check_and_remove_slash_n(char* text) {
  if (!text) return;
  size_t n = qxlb_decode_with_table(text, text, SIZE_MAX, kLineBreakCodes, std::size(kLineBreakCodes));
  text[n] = '\0';
}

extern "C" QX_EXPORT void encode_n_tag(char* out, int size, const char* in) {
  qxlb_encode_with_table(out, size, in, kNewlineTagTable, 1);
}

extern "C" QX_EXPORT char* decode_fun(const char* in) {
  if (!in) return nullptr;
  char* out = static_cast<char*>(std::malloc(std::strlen(in) + 1));
  if (!out) return nullptr;
  size_t n = qxlb_decode_with_table(out, in, SIZE_MAX, kDecodeFunCodes, std::size(kDecodeFunCodes));
  out[n] = '\0';
  return out;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

long long qxlb_base64_length(int input_length) {
  if (input_length < 0) return -1;
  const long long needed = 4 * ((static_cast<long long>(input_length) + 2) / 3);
  return needed > INT_MAX ? -1 : needed;
}

int kylb_encode_base64_ex(const unsigned char* input, int input_length, unsigned char* output, int output_size) {
  const long long needed = qxlb_base64_length(input_length);
  if (needed < 0 || output_size < needed || (input_length > 0 && (!input || !output))) return -1;
  const size_t n = static_cast<size_t>(input_length);
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = static_cast<unsigned>(input[i]) << 16;
    if (i + 1 < n) v |= static_cast<unsigned>(input[i + 1]) << 8;
    if (i + 2 < n) v |= input[i + 2];
    output[o++] = kBase64Alphabet[(v >> 18) & 63];
    output[o++] = kBase64Alphabet[(v >> 12) & 63];
    output[o++] = i + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=';
    output[o++] = i + 2 < n ? kBase64Alphabet[v & 63] : '=';
  }
  return static_cast<int>(o);
}
