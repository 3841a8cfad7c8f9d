#include "proxyServer/QXProxyConnection.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What control threads send to a websocket agent waits as one message per send, in order, under
// the queue's cap; nothing is taken once the connection is closed.
TEST(ProxyConnection, AWebsocketConnectionQueuesOneMessagePerSend) {
  const QXProxyConnLimits saved = qxProxyConnLimits;
  qxProxyConnLimits.maxQueued = 64;
  ProxyConnPtr c = qxProxyConnMakeWebsocket("127.0.0.1", 0);
  EXPECT_TRUE(qxProxyConnSend(*c, std::string_view("first\n")));
  EXPECT_TRUE(qxProxyConnSend(*c, std::string("second\n")));
  EXPECT_EQ(qxProxyConnQueued(*c), 13u);
  std::string m;
  ASSERT_TRUE(qxProxyConnNextMessage(*c, m));
  EXPECT_EQ(m, "first\n");
  ASSERT_TRUE(qxProxyConnNextMessage(*c, m));
  EXPECT_EQ(m, "second\n");
  EXPECT_FALSE(qxProxyConnNextMessage(*c, m));
  EXPECT_TRUE(qxProxyConnFlush(*c));  // the service writes the messages, not the flush

  EXPECT_FALSE(qxProxyConnSend(*c, std::string(65, 'x')));  // past the cap: broken, to be closed
  EXPECT_FALSE(qxProxyConnFlush(*c));
  ProxyConnPtr d = qxProxyConnMakeWebsocket("127.0.0.1", 0);
  qxProxyConnClose(*d);
  EXPECT_FALSE(qxProxyConnSend(*d, std::string_view("late\n")));
  EXPECT_FALSE(qxProxyConnNextMessage(*d, m));
  qxProxyConnLimits = saved;
}

}  // namespace
