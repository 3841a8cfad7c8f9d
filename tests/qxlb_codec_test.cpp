#include "qxlb_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Encoder = std::function<void(char*, int, const char*)>;

struct EncodeCase {
  const char* name;
  Encoder fn;
  int size;
  const char* input;
  const char* expected;
};

const Encoder kHTML0 = [](char* o, int n, const char* i) { escapeHTML(o, n, i, 0); };
const Encoder kHTML1 = [](char* o, int n, const char* i) { escapeHTML(o, n, i, 1); };
const Encoder kDBParam = DBQueryParamEncoding;
const Encoder kUnderscore = encoded_with_underscore;
const Encoder kNewlineTag = encode_n_tag;
const Encoder kRecordText = [](char* o, int n, const char* i) { qxEscapeRecordText(o, n, i); };
const Encoder kBlobItemText = [](char* o, int n, const char* i) { qxEscapeBlobItemText(o, n, i); };
const Encoder kRecordHeader = [](char* o, int n, const char* i) { qxEscapeRecordHeaderText(o, n, i); };

TEST(Encoders, WriteTheReferencesOfTheirTable) {
  const EncodeCase cases[] = {
      {"html0", kHTML0, 128, "\n\r\"&',.:\\^|_",
       "&#010;&#013;&#034;&#038;&#039;&#044;&#46;&#58;&#092;&#094;&#124;_"},
      {"html1", kHTML1, 128, "a_b", "a&#95;b"},
      {"html0", kHTML0, 128, "a_b \t+=;\xc3\xa9", "a_b \t+=;\xc3\xa9"},
      {"html0", kHTML0, 12, ",,", "&#044;"},  // a second reference would leave no room for the terminator
      {"html0", kHTML0, 13, ",,", "&#044;&#044;"},
      {"html0", kHTML0, 8, "abcdefgh", "ab"},  // 7 bytes of room needed for any character
      {"db", kDBParam, 256, "\t\n\r \"&'+,.:\\^_|",
       "&#09;&#010;&#013;&#032;&#034;&#038;&#039;&#043;&#044;&#46;&#58;&#092;&#094;&#95;&#124;"},
      {"db", kDBParam, 64, "a b", "a&#032;b"},
      {"underscore", kUnderscore, 64, "a_b", "a&#95;b"},
      {"underscore", kUnderscore, 64, "a,b|c", "a,b|c"},
      {"underscore", kUnderscore, 8, "a_b_c", "a&#95;b"},  // prefix that fits, terminated
      {"underscore", kUnderscore, 7, "a_b", "a&#95;"},
      {"underscore", kUnderscore, 6, "a_b", "a"},
      {"newline", kNewlineTag, 64, "a\nb\n", "a%Ab%A"},
      {"newline", kNewlineTag, 4, "a\nb", "a%A"},
      {"newline", kNewlineTag, 3, "a\nb", "a"},
      {"newline", kNewlineTag, 1, "abc", ""},
      {"record", kRecordText, 64, "m\n10,\r", "m%A10%2C%D"},
      {"record", kRecordText, 64, "a.b:c|d_e&f=g\"h'", "a.b:c|d_e&f=g\"h'"},  // only line breaks and commas
      {"record", kRecordText, 64, "%2C", "%2C"},  // an escaped text stays as it is
      {"record", kRecordText, 4, "a,b", "a"},  // a code is written whole or not at all
      {"record", kRecordText, 5, "a,b", "a%2C"},
      {"record", kRecordText, 5, "abcdefg", "abcd"},  // a plain run is cut where the room ends
      {"record", kRecordText, 6, "ab,cdef", "ab%2C"},
      {"record", kRecordText, 64, "plain text, then\nmore plain text", "plain text%2C then%Amore plain text"},
      {"record", kRecordText, 4, "a\nb", "a%A"},
      {"item", kBlobItemText, 64, "/a_b:c\n,\r", "/a%5Fb%3Ac%A%2C%D"},
      {"item", kBlobItemText, 64, "a.b|d&f=g\"h'%", "a.b|d&f=g\"h'%"},
      {"item", kBlobItemText, 4, "a_b", "a"},
      {"item", kBlobItemText, 5, "a:b", "a%3A"},
      // A name in a record header: "|" separates that header's fields too.
      {"header", kRecordHeader, 64, "EU,1\r\n96,forged|1:x", "EU%2C1%D%A96%2Cforged%7C1:x"},
      {"header", kRecordHeader, 64, "a.b:c_d&f=g\"h'", "a.b:c_d&f=g\"h'"},
      {"header", kRecordHeader, 4, "a|b", "a"},
      {"header", kRecordHeader, 5, "a|b", "a%7C"},
  };
  for (const auto& c : cases) {
    char out[256];
    std::memset(out, '#', sizeof out);
    c.fn(out, c.size, c.input);
    EXPECT_STREQ(out, c.expected) << c.name << " size " << c.size << " input '" << c.input << "'";
  }
}

TEST(Encoders, NeverWritePastTheOutputAndCutAtAReferenceBoundary) {
  const char* input = "a_b\n,c|d\t e.f:g\\h^i'j\"k&l+m\r_";
  for (const Encoder& fn : {kHTML0, kHTML1, kDBParam, kUnderscore, kNewlineTag, kRecordText, kBlobItemText, kRecordHeader}) {
    char full[512];
    fn(full, sizeof full, input);
    for (int size = 1; size <= 80; ++size) {
      char out[128];
      std::memset(out, '#', sizeof out);
      fn(out, size, input);
      for (int i = size; i < static_cast<int>(sizeof out); ++i) ASSERT_EQ(out[i], '#') << "size " << size;
      const size_t n = std::strlen(out);
      ASSERT_LT(n, static_cast<size_t>(size));
      EXPECT_EQ(std::string(full, n), std::string(out)) << "size " << size;
    }
  }
}

TEST(Encoders, NullInputWritesNothing) {
  for (const Encoder& fn : {kHTML0, kDBParam}) {
    char out[8] = "keep";
    fn(out, sizeof out, nullptr);
    EXPECT_STREQ(out, "keep");
  }
}

// The decoders write no terminator: callers hand them a zero-filled buffer.
std::string decodeWith(void (*fn)(char*, const char*), const char* in) {
  std::vector<char> out(std::strlen(in) + 1, '\0');
  fn(out.data(), in);
  return out.data();
}

std::string decodeURL(const char* in, int maxLen) {
  std::vector<char> out(std::strlen(in) + 1, '\0');
  decodeurlencoding(out.data(), in, maxLen);
  return out.data();
}

struct DecodeCase {
  const char* input;
  const char* expected;
};

TEST(Decoders, DecodeHTMLReferences) {
  const DecodeCase cases[] = {
      {"&#013;", "\r"},          {"&#95;", "_"},         {"a&#010;b&#044;c", "a\nb,c"},
      {"&#13;", "&#13;"},        {"&#058;", "&#058;"},   {"&#01", "&#01"},
      {"x&#124", "x&#124"},      {"&#039;&#034;&#092;&#58;&#038;&#094;&#46;", "'\"\\:&^."},
      {"&#09;&#032;", "&#09;&#032;"},  // DB-only references are not decoded here
  };
  for (const auto& c : cases) EXPECT_EQ(decodeWith(decodeHTML, c.input), c.expected) << c.input;
}

TEST(Decoders, DecodeHTMLReversesEscapeHTMLWithEitherFlag) {
  const char* inputs[] = {"a_b,c.d:e|f^g\\h'i\"j&k\nl\rm", "plain text", "", "&#95;", "&#044;_&"};
  for (int flag : {0, 1}) {
    for (const char* in : inputs) {
      char escaped[512];
      escapeHTML(escaped, sizeof escaped, in, flag);
      EXPECT_EQ(decodeWith(decodeHTML, escaped), in) << "flag " << flag << " '" << in << "'";
    }
  }
}

TEST(Decoders, DecodeUnderscore) {
  const DecodeCase cases[] = {
      {"a&#95;b", "a_b"}, {"&#95;&#95;", "__"}, {"a&#95", "a&#95"}, {"&#044;", "&#044;"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeWith(decodeUnderscore, c.input), c.expected) << c.input;
  char in[64];
  encoded_with_underscore(in, sizeof in, "tier_1_a");
  EXPECT_EQ(decodeWith(decodeUnderscore, in), "tier_1_a");
}

struct URLCase {
  const char* input;
  int maxLen;
  const char* expected;
};

TEST(Decoders, DecodeURLEncodingWithinTheLimit) {
  const URLCase cases[] = {
      {"%2C", 64, ","},
      {"%2c", 64, "%2c"},
      {"%2C", 2, "%2"},  // the code is not complete within the limit
      {"%2C", 3, ","},
      {"ab%20cd", 4, "ab%2"},
      {"x", 0, ""},
      {"%20%22%25%26%27%2C%2E%2F%3A%3B%3C%3D%3E%4A%4D%5C%5E%7C", 200, " \"%&',./:;<=>\n\r\\^|"},
      {"%2525", 64, "%25"},
      {"%0A%41", 64, "%0A%41"},
      {"a%", 64, "a%"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeURL(c.input, c.maxLen), c.expected) << c.input << " max " << c.maxLen;
}

TEST(Decoders, CheckAndRemoveSlashN) {
  const DecodeCase cases[] = {
      {"a%4Ab\nc", "abc"}, {"x\\", "x\\"},     {"a\\nb\\rc", "abc"}, {"a\\tb", "a\\tb"},
      {"%4", "%4"},        {"a\r\nb", "ab"},    {"%4D%4Dz", "z"},     {"", ""},
      {"%4a", "%4a"},
  };
  for (const auto& c : cases) {
    std::string buf = c.input;
    check_and_remove_slash_n(buf.data());
    EXPECT_STREQ(buf.c_str(), c.expected) << c.input;
  }
}

TEST(Decoders, DecodeFunReturnsANewText) {
  const DecodeCase cases[] = {
      {"a%3Db%7Cc", "a=b|c"}, {"%3d%7c", "%3d%7c"}, {"%3", "%3"}, {"", ""}, {"%3D%3D", "=="},
  };
  for (const auto& c : cases) {
    char* out = decode_fun(c.input);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.expected) << c.input;
    std::free(out);
  }
  EXPECT_EQ(decode_fun(nullptr), nullptr);
}

}  // namespace
