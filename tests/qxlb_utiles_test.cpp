#include "qxlb_utiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "qx_agent.h"
#include "support/agent_fixture.h"
#include "support/agent_home.h"
#include "support/apr_pool.h"

namespace {

using Fields = std::vector<std::string>;

// ---- Tokenizers ----

struct MultiDelimiterCase {
  const char* input;
  const char* separators;
  int maxFields;
  Fields expected;
};

TEST(MultiDelimiterTokenizer, SplitsAtAnySeparatorWithoutEmptyFields) {
  const MultiDelimiterCase cases[] = {
      {"a__b_", "_", 5, {"a", "b"}},
      {"a__b_", "_", 1, {"a"}},
      {"", "_", 5, {}},
      {"___", "_", 5, {}},
      {"x", "_", 5, {"x"}},
      {"_x_", "_", 5, {"x"}},
      {"a,b;;c", ",;", 5, {"a", "b", "c"}},
      {"a%20b", "%20", 5, {"a", "b"}},  // a set of characters, not a string
      {"a b c", " ", 0, {}},
  };
  for (const auto& c : cases) {
    std::string buf = c.input;
    char* fields[8] = {};
    int n = qxlb_get_tokens_with_multi_delimiter(buf.data(), fields, c.separators, c.maxFields);
    Fields got(fields, fields + n);
    EXPECT_EQ(got, c.expected) << "input '" << c.input << "' separators '" << c.separators << "'";
    for (int i = n; i < 8; ++i) EXPECT_EQ(fields[i], nullptr) << "slot " << i << " written for '" << c.input << "'";
  }
}

TEST(MultiDelimiterTokenizer, CutsOnlyUpToTheFirstIgnoredField) {
  char buf[] = "a_b_c_d";
  char* fields[2] = {};
  ASSERT_EQ(qxlb_get_tokens_with_multi_delimiter(buf, fields, "_", 2), 2);
  EXPECT_EQ(std::string(buf, sizeof buf - 1), std::string("a\0b\0c\0d", 7));
}

struct TokenizeCase {
  const char* input;
  int maxFields;
  Fields expected;
};

TEST(Tokenize, SplitsAtTheSeparatorStringKeepingEmptyFields) {
  const TokenizeCase cases[] = {
      {"1%202", 2, {"1", "2"}},
      {"x", 2, {"x"}},
      {"", 2, {""}},
      {"a%20%20b", 5, {"a", "", "b"}},
      {"%20", 5, {"", ""}},
      {"a%20", 5, {"a", ""}},
      {"a%2b%20c", 5, {"a%2b", "c"}},
      {"a%20b%20c", 1, {"a", "b", "c"}},                   // max + 2 fields: all taken
      {"a%20b%20c%20d%20e", 1, {"a", "b", "c%20d%20e"}},  // more: the rest stays unsplit in the last entry
  };
  for (const auto& c : cases) {
    std::string buf = c.input;
    std::vector<char*> fields(c.maxFields + 2 + 4, nullptr);
    int n = tokenize(buf.data(), fields.data(), "%20", c.maxFields);
    EXPECT_EQ(Fields(fields.begin(), fields.begin() + n), c.expected) << "input '" << c.input << "'";
    for (size_t i = c.maxFields + 2; i < fields.size(); ++i)
      EXPECT_EQ(fields[i], nullptr) << "wrote past max_flds + 2 for '" << c.input << "'";
  }
}

TEST(Tokenize, TextWithoutSeparatorStringIsOneField) {
  char buf[] = "a%20b";
  char* fields[4] = {};
  EXPECT_EQ(tokenize(buf, fields, "", 2), 1);
  EXPECT_STREQ(fields[0], "a%20b");
  EXPECT_EQ(tokenize(nullptr, fields, "%20", 2), 0);
}

// ---- Percent escapers ----

using Escaper = void (*)(char*, int, const char*);

struct EscapeCase {
  const char* name;
  Escaper fn;
  int len;
  const char* input;
  const char* expected;
};

const EscapeCase kEscapeCases[] = {
    {"record", escapeURLEncoding, 64, "a|b,c", "a%7Cb%2Cc"},
    {"record", escapeURLEncoding, 64, "a\nb\rc", "a%Ab%Dc"},
    {"record", escapeURLEncoding, 64, "\"&',.:\\^|", "%22%26%27%2C%2E%3A%5C%5E%7C"},
    {"record", escapeURLEncoding, 64, "x=y;z/ \t\xc3\xa9", "x=y;z/ \t\xc3\xa9"},
    {"record", escapeURLEncoding, 8, "|||", "%7C%7C"},
    {"record", escapeURLEncoding, 6, "|||", "%7C"},
    {"record", escapeURLEncoding, 4, "abcdef", "ab"},
    {"record", escapeURLEncoding, 5, "a\n\n", "a%A"},
    {"record", escapeURLEncoding, 2, "abc", ""},
    {"http", escapeURLEncodingForHttp, 64, "a:b", "a%2Cb"},
    {"http", escapeURLEncodingForHttp, 64, "\n\r\"',:\\^|", "%2C%2C%2C%2C%2C%2C%2C%2C%2C"},
    {"http", escapeURLEncodingForHttp, 64, "a&b.c", "a&b.c"},
    {"applog", replaceCharacterForQXKL, 64, "\"", "%22"},
    {"applog", replaceCharacterForQXKL, 64, "a\nb\rc", "a%20b%20c"},
    {"applog", replaceCharacterForQXKL, 64, "|,:&.'\\^", "|,:&.'\\^"},
};

TEST(PercentEscapers, ReplaceTheCharactersOfTheirTable) {
  for (const auto& c : kEscapeCases) {
    char out[64];
    std::memset(out, '#', sizeof out);
    c.fn(out, c.len, c.input);
    EXPECT_STREQ(out, c.expected) << c.name << " len " << c.len << " input '" << c.input << "'";
  }
}

TEST(PercentEscapers, NeverWritePastTheOutputAndCutAtACodeBoundary) {
  const char* input = "|a\n\"b,c.d:\\e^f'&\rgh";
  for (Escaper fn : {escapeURLEncoding, escapeURLEncodingForHttp, replaceCharacterForQXKL}) {
    char full[256];
    fn(full, sizeof full, input);
    for (int len = 1; len <= 40; ++len) {
      char out[64];
      std::memset(out, '#', sizeof out);
      fn(out, len, input);
      for (int i = len; i < static_cast<int>(sizeof out); ++i) ASSERT_EQ(out[i], '#') << "len " << len;
      size_t n = std::strlen(out);
      ASSERT_LT(n, static_cast<size_t>(len));
      EXPECT_EQ(std::string(full, n), std::string(out)) << "len " << len;
    }
  }
}

TEST(PercentEscapers, NullInputWritesNothing) {
  for (Escaper fn : {escapeURLEncoding, escapeURLEncodingForHttp, replaceCharacterForQXKL}) {
    char out[8] = "keep";
    fn(out, sizeof out, nullptr);
    EXPECT_STREQ(out, "keep");
  }
}

struct DecodeCase {
  const char* text;
  int k;
  char expected;
};

TEST(EscapeURLDecoding, DecodesTheBTHeaderNameCodes) {
  const DecodeCase cases[] = {
      {"x%124y", 2, '|'}, {"%7C", 1, 0},    {"%2c", 1, 0},    {"%2C", 1, ','},  {"%2E", 1, '.'},
      {"%26", 1, '&'},    {"%2F", 1, '/'},  {"%60", 1, ' '},  {"%3A", 1, ':'},  {"%3D", 1, '='},
      {"%39", 1, '\''},   {"%34", 1, '"'},  {"%5C", 1, '\\'}, {"%5E", 1, '^'},  {"%22", 1, 0},
      {"%27", 1, 0},      {"%12", 1, 0},    {"%3", 1, 0},     {"%3A", 9, 0},    {"%3A", -1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escapeURLDecoding(c.text, nullptr, c.k), c.expected) << c.text << " at " << c.k;
}

TEST(Split, ReturnsTheTextAfterTheFirstEqualsSign) {
  char a[] = "key=va=lue";
  EXPECT_STREQ(split(a), "va=lue");
  char b[] = "novalue";
  EXPECT_EQ(split(b), nullptr);
  char c[] = "k=";
  EXPECT_STREQ(split(c), "");
  EXPECT_EQ(split(nullptr), nullptr);
}

// ---- Trimming, indexes, substrings, operation codes ----

struct TrimCase {
  const char* input;
  char operation;
  const char* expected;
};

TEST(RemoveWhitespaces, TrimsByOperation) {
  const TrimCase cases[] = {
      {"  a b  ", 3, "a b"},   {"  a b  ", 7, "ab"},    {"   ", 2, ""},         {"   ", 1, ""},
      {"   ", 3, ""},          {"   ", 7, ""},          {"  a ", 1, "a "},      {"  a ", 2, "  a"},
      {" a b ", 9, "ab"},      {"\t\n\v\f\r a", 1, "a"}, {"a\t\n\v\f\r ", 2, "a"}, {"", 3, ""},
      {"ab", 3, "ab"},
  };
  for (const auto& c : cases) {
    std::string buf = c.input;
    char* r = qxlb_remove_whitespaces(buf.data(), nullptr, c.operation, 2);
    ASSERT_EQ(r, buf.data());
    EXPECT_STREQ(r, c.expected) << "op " << int(c.operation) << " on '" << c.input << "'";
  }
}

TEST(RemoveWhitespaces, ModeChoosesTheTarget) {
  char in[] = "  a  ";
  char out[16] = "";
  EXPECT_EQ(qxlb_remove_whitespaces(in, out, 3, 1), out);
  EXPECT_STREQ(out, "a");
  EXPECT_STREQ(in, "  a  ");
  EXPECT_EQ(qxlb_remove_whitespaces(in, nullptr, 3, 1), nullptr);  // copy asked, no output
  EXPECT_EQ(qxlb_remove_whitespaces(in, out, 3, 0), nullptr);
  EXPECT_EQ(qxlb_remove_whitespaces(in, nullptr, 3, 3), in);  // bit 1 still trims in place
  EXPECT_STREQ(in, "a");
  EXPECT_EQ(qxlb_remove_whitespaces(nullptr, out, 3, 2), nullptr);
}

TEST(IndexAndSubstring, FindTheTextBetweenBrackets) {
  EXPECT_EQ(qxlb_indexOf("[a][b]", ']'), 6);
  EXPECT_EQ(qxlb_indexOf("abc", 'z'), -1);
  EXPECT_EQ(qxlb_indexOf("abc", 0), 4);
  EXPECT_EQ(qxlb_indexOf(nullptr, 'a'), -1);

  const char* text = "x[ab]y";
  char dest[16] = "";
  qxlb_substring(text, qxlb_indexOf(text, '['), qxlb_indexOf(text, ']'), dest);
  EXPECT_STREQ(dest, "ab");
}

struct SubstringCase {
  const char* text;
  int offset;
  int len;
  const char* expected;
};

TEST(IndexAndSubstring, SubstringLeavesDestAloneOutsideItsLimits) {
  const SubstringCase cases[] = {
      {"x[ab]y", 2, 5, "ab"},
      {"abcdef", 1, 3, "b"},
      {"abcdef", 2, 3, ""},
      {"abcdef", 3, 3, "keep"},   // offset == len: nothing at all
      {"abc", 0, 4, "keep"},      // text shorter than len
      {"abc", 3, 2, "keep"},      // offset past len
      {"abc", 0, -1, "keep"},     // no closing bracket
      {"ab]c", -1, 3, "keep"},    // no opening bracket: must not read before the text
      {nullptr, 0, 1, "keep"},
  };
  for (const auto& c : cases) {
    char dest[16] = "keep";
    qxlb_substring(c.text, c.offset, c.len, dest);
    EXPECT_STREQ(dest, c.expected) << (c.text ? c.text : "(null)") << " " << c.offset << "," << c.len;
  }
}

TEST(SetOperationCode, MapsKeywordsIgnoringCase) {
  const char* keywords[] = {"EQUALS", "CONTAINS", "STARTS_WITH", "ENDS_WITH", "EQ",         "NE",      "LT",
                            "GT",     "LE",       "GE",          "TRUE",      "FALSE",      "EXCEPTION", "NOT_EQUALS",
                            "CAPTURE", "EXTRACT_SUBPART", "INVOCATION", "VALUE", "OCCURS"};
  for (int code = 0; code < static_cast<int>(std::size(keywords)); ++code) {
    std::string lower = keywords[code];
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(setOperationCode(keywords[code]), code) << keywords[code];
    EXPECT_EQ(setOperationCode(lower.c_str()), code) << lower;
  }
  EXPECT_EQ(setOperationCode("starts_with"), 2);
  EXPECT_EQ(setOperationCode("BETWEEN"), -1);
  EXPECT_EQ(setOperationCode("EQUALSX"), -1);
  EXPECT_EQ(setOperationCode(""), -1);
  EXPECT_EQ(setOperationCode(nullptr), -1);
}

TEST(QxStrRev, ReturnsANewReversedText) {
  const char* in = "abc";
  char* r = qxStrRev(in);
  EXPECT_STREQ(r, "cba");
  EXPECT_STREQ(in, "abc");
  std::free(r);
  r = qxStrRev("");
  EXPECT_STREQ(r, "");
  std::free(r);
  EXPECT_EQ(qxStrRev(nullptr), nullptr);
}

// ---- Line readers ----

TEST(GetNextLine, DeliversEachLineThenNull) {
  char text[] = "l1\nl2";
  char* cursor = text;
  char line[16];
  ASSERT_STREQ(getNextLine(line, sizeof line, &cursor), "SUCESS");
  EXPECT_STREQ(line, "l1");
  ASSERT_NE(getNextLine(line, sizeof line, &cursor), nullptr);
  EXPECT_STREQ(line, "l2");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(getNextLine(line, sizeof line, &cursor), nullptr);
  EXPECT_STREQ(text, "l1\nl2");
}

TEST(GetNextLine, KeepsCarriageReturnAndCutsToTheLineBuffer) {
  char text[] = "a\r\nabcdefgh\nz\n";
  char* cursor = text;
  char line[4];
  ASSERT_NE(getNextLine(line, sizeof line, &cursor), nullptr);
  EXPECT_STREQ(line, "a\r");
  ASSERT_NE(getNextLine(line, sizeof line, &cursor), nullptr);
  EXPECT_STREQ(line, "abc");
  ASSERT_NE(getNextLine(line, sizeof line, &cursor), nullptr);
  EXPECT_STREQ(line, "z");
  EXPECT_EQ(getNextLine(line, sizeof line, &cursor), nullptr);  // the text ended with its line feed
  EXPECT_EQ(getNextLine(line, sizeof line, nullptr), nullptr);
}

TEST(GetLineFromFile, ReadsAtMost1023Bytes) {
  qxtest::AgentHome home;
  home.writeFile("small", "line1\nline2\n");
  home.writeFile("big", std::string(2000, 'x'));
  char buf[1024];
  std::memset(buf, '#', sizeof buf);
  ASSERT_EQ(getLineFromFile((home.root() + "/small").c_str(), buf), 0);
  EXPECT_STREQ(buf, "line1\nline2\n");
  ASSERT_EQ(getLineFromFile((home.root() + "/big").c_str(), buf), 0);
  EXPECT_EQ(std::strlen(buf), 1023u);
  EXPECT_EQ(getLineFromFile((home.root() + "/missing").c_str(), buf), -1);
}

// ---- Process, time, environment, file status ----

TEST(Clock, FixedClockSeamOverridesTheWallClock) {
  const long long before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const long long now = my_gettimeofday();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 5000);
  qxFixedClockMs = 1234567;
  EXPECT_EQ(my_gettimeofday(), 1234567);
  qxFixedClockMs = 0;
  EXPECT_GE(my_gettimeofday(), now);
}

TEST(CurDateTime, IsFourteenDigitsOfLocalTime) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string s = qxlb_get_cur_date_time();
  ASSERT_EQ(s.size(), 14u) << s;
  EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
  EXPECT_EQ(std::stoi(s.substr(0, 4)), tm.tm_year + 1900);
}

TEST(Pid, IsTheProcessId) { EXPECT_EQ(qxlb_get_pid(), static_cast<int>(getpid())); }

TEST(EnvVar, ReadsASetVariableAndReportsAnUnsetOne) {
  qxtest::TestPool pool;
  setenv("QX_TEST_ENV_VALUE", "a%20b", 1);
  unsetenv("QX_TEST_ENV_UNSET");
  const char* value = nullptr;
  char err[128] = "";
  ASSERT_EQ(qxlb_get_env_var_value(&value, "QX_TEST_ENV_VALUE", err, sizeof err, pool), 0);
  EXPECT_STREQ(value, "a%20b");
  EXPECT_STREQ(err, "");

  const char* untouched = "prev";
  EXPECT_EQ(qxlb_get_env_var_value(&untouched, "QX_TEST_ENV_UNSET", err, sizeof err, pool), 1);
  EXPECT_STREQ(untouched, "prev");
  EXPECT_STRNE(err, "");

  char keep[8] = "keep";
  EXPECT_EQ(qxlb_get_env_var_value(&untouched, "QX_TEST_ENV_UNSET", keep, 0, pool), 1);
  EXPECT_STREQ(keep, "keep");
}

TEST(QxStat, ReadsStatusOrFails) {
  qxtest::TestPool pool;
  qxtest::AgentHome home;
  home.writeFile("f", "12345");
  apr_finfo_t info{};
  EXPECT_EQ(qx_stat((home.root() + "/f").c_str(), &info, pool), 0);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(qx_stat((home.root() + "/missing").c_str(), &info, pool), 1);
}

// ---- Trace lines of the utilities ----

TEST(UtilityTraceLines, ErrorsAndLimitsAreLogged) {
  qxtest::StartedAgent agent;
  ASSERT_NE(QXProxyInstance, nullptr);
  QXProxyInstance->QXSys.controlTraceLevel = 2;
  QXProxyInstance->QXSys.btMonitorTraceLevel = 1;

  char buf[] = "a%20b%20c%20d";
  char* fields[3] = {};
  tokenize(buf, fields, "%20", 1);
  char* cursor = nullptr;
  char line[8];
  getNextLine(line, sizeof line, &cursor);
  apr_finfo_t info{};
  qxtest::TestPool pool;
  qx_stat((agent.home.root() + "/missing").c_str(), &info, pool);
  char fileBuf[1024];
  getLineFromFile((agent.home.root() + "/missing").c_str(), fileBuf);
  qxlb_remove_whitespaces(nullptr, nullptr, 3, 2);

  const std::string trace = agent.traceText();
  EXPECT_NE(trace.find("Total fields are more than max fields (1), remaining fields are ignored"), std::string::npos);
  EXPECT_NE(trace.find("|BT_MON|"), std::string::npos);
  EXPECT_NE(trace.find("Buffer passed is empty"), std::string::npos);
  EXPECT_NE(trace.find("From qx_stat method FAIL returned"), std::string::npos);
  EXPECT_NE(trace.find("Error in opening file " + agent.home.root() + "/missing"), std::string::npos);
  EXPECT_NE(trace.find("|Error|Invalid input is passed"), std::string::npos);
  EXPECT_EQ(trace.find("Method called for string"), std::string::npos);  // only at level 4
}

// ---- Directories ----

TEST(MkdirEx, LastComponentWithoutSlashIsAFile) {
  qxtest::StartedAgent agent;
  const std::string root = agent.home.root();
  EXPECT_EQ(mkdir_ex((root + "/a/b/c").c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b"));
  EXPECT_FALSE(std::filesystem::exists(root + "/a/b/c"));
  EXPECT_EQ(mkdir_ex((root + "/a/b/c/").c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b/c"));
  EXPECT_EQ(mkdir_ex((root + "/a//d/").c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/d"));
  EXPECT_EQ(mkdir_ex(("/" + std::string(8001, 'x')).c_str()), 0);
}

}  // namespace
