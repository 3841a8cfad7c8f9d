#include "proxyServer/QXProxyRegistration.h"

#include <gtest/gtest.h>

#include <string>

namespace {

kwLocalStruct_t parse(std::string text) {
  kwLocalStruct_t r{};
  parse_tag_values(text.data(), &r);
  return r;
}

TEST(ProxyRegistrationParse, KeysFillTheirFieldsAndOthersStayEmpty) {
  kwLocalStruct_t r = parse("appName=A;tierName=T;pid=42");
  EXPECT_STREQ(r.appName, "A");
  EXPECT_STREQ(r.tierName, "T");
  EXPECT_EQ(r.pid, 42);
  EXPECT_STREQ(r.agentName, "");
  EXPECT_EQ(r.appID, 0);

  r = parse("QXCollectorPort=7892,testIdx=3");
  EXPECT_EQ(r.QXCollectorPort, 7892);
  EXPECT_EQ(r.testIdx, 0);

  r = parse("tags=;attributes=x=y;appName");
  EXPECT_STREQ(r.tags, "");
  EXPECT_STREQ(r.tierAttr, "x=y");
  EXPECT_STREQ(r.appName, "");

  r = parse("a=1;=;;appID=-7;isAgentLess=yes;pid=99999999999999999999999;appName=B;appName=C");
  EXPECT_EQ(r.appID, -7);
  EXPECT_EQ(r.isAgentLess, 'y');
  EXPECT_EQ(r.pid, INT64_MAX);  // saturated, never overflowed
  EXPECT_STREQ(r.appName, "C");  // the last value of a repeated key
}

TEST(ProxyRegistrationParse, LongValuesAreCutAndFieldsPastTheLimitIgnored) {
  kwLocalStruct_t r = parse("agentType=" + std::string(500, 'x') + ";serverIp=" + std::string(100, 'y'));
  EXPECT_EQ(std::string(r.agentType), std::string(63, 'x'));
  EXPECT_EQ(std::string(r.serverIp), std::string(31, 'y'));

  std::string many;
  for (int i = 0; i < QX_PROXY_MAX_REG_FIELDS; ++i) many += "k" + std::to_string(i) + "=1;";
  r = parse(many + "appName=late");
  EXPECT_STREQ(r.appName, "");
}

}  // namespace
