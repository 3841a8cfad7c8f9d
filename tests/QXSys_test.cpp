#include "QXSys.h"

#include <gtest/gtest.h>

#include <string>

#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "support/agent_fixture.h"

using qxtest::StartedAgent;

TEST(QXSys, DefaultsReadByLaterParts) {
  StartedAgent agent;
  const QXSys_t& s = QXProxyInstance->QXSys;
  struct Row {
    const char* name;
    long long value, expected;
  } rows[] = {
      {"bciDataBufferMaxSize", s.bciDataBufferMaxSize, 102400},
      {"dataBuffMaxCount", s.dataBuffMaxCount, 1000},
      {"bciASDataBufferMaxSize", s.bciASDataBufferMaxSize, 262144},
      {"ASDataBuffMaxCount", s.ASDataBuffMaxCount, 16},
      {"ASDataBuffMinCount", s.ASDataBuffMinCount, 2},
      {"flowPathInstanceInitialID", s.flowPathInstanceInitialID, 0x4000000000000000LL},
      {"timeStampMask", s.timeStampMask, 0x3FFFFFFFFFLL},
      {"seqNoDigits", s.seqNoDigits, 8},
      {"seqNumMask", s.seqNumMask, 255},
      {"traceMaxSize", s.traceMaxSize, 104857600},
      {"bciMaxNonServiceMethodsPerFP", s.bciMaxNonServiceMethodsPerFP, 50000},
      {"qxcHeartBeatThreshold", s.qxcHeartBeatThreshold, 90000},
      {"enableForcedFlowpathChainMode", s.enableForcedFlowpathChainMode, 1},
      {"qxSessionIdleTimeOutSecs", s.qxSessionIdleTimeOutSecs, 1800},
      {"maxFPCountInSession", s.maxFPCountInSession, 1000},
      {"hashMapClearTime", s.hashMapClearTime, 30},
      {"qxEnableTxHotspot", s.qxEnableTxHotspot, 1},
      {"qxHelperDepth", s.qxHelperDepth, 2},
      {"maxHttpBodySize", s.maxHttpBodySize, 1024},
      {"btRuleOverriedPolicy", s.btRuleOverriedPolicy, 1},
      {"proxyPort", s.proxyPort, 443},
      {"dataConnState", s.dataConnState, 1},
      {"autosensorConnState", s.autosensorConnState, 1},
      {"enableTagsSupport", s.enableTagsSupport, 1},
      {"controlTraceLevel", s.controlTraceLevel, 0},
      {"enableCpuTime", s.enableCpuTime, 0},
      {"rSeq", s.rSeq, 0},
      {"discardCount", s.discardCount, 0},
      {"proxyMode", s.proxyMode, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.value, r.expected) << r.name;
  EXPECT_STREQ(s.xSessionCookieName, "X-TrvYV");
  EXPECT_STREQ(s.qxSessionCookieName, "TrvYV");
  EXPECT_STREQ(s.proxyIP, "127.0.0.1");
  EXPECT_STREQ(s.correlationIdHeader, "");
  EXPECT_GT(s.bciStartUpTime, 0);
  EXPECT_EQ(QXProxyInstance->QXSettings.qxMonitorInterval, 10000);
  EXPECT_EQ(QXProxyInstance->ctrlBufInfo.read_len, 131072);
  EXPECT_STREQ(QXProxyInstance->sqlDefaultDBName, "DB_SQLDB");
  EXPECT_EQ(QXProxyInstance->methodIDGlobal, 1);
  EXPECT_EQ(QXProxyInstance->allSlow, 3000);
  EXPECT_EQ(QXProxyInstance->allVerySlow, 5000);
  EXPECT_EQ(QXProxyInstance->TimeOut, 60000000);
}

TEST(QXSys, HomeDirectoryAndVersionFile) {
  StartedAgent agent("PHP");
  EXPECT_EQ(std::string(getQXHome()), agent.home.root() + "/PHP");
  unsetenv("QXHOME");
  setQXHome("PHP");
  EXPECT_STREQ(getQXHome(), "/opt/torvelan/qexalon//PHP");

  struct Case {
    const char* file;
    const char* build;
  } cases[] = {
      {"# first\n4.1.0 BUILD 22\n# last\n", "4.1.0 BUILD 22 "},
      {"# only\n#comments\n", ""},
      {"a\r\nb\r\n", "a \nb \n"},  // only the first CR becomes a blank after each append
      {" indented\nx\n", "x "},
  };
  for (const Case& c : cases) {
    agent.home.writeFile("version", c.file);
    qxSetText(&QXProxyInstance->QXSys.qxHomePath, agent.home.agentDir().c_str());
    char* build = nullptr;
    ASSERT_EQ(setQxBuild(&build), 0);
    EXPECT_STREQ(build, c.build) << c.file;
    free(build);
  }
  std::string longLine(3000, 'v');
  agent.home.writeFile("version", longLine + "\n");
  char* build = nullptr;
  ASSERT_EQ(setQxBuild(&build), 0);
  EXPECT_EQ(strlen(build), 1023u);
  free(build);

  qxSetText(&QXProxyInstance->QXSys.qxHomePath, "/nonexistent/home");
  char* untouched = nullptr;
  EXPECT_EQ(setQxBuild(&untouched), 1);
  EXPECT_EQ(untouched, nullptr);
}

TEST(QXSys, KeywordParsersOfThisBlock) {
  StartedAgent agent;
  QXSys_t& s = QXProxyInstance->QXSys;
  struct Case {
    const char* value;
    int mode;
    char child;
  } cpu[] = {{"3%201", 3, 1}, {"1", 1, 0}, {"2%201", 2, 0}, {"1%201", 1, 1}, {"1%200", 1, 0}};
  for (const Case& c : cpu) {
    parseEnableCPUTime(c.value, "enableCpuTime", 0);
    EXPECT_EQ(s.enableCpuTime, c.mode) << c.value;
    EXPECT_EQ(s.captureChildFPCPUTime, c.child) << c.value;
  }
  s.dumpCaptureDataOutsideTxn = 5;
  setEnableCaptureDataOutsideTxn("1", "enableCaptureDataOutsideTxn", 0);
  EXPECT_EQ(s.enableCaptureDataOutsideTxn, 1);
  EXPECT_EQ(s.dumpCaptureDataOutsideTxn, 5);
  setEnableCaptureDataOutsideTxn("0%201", "enableCaptureDataOutsideTxn", 0);
  EXPECT_EQ(s.enableCaptureDataOutsideTxn, 0);
  EXPECT_EQ(s.dumpCaptureDataOutsideTxn, 1);
}

TEST(QXSys, TopologySuffix) {
  StartedAgent agent;
  QXPerThreadData_t td{};
  td.flowpathInstance = 5;
  td.firstFlowpathInstance = 5;
  char buf[1024] = "untouched";
  EXPECT_EQ(getTopoFpStr(&td, buf), 1);
  EXPECT_STREQ(buf, "untouched");
  QXSys_t& s = QXProxyInstance->QXSys;
  s.enableUpdateLogMsgForKL = 1;
  QXProxyInstance->server.TestRunIDValue = 12;
  QXBCISetting_t& bci = QXProxyInstance->QXBCISetting;
  qxSetText(&bci.tierName, "T");
  qxSetText(&bci.appServerName, "S");
  qxSetText(&bci.appName, "A");
  EXPECT_EQ(getTopoFpStr(&td, buf), 0);
  EXPECT_STREQ(buf, " [TOPO:12:T:S:A][FP:12:5:5:0:0:0] ");
}
