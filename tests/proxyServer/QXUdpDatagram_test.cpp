// The wrap header of thin agents' datagrams: fixed fields, strings exactly as
// long as declared, and the kinds of agent.
#include <gtest/gtest.h>

#include <string>

#include "proxyServer/QXUdpDatagram.h"
#include "support/thin_agent.h"

namespace {

using qxtest::thinDatagram;
using qxtest::thinRawHeader;

const char* orNull(const char* s) { return s ? s : "(null)"; }

TEST(UdpDatagram, HeaderCases) {
  struct Case {
    const char* name;
    std::string bytes;
    int valid;
    const char* req;
    const char* func;
  };
  const std::string whole = thinDatagram({"r1", "aws", "F", "appName=A;", 0, 3});
  const Case cases[] = {
      {"whole header", whole, 1, "r1", "F"},
      {"24 bytes", whole.substr(0, 24), 0, nullptr, nullptr},
      {"exactly 25 bytes, no strings", thinRawHeader(25, 0, 0, 0, 0, 0, 3, ""), 1, nullptr, nullptr},
      {"no marker", "x" + whole.substr(1), 0, nullptr, nullptr},
      {"request id longer than what is left", thinRawHeader(30, 5, 0, 0, 0, 0, 3, "abc"), 0, nullptr, nullptr},
      {"zero byte inside a string", thinRawHeader(30, 2, 0, 3, 0, 0, 3, std::string("r1F\0G", 5)), 0, "r1", nullptr},
      {"function name length 0", thinRawHeader(27, 2, 0, 0, 0, 0, 3, "r1"), 1, "r1", nullptr},
      {"negative lengths take no bytes", thinRawHeader(26, -4, -1, 1, 0, 0, 3, "F"), 1, nullptr, "F"},
      // Checked against the bytes received before anything is allocated for it.
      {"a length of 2 GiB in a short datagram", thinRawHeader(28, 2, 0, 0x7fffffff, 0, 0, 3, "r1F"), 0, "r1", nullptr},
  };
  for (const Case& c : cases) {
    wrapheader_t wh;
    EXPECT_EQ(get_ws_param_values(c.bytes.data(), static_cast<int>(c.bytes.size()), &wh), c.valid) << c.name;
    EXPECT_STREQ(orNull(wh.apiReqId), orNull(c.req)) << c.name;
    EXPECT_STREQ(orNull(wh.funcName), orNull(c.func)) << c.name;
    freewrapheader(&wh);
    EXPECT_EQ(wh.apiReqId, nullptr);
    freewrapheader(&wh);  // a second release finds nothing
  }
}

TEST(UdpDatagram, FieldsAndRequestKey) {
  wrapheader_t wh;
  const std::string d = thinDatagram({"req-9", "aws-1", "handler", "a=b;", 4, 7}, "log line");
  ASSERT_EQ(get_ws_param_values(d.data(), static_cast<int>(d.size()), &wh), 1);
  EXPECT_EQ(wh.wrapheadervar.whLen, 25 + 5 + 5 + 7 + 4);
  EXPECT_EQ(wh.wrapheadervar.agentType, 4);
  EXPECT_EQ(wh.wrapheadervar.messageType, 7);
  EXPECT_STREQ(wh.awsReqId, "aws-1");
  EXPECT_STREQ(wh.tags, "a=b;");
  EXPECT_EQ(qxUdpRequestKey(wh), "req-9handler");
  EXPECT_EQ(std::string(d.data() + wh.wrapheadervar.whLen + 1), "log line");

  wrapheader_t longKey;
  const std::string big = thinDatagram({std::string(1000, 'r'), "", std::string(100, 'f'), "a=b;", 0, 3});
  ASSERT_EQ(get_ws_param_values(big.data(), static_cast<int>(big.size()), &longKey), 1);
  EXPECT_EQ(qxUdpRequestKey(longKey), std::string(1000, 'r') + std::string(23, 'f'));
}

TEST(UdpDatagram, AgentKinds) {
  const std::pair<int, const char*> kinds[] = {{0, "Python"}, {1, "php"}, {2, "Dotnet"}, {3, "Java"},
                                               {4, "go"},     {7, "Python"}, {-1, "Python"}};
  for (const auto& [code, name] : kinds) EXPECT_STREQ(qxUdpAgentTypeName(code), name) << code;
}

}  // namespace
