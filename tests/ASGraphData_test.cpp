// Hot-spot counters of record 53.
#include "ASGraphData.h"

#include <gtest/gtest.h>

#include "NIODataDispatcher.h"
#include "qx_agent.h"
#include "support/agent_fixture.h"

using namespace qxtest;

TEST(ASGraphData, HotSpotsCountPerIntervalOnlyWhileATestRuns) {
  StartedAgent agent;
  ASNioInit();
  QXProxyInstance_t* app = qxCurrentInstance();
  asGraphDataInit();
  EXPECT_EQ(getMinTimeAllHotSpotThread(), 0.0);
  EXPECT_EQ(getAvgTimeNewHotSpotThreads(), 0.0);

  setHotSpotDuration(1500, 1, 40);  // no test run: nothing
  EXPECT_EQ(getTotalCountAllHotSpotThreads(), 0);

  app->server.testRunRunning = 1;
  setHotSpotDuration(1500, 1, 40);
  setHotSpotDuration(500, 0, 41);
  setHotSpotDuration(0, 0, 42);  // only the thread total
  EXPECT_EQ(getTotalNumOfThread(), 42);
  EXPECT_EQ(getTotalCountAllHotSpotThreads(), 2);
  EXPECT_DOUBLE_EQ(getAvgTimeAllHotSpotThreads(), 1.0);
  EXPECT_DOUBLE_EQ(getMinTimeAllHotSpotThread(), 0.5);
  EXPECT_DOUBLE_EQ(getMaxTimeAllHotSpotThread(), 1.5);
  EXPECT_EQ(getTotalCountNewHotSpotThreads(), 1);
  EXPECT_DOUBLE_EQ(getAvgTimeNewHotSpotThreads(), 1.5);
  EXPECT_DOUBLE_EQ(getMinTimeNewHotSpotThreads(), 1.5);
  asGraphDataInit();
  EXPECT_EQ(getTotalCountAllHotSpotThreads(), 0);
  EXPECT_EQ(getMaxTimeNewHotSpotThreads(), 0.0);
  app->server.testRunRunning = 0;
}
