// The BT rule and threshold files under tests/fixtures/bt_rules, for the suite's tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qxtest {

// The whole text of fixture `name`, bytes as they are.
inline std::string btRuleFixture(const std::string& name) {
  std::ifstream in(std::string(QX_TEST_FIXTURES) + "/bt_rules/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qxtest
