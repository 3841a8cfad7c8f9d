// Connection records: the openers over plain TCP and the addresses they note.
#include "QXSocketManager.h"

#include <gtest/gtest.h>

#include <string>

#include "QXCServerConfig.h"
#include "qx_agent.h"
#include "qx_agent_protocols.h"
#include "lws_handler.h"
#include "support/agent_fixture.h"
#include "support/collector_transport.h"

using qxtest::StartedAgent;

TEST(ConnectionRecords, AFailedOpenLeavesTheRecordDownWithTheErrorText) {
  StartedAgent agent;
  QXProxyInstance_t* app = QXProxyInstance;
  app->lws_active = 0;
  char error_buf[256] = "";
  create_data_conn(app, "127.0.0.1", qxtest::unusedLoopbackPort(), error_buf, sizeof error_buf, app->control_pool);
  EXPECT_FALSE(qxConnectionUp(app->dataSkt));
  EXPECT_EQ(app->dataSkt.skt_pool, nullptr);
  EXPECT_NE(std::string(error_buf), "");
  // Through the websocket client the connection is only started: the refused
  // connect shows when the first send finds it gone.
  app->lws_active = 1;
  app->ActiveAgentProtocolIndex = QX_PROTOCOL_WS;
  create_control_conn(app, "127.0.0.1", qxtest::unusedLoopbackPort(), error_buf, sizeof error_buf, app->control_pool);
  EXPECT_EQ(send_control_data_via_lws_socket("x\n", 2), 1);
  EXPECT_FALSE(qxConnectionUp(app->control));
}

TEST(ConnectionRecords, ControlRecordNotesBothEndsAndCutsLongHosts) {
  StartedAgent agent;
  QXProxyInstance_t* app = QXProxyInstance;
  app->lws_active = 0;
  auto listener = qxtest::listenTcp();
  ASSERT_TRUE(reserve_qxc_server_entry(app, 0));
  set_qxc_server_host(app->qxc_server_arr[0], "collector-01.example.internal");
  app->qxc_server_arr[0].qxc_port = static_cast<uint32_t>(listener->port());
  app->active_qxc = &app->qxc_server_arr[0];
  char error_buf[256] = "";
  app->methodIDGlobal = 9;
  create_control_conn(app, "127.0.0.1", listener->port(), error_buf, sizeof error_buf, app->control_pool);
  ASSERT_TRUE(qxConnectionUp(app->control)) << error_buf;
  EXPECT_EQ(app->methodIDGlobal, 9);  // ids go on: the method table keeps its records across connections
  get_ip_and_port();
  EXPECT_STREQ(app->control.dstIp, "collector-01.ex");
  EXPECT_EQ(app->control.dstPort, listener->port());
  EXPECT_STREQ(app->control.sourceIp, "127.0.0.1");
  EXPECT_STREQ(app->QXBCISetting.serverIp, "127.0.0.1");
  EXPECT_GT(app->control.srcPort, 0);
  EXPECT_EQ(app->QXBCISetting.bciPort, app->control.srcPort);
  qxCloseSocketRecord(app->control);
  EXPECT_FALSE(qxConnectionUp(app->control));
  EXPECT_EQ(app->control.skt_pool, nullptr);
}
