// The collector list: rotation, fail-over, switch-over and the retry policy of the registration reply.
#include "QXCServerConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx_agent.h"
#include "support/agent_fixture.h"

using qxtest::StartedAgent;

namespace {

// Fills the list with `hosts` (ports 7001, 7002, ...) as the settings-file reader would.
void configure(const std::vector<const char*>& hosts, bool failOver) {
  QXProxyInstance_t* app = QXProxyInstance;
  clear_qxc_server_setting();
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    ASSERT_TRUE(reserve_qxc_server_entry(app, static_cast<uint32_t>(i)));
    set_qxc_server_host(app->qxc_server_arr[i], hosts[i]);
    app->qxc_server_arr[i].qxc_port = static_cast<uint32_t>(7001 + i);
  }
  app->QXBCISetting.num_qxc_config = static_cast<int>(hosts.size());
  app->qx_dr_state = failOver ? 1 : 0;
  app->active_qxc_idx = 0;
}

}  // namespace

TEST(CollectorList, FailedCyclesRotateOverTheConfiguredEntries) {
  StartedAgent agent;
  struct Case {
    std::vector<const char*> hosts;
    bool failOver;
    std::vector<uint32_t> expected;  // active index after each failed cycle
  } cases[] = {
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, true, {1, 2, 0, 1, 2}},
      {{"10.0.0.1"}, true, {0, 0, 0}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    configure(c.hosts, c.failOver);
    std::vector<uint32_t> seen;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      connection_retry_failed();
      seen.push_back(QXProxyInstance->active_qxc_idx);
      EXPECT_EQ(get_active_qxc()->state, 1);
    }
    EXPECT_EQ(seen, c.expected) << c.hosts.size() << " hosts, fail-over " << c.failOver;
  }
  // Entries left behind by the rotation are marked down.
  configure({"10.0.0.1", "10.0.0.2"}, true);
  connection_retry_failed();
  EXPECT_EQ(QXProxyInstance->qxc_server_arr[0].state, 0);
  EXPECT_EQ(QXProxyInstance->qxc_server_arr[1].state, 1);
}

TEST(CollectorList, RetryPolicyOfTheRegistrationReply) {
  StartedAgent agent;
  struct Case {
    const char* reply;
    int result;
    int drState;
    int numRetry;
    long long intervalUs;
    int misses;
    int heartBeatTicks;
  } cases[] = {
      // The five fields that are read keep fail-over on.
      {"qx_ctrl_msg_rep:result=Ok;status=RUNNING;state=1;retryPolicy=5%30%8%60;ProtoVersion=2", 0, 1, 5, 30000000,
       8, 6},
      // The version as a sixth field is never read: fail-over goes off (the policy still applies).
      {"qx_ctrl_msg_rep:result=Ok;status=RUNNING;state=1;x=y;retryPolicy=5%30%8%60;ProtoVersion=2", 0, 0, 5,
       30000000, 8, 6},
      // A field without "=" forgets what was found before it.
      {"qx_ctrl_msg_rep:result=Ok;state=1;bare;retryPolicy=5%30%8%60;ProtoVersion=2", 0, 0, 5, 30000000, 8, 6},
      // Parts missing from the policy keep their values.
      {"qx_ctrl_msg_rep:result=Ok;state=1;retryPolicy=4%20;ProtoVersion=2", 0, 1, 4, 20000000, 10, 6},
      // An interval beyond 2,147 s stays positive.
      {"qx_ctrl_msg_rep:result=Ok;state=1;retryPolicy=3%3000%10%60;ProtoVersion=2", 0, 1, 3, 3000000000LL, 10, 6},
      // One no microsecond count can hold is held at the largest whole second that can.
      {"qx_ctrl_msg_rep:result=Ok;state=1;retryPolicy=3%99999999999999%10%60;ProtoVersion=2", 0, 1, 3,
       9223372036854000000LL, 10, 6},
      {"", 1, 1, 3, 60000000, 10, 6},
      {";;;", 1, 1, 3, 60000000, 10, 6},
  };
  for (const Case& c : cases) {
    configure({"10.0.0.1", "10.0.0.2"}, true);
    qxDefaultRetryIntervalUs = 60000000;
    init_qxc_server_config();
    EXPECT_EQ(parse_policy_from_clientMsg(c.reply), c.result) << c.reply;
    const retryPolicy_t& p = QXProxyInstance->retry_policy;
    EXPECT_EQ(QXProxyInstance->qx_dr_state, c.drState) << c.reply;
    EXPECT_EQ(p.num_retry, c.numRetry) << c.reply;
    EXPECT_EQ(p.time_interval, c.intervalUs) << c.reply;
    EXPECT_EQ(p.reply_unsuccessful_count, c.misses) << c.reply;
    EXPECT_EQ(p.heartbeat_reply_timeout_check, c.heartBeatTicks) << c.reply;
  }
}

TEST(CollectorList, StateZeroAsksForASwitchOverBetweenMasterAndBackup) {
  StartedAgent agent;
  configure({"10.0.0.1", "10.0.0.2"}, true);
  QXProxyInstance_t* app = QXProxyInstance;
  qxc_servers_t* first = qxChooseCollectorForAttempt(false);
  ASSERT_EQ(first, &app->qxc_server_arr[0]);
  EXPECT_EQ(app->isMasterQxc, 1);

  EXPECT_EQ(parse_policy_from_clientMsg("qx_ctrl_msg_rep:result=Ok;status=RUNNING;state=0;"), 1);
  EXPECT_EQ(app->is_switch_over, 1);
  EXPECT_EQ(qxChooseCollectorForAttempt(false), &app->qxc_server_arr[1]);
  EXPECT_EQ(app->isMasterQxc, 0);
  EXPECT_EQ(app->qxc_server_arr[0].state, 0);
  EXPECT_EQ(app->is_switch_over, 0);

  // From the backup the next switch-over goes back to the master.
  parse_policy_from_clientMsg("qx_ctrl_msg_rep:result=Ok;state=0;");
  EXPECT_EQ(qxChooseCollectorForAttempt(false), &app->qxc_server_arr[0]);
  EXPECT_EQ(app->isMasterQxc, 1);

  // Without a backup a switch-over stays on the master.
  configure({"10.0.0.1"}, false);
  qxChooseCollectorForAttempt(false);
  app->is_switch_over = 1;
  EXPECT_EQ(qxChooseCollectorForAttempt(false), &app->qxc_server_arr[0]);
  EXPECT_EQ(app->isMasterQxc, 1);
}

TEST(CollectorList, ClusterModeTakesTheBackupUnlessTheFirstIsPreferred) {
  StartedAgent agent;
  configure({"10.0.0.1", "10.0.0.2"}, true);
  QXProxyInstance_t* app = QXProxyInstance;
  app->server.isClusterMode = 1;
  app->QXBCISetting.isEnableEnvVar = 0;
  EXPECT_EQ(qxChooseCollectorForAttempt(false), &app->qxc_server_arr[1]);
  EXPECT_EQ(qxChooseCollectorForAttempt(true), &app->qxc_server_arr[0]);
  EXPECT_EQ(app->isMasterQxc, 1);
  // A collector named by the environment ignores cluster mode.
  app->QXBCISetting.isEnableEnvVar = 1;
  app->active_qxc_idx = 0;
  EXPECT_EQ(qxChooseCollectorForAttempt(false), &app->qxc_server_arr[0]);
  app->server.isClusterMode = 0;
}

TEST(CollectorList, HeartBeatLineCarriesTheCountBeforeIncrement) {
  StartedAgent agent;
  QXProxyInstance->heartbeat_count = 7;
  make_control_conn_heartbeat_msg();
  const QXBCISetting_t& bci = QXProxyInstance->QXBCISetting;
  EXPECT_EQ(std::string(bci.control_conn_heartbeat_msg, bci.control_conn_heartbeat_msg_len),
            "qx_control_req:action=reconnect;heartBeat 7;\n");
}
