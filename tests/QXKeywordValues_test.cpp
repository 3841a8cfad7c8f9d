#include "QXKeywordValues.h"

#include <gtest/gtest.h>

#include <string>

TEST(KeywordTable, SplitKeyValue) {
  char name[QX_KEYWORD_BUFFER_SIZE] = "untouched";
  EXPECT_EQ(split_key_value("noequals", name), nullptr);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(split_key_value(nullptr, name), nullptr);
  EXPECT_STREQ(split_key_value("a=b=c", name), "b=c");
  EXPECT_STREQ(name, "a");
  EXPECT_STREQ(split_key_value("empty=", name), "");
  std::string longName(2000, 'k');
  EXPECT_STREQ(split_key_value((longName + "=v").c_str(), name), "v");
  EXPECT_EQ(std::string(name), longName.substr(0, QX_KEYWORD_BUFFER_SIZE - 1));
  char small[4];
  EXPECT_STREQ(split_key_value("abcdef=1", small, sizeof small), "1");
  EXPECT_STREQ(small, "abc");
}
