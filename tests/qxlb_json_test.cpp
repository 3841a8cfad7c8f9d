#include "qxlb_json.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using nlohmann::ordered_json;

TEST(JsonIntMembers, SetMembersSerialiseAsDecimalIntegers) {
  ordered_json obj = ordered_json::object();
  EXPECT_EQ(json_object_set_int(obj, "headerInResponse", 0), QX_JSON_SUCCESS);
  EXPECT_EQ(json_object_set_int(obj, "mpos", 3), QX_JSON_SUCCESS);
  EXPECT_EQ(json_object_set_int(obj, "neg", -17), QX_JSON_SUCCESS);
  EXPECT_EQ(json_object_set_int(obj, "min", INT_MIN), QX_JSON_SUCCESS);
  EXPECT_EQ(obj.dump(), R"({"headerInResponse":0,"mpos":3,"neg":-17,"min":-2147483648})");
  EXPECT_EQ(obj.dump(2), "{\n  \"headerInResponse\": 0,\n  \"mpos\": 3,\n  \"neg\": -17,\n  \"min\": -2147483648\n}");
}

TEST(JsonIntMembers, SettingAnExistingMemberReplacesItInPlace) {
  ordered_json obj = ordered_json::parse(R"({"a":"text","b":1})");
  EXPECT_EQ(json_object_set_int(obj, "a", 5), QX_JSON_SUCCESS);
  EXPECT_EQ(obj.dump(), R"({"a":5,"b":1})");
}

TEST(JsonIntMembers, SetFailsOnANonObjectOrNullName) {
  ordered_json arr = ordered_json::array();
  ordered_json null;
  ordered_json obj = ordered_json::object();
  EXPECT_EQ(json_object_set_int(arr, "a", 1), QX_JSON_FAILURE);
  EXPECT_EQ(json_object_set_int(null, "a", 1), QX_JSON_FAILURE);
  EXPECT_EQ(json_object_set_int(obj, nullptr, 1), QX_JSON_FAILURE);
  EXPECT_TRUE(arr.empty());
  EXPECT_TRUE(obj.empty());
}

TEST(JsonIntMembers, GetTruncatesTowardZeroAndReadsNonNumbersAsZero) {
  const ordered_json obj = ordered_json::parse(
      R"({"pos":2.9,"neg":-2.9,"int":42,"text":"7","flag":true,"nil":null,"big":1e12,"small":-1e12,)"
      R"("huge":18446744073709551615,"wide":-9000000000})");
  struct Case {
    const char* name;
    int expected;
  } cases[] = {
      {"pos", 2},  {"neg", -2},  {"int", 42},        {"text", 0},        {"flag", 0},        {"nil", 0},
      {"missing", 0}, {"big", INT_MAX}, {"small", INT_MIN}, {"huge", INT_MAX}, {"wide", INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(json_object_get_int(obj, c.name), c.expected) << c.name;
  EXPECT_EQ(json_object_get_int(obj, nullptr), 0);
  EXPECT_EQ(json_object_get_int(ordered_json::array({1, 2}), "0"), 0);
}

TEST(JsonIntMembers, InitIntRoundTrips) {
  ordered_json v = json_value_init_int(-5);
  EXPECT_TRUE(v.is_number_integer());
  EXPECT_EQ(v.dump(), "-5");
  ordered_json obj = ordered_json::object();
  json_object_set_int(obj, "x", 123456);
  EXPECT_EQ(json_object_get_int(ordered_json::parse(obj.dump()), "x"), 123456);
}

}  // namespace
