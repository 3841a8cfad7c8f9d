#include "Server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QXLogDispatcher.h"
#include "QXSys.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "http/QXHttpCapture.h"
#include "qx_agent.h"
#include "qx_sdk.h"
#include "qx_span.h"
#include "support/agent_fixture.h"
#include "support/keyword_rows.h"

using qxtest::StartedAgent;

namespace {

using qxtest::A;

// Applies a command line the way the dispatcher hands it over (a copy that may be cut).
void apply(const std::string& line) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  findStatusFromClientMsg(buf.data());
}

void modify(const std::string& fields) { apply("qx_control_req:action=modify;" + fields); }

bool traceHas(const StartedAgent& agent, const std::string& text) {
  return (agent.traceText(0) + agent.traceText(1)).find(text) != std::string::npos;
}

std::string str(long long v) { return std::to_string(v); }
std::string str(const char* s) { return s ? s : "(null)"; }
std::string dbl(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}
template <class... T>
std::string join(const T&... parts) {
  std::string out;
  ((out += (out.empty() ? "" : "/") + parts), ...);
  return out;
}

// One setting of a block of the instance, as text.
template <class Block>
Block& blockOf();
template <>
QXSys_t& blockOf() { return A().QXSys; }
template <>
QXTraceSettings_t& blockOf() { return A().QXSys; }
template <>
Server_t& blockOf() { return A().server; }
template <>
QXBCISetting_t& blockOf() { return A().QXBCISetting; }
template <>
qxAutoInstrumentation_t& blockOf() { return A().qxAutoInstrumentation; }
template <class Block, class Member>
std::function<std::string()> field(Member Block::*member) {
  return [member] { return str(blockOf<Block>().*member); };
}

std::string hostName() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

// Logs written at control level above 0 become visible.
void traceControl(int level = 1) { A().QXSys.controlTraceLevel = level; }

}  // namespace

TEST(KeywordTable, RowsAreFoundByTheirExactName) {
  StartedAgent agent;
  EXPECT_EQ(NameToIndex("status"), 16);
  EXPECT_EQ(NameToIndex("Status"), -1);
  EXPECT_EQ(NameToIndex("enableGoroutineMonitor"), 135);
  EXPECT_EQ(NameToIndex(nullptr), -1);
  EXPECT_EQ(NameToIndex(""), -1);
  int parserRows = 0;
  for (int i = 0; i < QX_NUM_KEYWORDS; ++i) {
    const keywordsInfo& r = keywordsMap[i];
    EXPECT_EQ(NameToIndex(r.name), i) << r.name;
    // A parser, or a block writer with its converter.
    EXPECT_NE(r.parser != nullptr, r.setter != nullptr && r.fill_data != nullptr) << r.name;
    EXPECT_EQ(r.parser != nullptr, r.offset == -1 && r.length == 0) << r.name;
    parserRows += r.parser != nullptr;
  }
  EXPECT_EQ(parserRows, 80);
  // Member rows carry the width of their member.
  struct Width {
    const char* name;
    int length;
  } widths[] = {{"status", 64}, {"fpVersionID", 10}, {"BCITraceMaxSize", 8}, {"captureMethodForAllFP", 2},
                {"qxEnableDebugMode", 1}, {"InstrTraceLevel", 1}, {"autoInstrPct", 8}, {"AgentTraceLevel", 4}};
  for (const Width& w : widths) EXPECT_EQ(keywordsMap[NameToIndex(w.name)].length, w.length) << w.name;
}

TEST(KeywordApplication, ModifyAppliesKnownSkipsUnknownAndKeepsPreviousOnBadValue) {
  StartedAgent agent;
  traceControl();
  modify("enableBTMonitor=1;noSuchKey=5;AgentTraceLevel=3");
  EXPECT_EQ(A().QXBTMonitor.isBTMonitorOn, 1);
  EXPECT_EQ(A().QXSys.agentTraceLevel, 3);
  EXPECT_TRUE(traceHas(agent, "Index of Keyword is -1, hence continue from loop"));

  modify("maxIPCount=40");
  modify("maxIPCount=0;ASStackComparingDepth=-4");
  EXPECT_EQ(A().QXBackendMonitor.maxIPCount, 40);
  EXPECT_EQ(A().QXASSettings.stackCompareDepth, 10);
  EXPECT_TRUE(traceHas(agent, "Invalid value '0' for keyword maxIPCount (below 1). Previous value will be used"));
}

TEST(KeywordApplication, WhichFieldsOfALineApply) {
  StartedAgent agent;
  struct Case {
    const char* line;
    bool busy;
    const char* status;
    int agentTraceLevel;  // 0: not applied
  } cases[] = {
      {"qx_control_req:action=start_instrumentation;status=s1;AgentTraceLevel=3", false, "s1", 3},
      // A start during a run (its sender threads exist) applies its keywords as a modify would.
      {"qx_control_req:action=start_instrumentation;status=s2;AgentTraceLevel=3", true, "s2", 3},
      {"qx_control_req:action=modify;status=s3;AgentTraceLevel=3", true, "s3", 3},
      {"qx_control_req:action=stop_instrumentation;status=s4;AgentTraceLevel=3", false, "s4", 0},
      {"qx_control_req:action=modify;;;AgentTraceLevel=3;;", false, "", 3},
      // A field without "=" or with an empty name ends the line.
      {"qx_control_req:action=modify;enableFPTrace=1;broken;AgentTraceLevel=3", false, "", 0},
      {"qx_control_req:action=modify;=5;AgentTraceLevel=3", false, "", 0},
      {"qx_control_req:action=modify;status;AgentTraceLevel=3", false, "", 0},
      {"qx_control_req:action=modify;status=;AgentTraceLevel=3", false, "", 3},
      // Any name that begins with "status" carries the status.
      {"qx_control_req:action=stop_instrumentation;statusX=s5", false, "s5", 0},
  };
  for (const Case& c : cases) {
    A().QXSys.agentTraceLevel = 0;
    std::snprintf(A().server.statusValue, sizeof A().server.statusValue, "%s", "");
    A().server.controlCommunicationBusyFlag = c.busy ? 1 : 0;
    apply(c.line);
    EXPECT_STREQ(A().server.statusValue, c.status) << c.line;
    EXPECT_EQ(A().QXSys.agentTraceLevel, c.agentTraceLevel) << c.line;
  }
  EXPECT_EQ(A().QXSys.fpTraceLevel, 1);  // applied before the broken field

  A().server.controlCommunicationBusyFlag = 0;
  A().QXSys.closeCtrlConFlag = 1;
  modify("AgentTraceLevel=3");
  EXPECT_EQ(A().QXSys.agentTraceLevel, 0);
  A().QXSys.closeCtrlConFlag = 0;

  std::string status70(70, 's');
  apply("qx_control_req:action=stop_instrumentation;status=" + status70);
  EXPECT_EQ(std::string(A().server.statusValue), status70.substr(0, 63));
  modify("status=" + status70);
  EXPECT_EQ(std::string(A().server.statusValue), status70.substr(0, 63));
}

TEST(KeywordApplication, AtMost1024FieldsOfALineAreApplied) {
  StartedAgent agent;
  std::string line = "qx_control_req:action=modify";
  for (int i = 1; i < 1030; ++i) line += ";AgentTraceLevel=" + std::to_string(i);
  apply(line);
  EXPECT_EQ(A().QXSys.agentTraceLevel, 1023);  // the command is field 0
}

TEST(KeywordApplication, ConvertersThroughTheirRows) {
  StartedAgent agent;
  modify(
      "captureMethodForAllFP=70000;qxEnableDebugMode=257;InstrTraceLevel=4;fileBasedKeywordMode=;"
      "autoInstrPct=abc;autoDeInstrPct=12.5;autoInstrSampleInterval=5;autoInstrSampleThreshold=9;"
      "AgentTraceLevel=  -12abc;BCITraceMaxSize=9223372036854775807;appID=5000000000;fpVersionID=123456789012");
  const QXSys_t& s = A().QXSys;
  // Through its row a number the member cannot hold is refused, not cut to its low bits.
  EXPECT_EQ(s.captureMethodForAllFP, 0);
  EXPECT_EQ(s.dumpDebugData, 0);
  EXPECT_EQ(A().server.setInstrumentTraceLevel, 52);
  EXPECT_EQ(A().QXBCISetting.fileBasedKeywordMode, 0);
  EXPECT_EQ(A().qxAutoInstrumentation.autoInstrPct, 0.0);
  EXPECT_EQ(A().qxAutoInstrumentation.autoUnInstrPct, 12.5);
  EXPECT_EQ(A().qxAutoInstrumentation.autoInstrSampleThreshold, 9);
  EXPECT_EQ(s.agentTraceLevel, -12);
  EXPECT_EQ(s.traceMaxSize, 104857600);
  EXPECT_EQ(A().QXBCISetting.appID, 0);
  EXPECT_TRUE(traceHas(agent, "Invalid value '70000' for keyword captureMethodForAllFP (above 32767). Previous value will be used"));
  EXPECT_TRUE(traceHas(agent, "Invalid value '5000000000' for keyword appID (above 2147483647). Previous value will be used"));
  EXPECT_STREQ(A().server.fpgVID, "123456789");
  EXPECT_TRUE(traceHas(agent, "Value '123456789012' cut to 9 characters"));
}

TEST(KeywordApplication, ConvertersDirectly) {
  struct IntCase {
    const char* value;
    int length;
    long long expected;
  } ints[] = {{"70000", 2, 4464}, {"257", 1, 1}, {"-1", 1, -1}, {"abc", 4, 0}, {"  42x", 4, 42}, {"+7", 4, 7},
              {"2147483648", 4, -2147483648LL}, {"-40000", 2, 25536}};
  for (const IntCase& c : ints) {
    unsigned char out[8], before[8];
    std::memset(out, 0x5a, sizeof out);
    std::memcpy(before, out, sizeof out);
    fill_int_data(out, c.value, c.length);
    int32_t i32 = 0;
    int16_t i16 = 0;
    int8_t i8 = 0;
    long long got = c.length == 4 ? (std::memcpy(&i32, out, 4), i32)
                    : c.length == 2 ? (std::memcpy(&i16, out, 2), i16)
                                    : (std::memcpy(&i8, out, 1), i8);
    EXPECT_EQ(got, c.expected) << c.value;
    // Bytes past the member's width are untouched.
    EXPECT_EQ(std::memcmp(out + c.length, before + c.length, sizeof out - c.length), 0) << c.value;
  }
  long long ll = 1;
  fill_long_long_data(&ll, "-5", 8);
  EXPECT_EQ(ll, -5);
  fill_long_long_data(&ll, "5", 4);  // wrong width: refused
  EXPECT_EQ(ll, -5);
  double d = 1;
  fill_double_data(&d, "abc", 8);
  EXPECT_EQ(d, 0.0);
  fill_double_data(&d, "12.5", 8);
  EXPECT_EQ(d, 12.5);
  char c1 = 'x';
  fill_char_data(&c1, "2", 1);
  EXPECT_EQ(c1, 50);
  fill_char_data(&c1, "", 1);
  EXPECT_EQ(c1, 0);
  char text[5] = "abcd";
  fill_char_data(text, nullptr, 5);
  EXPECT_STREQ(text, "abcd");
  fill_char_data(text, "xyzzy", 5);
  EXPECT_STREQ(text, "xyzz");
  fill_char_data(nullptr, "x", 1);  // no destination: nothing happens
  fill_int_data(nullptr, "1", 4);
}

TEST(KeywordApplication, BlockWritersTakeOnlyTheirOwnRows) {
  StartedAgent agent;
  A().QXSys.agentTraceLevel = 0;
  const int agentRow = NameToIndex("AgentTraceLevel");
  fill_server_info(agentRow, "3");  // a row of another block: refused
  fill_QXSys_info(-1, "3");
  fill_QXSys_info(QX_NUM_KEYWORDS, "3");
  fill_QXSys_info(agentRow, nullptr);
  EXPECT_EQ(A().QXSys.agentTraceLevel, 0);
  fill_QXSys_info(agentRow, "3");
  EXPECT_EQ(A().QXSys.agentTraceLevel, 3);
  EXPECT_TRUE(traceHas(agent, "Keyword AgentTraceLevel (index 50) does not belong to this settings block"));
  EXPECT_TRUE(traceHas(agent, "Keyword index 136 out of range"));
}

// Every row: its start-up value, the value a command gives it, and what the
// per-test reset leaves (its per-test value, or the commanded value for the
// settings the reset does not touch).
TEST(KeywordTable, PerTestResetOverEveryRow) {
  StartedAgent agent;
  const auto handed = [&agent](const char* kw, int idx) {
    return [&agent, kw, idx] {
      return str(traceHas(agent, "for keyword " + std::string(kw) + " (row " + std::to_string(idx) + ")"));
    };
  };
  const auto traced = [&agent](std::string text) { return [&agent, text] { return str(traceHas(agent, text)); }; };
  const auto sys = [] { return &A().QXSys; };
  const auto srv = [] { return &A().server; };
  const auto bci = [] { return &A().QXBCISetting; };
  const auto ai = [] { return &A().qxAutoInstrumentation; };
  const auto profile = [](int field) {
    return [field] {
      const Server_t& s = A().server;
      if (!s.InstrProfileTable) return std::string("none");
      const InstrProfile& e = s.InstrProfileTable[0];
      return field == 0 ? str(e.lmd) : join(str(e.size), str(s.InstrProfIdx));
    };
  };
  const auto capture = [](bool response) {
    return [response] {
      const QXHttpReqRespCaptureSettings& c = response ? A().qxHttpRespCaptureSettings : A().qxHttpReqCaptureSettings;
      return join(str(c.captureLevel), str(c.hdrMode), str(c.hdrValueLengthMode), str(c.hdrValueMaxLength));
    };
  };
  const auto digest = [](bool backend) {
    return [backend] {
      const QXDigestSettings_t& d = backend ? A().TDigestPercentileIP : A().TDigestPercentileBT;
      return join(str(d.is_enabled.load()), str(d.aggregate_time.load()), str(d.serialization.load()));
    };
  };
  const std::string fileValue = "f.txt%3Bsize%3D10%3Blmd%3D20";
  const char* yes = "1";
  const char* no = "0";
  struct Row {
    const char* keyword;
    std::string value;
    std::function<std::string()> observe;
    std::string startup, applied, afterReset;
    std::string setup = "";  // fields applied just before
  };
  std::vector<Row> rows = {
      {"BTRuleConfig", fileValue, handed("BTRuleConfig", 0), no, yes, yes},
      {"BTTConfig", fileValue, handed("BTTConfig", 1), no, yes, yes},
      {"BTErrorRules", fileValue, handed("BTErrorRules", 2), no, yes, yes},
      {"HTTPStatsCondCfg", fileValue, handed("HTTPStatsCondCfg", 3), no, yes, yes},
      {"QXHTTPRepHdrCfgListFullFp", fileValue, handed("QXHTTPRepHdrCfgListFullFp", 4), no, yes, yes},
      {"QXHTTPReqHdrCfgListL1Fp", fileValue, handed("QXHTTPReqHdrCfgListL1Fp", 5), no, yes, yes},
      {"qxExceptionMonFile", fileValue, handed("qxExceptionMonFile", 6), no, yes, yes},
      {"qxMethodMonFile", fileValue, handed("qxMethodMonFile", 7), no, yes, yes},
      {"QXAppLogFile", fileValue, handed("QXAppLogFile", 8), no, yes, yes},
      {"qxBackendMonFile", fileValue, handed("qxBackendMonFile", 9), no, yes, yes},
      {"qxBackendNamingRulesFile", fileValue, handed("qxBackendNamingRulesFile", 10), no, yes, yes},
      {"generateExceptionConfFile", fileValue, handed("generateExceptionConfFile", 11), no, yes, yes},
      {"trvYVURLFile", fileValue, handed("trvYVURLFile", 12), no, yes, yes},
      {"QXEntryPointsFile", fileValue, handed("QXEntryPointsFile", 13), no, yes, yes},
      {"QXInterfaceFile", fileValue, handed("QXInterfaceFile", 14), no, yes, yes},
      {"saveConfigFiles", fileValue, handed("saveConfigFiles", 15), no, yes, yes},
      {"status", "running", field(&Server_t::statusValue), "", "running", "running"},
      {"qxFlowpathMasks", "0%20ffff%2012%20fff",
       [&] { return join(str(sys()->timeStampMask), str(sys()->seqNoDigits), str(sys()->seqNumMask)); },
       "274877906943/8/255", "65535/12/4095", "65535/12/4095"},
      {"testIdx", "42", field(&Server_t::TestRunIDValue), "0", "42", "42"},
      {"trvEpochDiff", "1388534400",
       [&] {
         return join(str(srv()->trvEpochDiffTime), str(srv()->originalTrvEpochDiffTime),
                     str(srv()->changeOriginalTime));
       },
       "0/0/0", "1388534400000/1388534400000/1", "0/1388534400000/1"},
      {"TimeStampDiff", "1500", field(&Server_t::diffTimeFromQXC), "0", "1500", "1500"},
      {"enableForcedFPChain", "0", field(&QXSys_t::enableForcedFlowpathChainMode), "1", "0", "1"},
      {"interfaceTraceLevel", "3", [] { return str(A().QXInterfaceProcessor.interfaceTraceLevel); }, "0", "3", "3"},
      {"enableCpuTime", "3%201", [&] { return join(str(sys()->enableCpuTime), str(sys()->captureChildFPCPUTime)); },
       "0/0", "3/1", "0/0"},
      {"kyWDir", "/tmp/w", traced("Value of kyWDir : '/tmp/w'"), no, yes, yes},
      {"appName", "inst1", field(&QXBCISetting_t::appName), "pool1", "inst1", "inst1"},
      {"appID", "7", field(&QXBCISetting_t::appID), "0", "7", "7"},
      {"qxAppServerID", "8", field(&QXBCISetting_t::serverID), "0", "8", "8"},
      {"tierID", "9", field(&QXBCISetting_t::tierID), "0", "9", "9"},
      {"DBIPName", "mydb", [] { return str(A().sqlDefaultDBName); }, "DB_SQLDB", "SQL_mydb", "DB_SQLDB"},
      {"ASSampleInterval", "700", [] { return str(A().QXASSettings.threadSampleInterval); }, "500", "700", "500"},
      {"ASReportInterval", "20000", [] { return str(A().QXASSettings.ASReportInterval); }, "10000", "20000", "10000"},
      {"fpVersionID", "2.5", field(&Server_t::fpgVID), "", "2.5", "1.0"},
      {"enableBTMonitorTrace", "2", field(&QXSys_t::btMonitorTraceLevel), "0", "2", "2"},
      {"enableBTMonitor", "1", [] { return str(A().QXBTMonitor.isBTMonitorOn); }, "0", "1", "1"},
      {"maxBTCount", "100",
       [] { return join(str(A().QXBTMonitor.maxBTCount), str(A().config.max_bt_count.load())); }, "0/0", "100/100",
       "100/100"},
      {"maxIPCount", "64", [] { return str(A().QXBackendMonitor.maxIPCount); }, "0", "64", "32"},
      {"doNotDiscardFlowPaths", "1", [] { return str(A().QXBTMonitor.doNotDisacrdAnyTransaction); }, "0", "1", "0"},
      {"maxCharInSeqBlob", "4096", [] { return str(A().QXFlowpathGenerator.maxCharactersInSeqBlob); }, "13312", "4096",
       "4096"},
      {"collectASData", "Y", traced("Value of collectASData : 'Y'"), no, yes, yes},
      {"qxVectorSeparator", "|", [] { return str(A().QXSettings.qxVectorSeperator.load()); }, "0", "124", "62"},
      {"captureExceptionTraceLevel", "2", field(&QXSys_t::exceptionTraceLevel), "0", "2", "2"},
      {"qxMethodMonTraceLevel", "2", field(&QXSys_t::methodMonTraceLevel), "0", "2", "2"},
      {"enableBTMonitorError", "3", [] { return str(A().QXBTMonitor.btMonitorErrorLevel); }, "0", "3", "3"},
      {"enableBackendMonitor", "1", [] { return str(A().QXBackendMonitor.isBackendMonitorOn); }, "0", "1", "1"},
      {"enableBackendMonTrace", "2", field(&QXSys_t::backendMonTraceLevel), "0", "2", "2"},
      {"genNewMonRecord", "1", [] { return str(A().qxAutoSensorUsingStackTrace.isNewMonitorRecordEnabled); }, "0",
       "1", "0"},
      {"enableThreadMonTraceLevel", "2", field(&QXSys_t::threadMonTraceLevel), "0", "2", "2"},
      {"BTAggDataArraySize", "512", [] { return str(A().QXBTMonitor.aggDataArraySize); }, "0", "512", "512"},
      {"ControlThreadTraceLevel", "2", field(&QXSys_t::controlTraceLevel), "0", "2", "2"},
      {"AgentTraceLevel", "3", field(&QXSys_t::agentTraceLevel), "0", "3", "3"},
      {"BCITraceMaxSize", "2097152", field(&QXSys_t::traceMaxSize), "104857600", "2097152", "2097152"},
      {"bciInstrSessionPct", "50", field(&QXSys_t::bciInstrSessionPct), "0", "50", "0"},
      {"enableFPTrace", "2", field(&QXSys_t::fpTraceLevel), "0", "2", "2"},
      {"fileBasedKeywordMode", "1", field(&QXBCISetting_t::fileBasedKeywordMode), "0", "49", "49"},
      {"instrProfile", "-", field(&Server_t::noInstrumentProfileMode), "0", "1", "0"},
      {"lmd", "123", profile(0), "none", "123", "123", "numInstrProfile=1;instrProfile=p.xml;"},
      {"size", "77", profile(1), "none", "77/1", "77/1", "numInstrProfile=1;instrProfile=p.xml;lmd=5;"},
      {"tierName", "T1", field(&QXBCISetting_t::tierName), "Default", "T1", "T1"},
      {"qxAppServerHost", "S1", field(&QXBCISetting_t::appServerName), hostName(), "S1", "S1"},
      {"bciMaxNonServiceMethodsPerFP", "10", field(&QXSys_t::bciMaxNonServiceMethodsPerFP), "50000", "10",
       "10"},
      {"numInstrProfile", "3", field(&Server_t::numInstrProfile), "0", "3", "3"},
      {"InstrTraceLevel", "4", field(&Server_t::setInstrumentTraceLevel), "0", "52", "52"},
      {"qxHttpHdrCaptureFileList", fileValue, handed("qxHttpHdrCaptureFileList", 63), no, yes, yes},
      {"hdrListForValueAsId", "a,b", [] { return str(A().qxHttpCapture.hdrListValue); }, "(null)", "a,b", "a,b"},
      {"ASThresholdMatchCount", "7", [] { return str(A().QXASSettings.thresholdMatchCount); }, "5", "7", "5"},
      {"ASStackComparingDepth", "20", [] { return str(A().QXASSettings.stackCompareDepth); }, "10", "20", "10"},
      {"qxMonitorInterval", "20",
       [] { return join(str(A().QXSettings.qxMonitorInterval), str(A().QXSettings.qxMonitorIntervalInSecs)); },
       "10000/10", "20000/20", "10000/10"},
      {"ASReportDumpMode", "3", [] { return str(A().QXASSettings.reportDumpMode); }, "1", "3", "1"},
      {"ASEnableHotspotRecord", "2", [] { return str(A().QXASSettings.hotspotRecord); }, "1", "2", "1"},
      {"enableQXSession", "1%200%200%201%20SID%20D%20600000%20500",
       [&] {
         return join(str(sys()->enableQXSession), str(sys()->qxSessionCookieName), str(sys()->xSessionCookieName),
                     str(sys()->cookieDomainName), str(sys()->qxSessionIdleTimeOutSecs),
                     str(sys()->maxFPCountInSession), str(sys()->headerInResponse));
       },
       "0/TrvYV/X-TrvYV/(null)/1800/1000/0", "1/SID/X-SID/D/600/500/1", "1/SID/X-SID/D/600/500/1"},
      {"YVCookie", "rum", field(&QXSys_t::YVCookieName), "(null)", "rum", "rum"},
      {"enableIPResourceURL", "1", field(&QXSys_t::enableIPResourceURL), "0", "1", "0"},
      {"correlationIDHeader", "X-Req-Id",
       [&] { return join(str(sys()->captureCorrelationEnabled), str(sys()->correlationIdHeader)); }, "0/", "1/X-Req-Id=",
       "0/"},
      {"captureHTTPReqFullFp", "2%20ALL%201%20100", capture(false), "0/0/0/0", "2/0/1/100", "0/0/0/0"},
      {"qxILRewritterFile", fileValue, handed("qxILRewritterFile", 75), no, yes, yes},
      {"qxModuleFile", fileValue, handed("qxModuleFile", 76), no, yes, yes},
      {"qxProcessesFile", fileValue, handed("qxProcessesFile", 77), no, yes, yes},
      {"qxPoolFile", fileValue, handed("qxPoolFile", 78), no, yes, yes},
      {"hashMapClearTime", "60", field(&QXSys_t::hashMapClearTime), "30", "60", "60"},
      {"setthresholdTime", "5", field(&Server_t::dumpremainingtstime), "0", "5", "0"},
      {"autoInstrMapSize", "500", field(&qxAutoInstrumentation_t::autoInstrMapSize), "0", "500", "500"},
      {"autoInstrTraceLevel", "2", field(&qxAutoInstrumentation_t::autoInstrTraceLevel), "0", "2", "2"},
      {"autoInstrMaxAvgDuration", "9", field(&qxAutoInstrumentation_t::autoInstrDurationThreshold), "0", "9", "9"},
      {"autoDeInstrPct", "12.5", [&] { return dbl(ai()->autoUnInstrPct); }, "0", "12.5", "12.5"},
      {"autoInstrSampleInterval", "5", field(&qxAutoInstrumentation_t::autoInstrSampleThreshold), "0", "5", "5"},
      {"autoInstrPct", "33.5", [&] { return dbl(ai()->autoInstrPct); }, "0", "33.5", "33.5"},
      {"qxEnableTxHotspot", "0", field(&QXSys_t::qxEnableTxHotspot), "1", "0", "0"},
      {"qxHelperDepth", "5", field(&QXSys_t::qxHelperDepth), "2", "5", "5"},
      {"qxHotspotThreadLimit", "4", field(&QXSys_t::qxHotspotThreadLimit), "0", "4", "4"},
      {"qxCriticalFileList", fileValue, handed("qxCriticalFileList", 90), no, yes, yes},
      {"captureHTTPRespFullFp", "2%20CONFIGURED", capture(true), "0/0/0/0", "2/2/0/0", "0/0/0/0"},
      {"autoInstrClassWeight", "7", [&] { return join(str(ai()->exceptionWeight), str(ai()->exitPointWeight)); },
       "0/0", "7/7", "7/7"},
      {"autoInstrSessionDuration", "60", field(&qxAutoInstrumentation_t::autoInstrSessionInterval), "0", "60", "60"},
      {"autoInstrRetainChanges", "1", field(&qxAutoInstrumentation_t::AutoInstrRetainChanges), "0", "1", "1"},
      {"blackListForDebugSession", fileValue, handed("blackListForDebugSession", 95), no, yes, yes},
      {"enableAutoInstrSession", "1%20s1",
       [&] { return join(str(ai()->isDebugSessionMode.load()), str(ai()->autoInstrSessionName)); }, "0/(null)",
       "1/s1", "1/s1"},
      {"autoInstrSampleThreshold", "9", field(&qxAutoInstrumentation_t::autoInstrSampleThreshold), "0", "9", "9"},
      {"MinStackDepthDebugSession", "12", field(&qxAutoInstrumentation_t::minStackDepthDebugSession), "0", "12", "12"},
      {"captureMethodForAllFP", "-7000", field(&QXSys_t::captureMethodForAllFP), "0", "-7000", "-7000"},
      {"qxEnableDebugMode", "127", field(&QXSys_t::dumpDebugData), "0", "127", "127"},
      {"maxHttpBodySize", "2048", field(&QXSys_t::maxHttpBodySize), "1024", "2048", "2048"},
      {"BTRuleOverridePolicy", "2", field(&QXSys_t::btRuleOverriedPolicy), "1", "2", "2"},
      {"bciDataBufferMaxSize", "4096", field(&QXSys_t::bciDataBufferMaxSize), "102400", "4096", "4096"},
      {"bciDataBufferMaxCount", "10", field(&QXSys_t::dataBuffMaxCount), "1000", "10", "10"},
      {"ASDataBufferSize", "1024", field(&QXSys_t::bciASDataBufferMaxSize), "262144", "1024", "1024"},
      {"ASDataBufferMaxCount", "4", field(&QXSys_t::ASDataBuffMaxCount), "16", "4", "4"},
      {"ASDataBufferMinCount", "1", field(&QXSys_t::ASDataBuffMinCount), "2", "1", "1"},
      {"backendErrorDetectionMode", "2",
       [&] {
         return join(str(sys()->backendErrorDetectionMode), str(A().qxException.enableLogger),
                     str(A().qxException.enableTrycatch));
       },
       "0/0/0", "2/0/1", "2/1/1"},
      {"instrExceptions", "2%200%201%2050%200",
       [] {
         const QXException_t& e = A().qxException;
         return join(str(e.exceptionCaptureMode), str(e.stackTraceCaptureMode), str(e.exceptionType),
                     str(e.stackTraceMaxDepth), str(e.exceptionCauseCaptureMode));
       },
       // The stack-trace mode 0 leaves type and depth as they were.
       "0/0/0/0/0", "2/0/0/9999/0", "1/1/0/9999/1"},
      {"qxExceptionFilterList", "E1,E2,E1",
       [] { return join(str(A().qxException.isFilteringEnabled), str(A().qxException.filterSizeCount)); }, "0/0",
       "1/2", "0/0"},
      {"enableExceptionInSeqBlob", "1", field(&QXSys_t::enableExceptionInSeqBlob), "0", "1", "1"},
      {"qxDynamicDiagnosticsConfFile", fileValue, handed("qxDynamicDiagnosticsConfFile", 112), no, yes, yes},
      {"enableDDAI", "1%20sess",
       [] { return join(str(A().qxDynamicSettings.enableDDAI), str(A().qxDynamicSettings.ddAISessionName)); },
       "0/(null)", "1/sess", "1/sess"},
      {"qxcHeartBeatThreshold", "5000", field(&QXSys_t::qxcHeartBeatThreshold), "90000", "5000", "5000"},
      {"enableDBBackendName", "1", field(&QXSys_t::enableDBBackendName), "0", "1", "1"},
      {"enableProcessNotificationPhase", "1", field(&QXSys_t::enableProcessNotificationPhase), "0", "1",
       "1"},
      {"AgentHSTraceLevel", "2", field(&QXSys_t::agentHSTraceLevel), "0", "2", "2"},
      {"AgentADTraceLevel", "2", field(&QXSys_t::agentADTraceLevel), "0", "2", "2"},
      {"AgentPCTraceLevel", "2", field(&QXSys_t::agentPCTraceLevel), "0", "2", "2"},
      {"enableQXKLDataTransfer", "1%20h.example%3B9200%3B/logs",
       [] {
         const QXKLAppLogStructure_t& l = qxAppLogStruct;
         return join(str(l.enableQXKLDataTransfer), str(l.QXKLhost), str(l.QXKLport), str(l.QXKLurl));
       },
       "0//0//", "1/h.example/9200//logs", "1/h.example/9200//logs"},
      {"bciQXKLDataBufferSetting", "10%204096",
       [] { return join(str(qxAppLogStruct.QXKLmaxBuffersforLog), str(qxAppLogStruct.QXKLlogBufferSize)); },
       "50/256000", "10/4096", "10/4096"},
      {"QXKLFlushInterval", "1000", [] { return str(qxAppLogStruct.QXKLFlushInterval.load()); }, "300000", "1000", "1000"},
      {"QXKLLogPath", "/var/log/app", [] { return str(qxAppLogStruct.QXKLLogPath); }, "", "/var/log/app",
       "/var/log/app"},
      {"enableUpdateLogMsgForKL", "1", field(&QXSys_t::enableUpdateLogMsgForKL), "0", "1", "1"},
      {"formatIPResourceURL", "1%205%2030",
       [] {
         const QXEnableResource_t& r = A().getenableResource;
         return join(str(r.formatIPResourceURLCaptureMode), str(r.urlOffsetValue), str(r.maxUrlLength));
       },
       "0/0/0", "1/5/30", "1/5/30"},
      {"AgentEXTraceLevel", "2", field(&QXSys_t::agentEXTraceLevel), "0", "2", "2"},
      {"enableCallBackException", "1", field(&QXSys_t::enableCallBackException), "0", "1", "1"},
      {"tDigestPercentileBT", "1%2010%201", digest(false), "0/300000/2", "1/600000/1", "1/600000/1"},
      {"tDigestPercentileIP", "1%2010%201", digest(true), "0/300000/2", "1/600000/1", "1/600000/1"},
      {"qxAgentDebugLogging", "3", [] { return str(A().sendLogsToProxy.load()); }, "1", "3", "3"},
      {"enableCaptureDataOutsideTxn", "1%202",
       [&] { return join(str(sys()->enableCaptureDataOutsideTxn), str(sys()->dumpCaptureDataOutsideTxn)); }, "0/0",
       "1/2", "1/2"},
      {"enableOTELStandard", "1%201%200%200%201%200%200%200%200",
       [&] {
         std::string t = str(sys()->enableOTELStandard) + "/";
         for (auto& h : arrPropagationHeaders) t += str(h.load());
         t += "/";
         for (auto& s : arSpanType) t += str(s.load());
         return t;
       },
       "0/000/00000", "1/100/10000", "1/100/10000"},
      {"enableDBQueryParamValues", "1", field(&QXSys_t::enableDBQueryParamValues), "0", "1", "1"},
      {"enableGCMonitor", "1", field(&QXSys_t::enableGCMonitor), "0", "1", "1"},
      {"enableGoroutineMonitor", "1", field(&QXSys_t::enableGoroutineMonitor), "0", "1", "1"},
  };
  ASSERT_EQ(rows.size(), static_cast<size_t>(QX_NUM_KEYWORDS));
  for (int i = 0; i < QX_NUM_KEYWORDS; ++i) {
    ASSERT_STREQ(rows[i].keyword, keywordsMap[i].name) << "row " << i;
    EXPECT_EQ(rows[i].observe(), rows[i].startup) << rows[i].keyword << " at start-up";
  }
  traceControl();
  for (const Row& r : rows) {
    makeInstrProfTableFree();  // as the dispatcher does before every command
    modify(r.setup + r.keyword + "=" + r.value);
    EXPECT_EQ(r.observe(), r.applied) << r.keyword << " applied";
    qxlb_init_all_keywords();
    EXPECT_EQ(r.observe(), r.afterReset) << r.keyword << " after the per-test reset";
  }
}

TEST(KeywordResets, PerTestResetOfMembersNoRowWrites) {
  StartedAgent agent;
  Server_t& s = A().server;
  QXSys_t& sys = A().QXSys;
  s.testRunRunning = 1;
  s.gettingstopInstrumenatation = 1;
  s.numcriticalFile = 7;
  std::snprintf(s.startInstrRespBuffer, sizeof s.startInstrRespBuffer, "%s", "fetch failed");
  s.startInstrRespBufferCnt = 12;
  s.isTenRecordDump = 1;
  s.instrProfBytesWritten = 99;
  sys.retryFlag = 1;
  sys.dataConnState = 0;
  sys.autosensorConnState = 0;
  A().QXBackendMonitor.backendIDCounter = 5;
  A().QXBackendMonitor.qxBackendMonTraceLevel = 3;
  qxlb_init_all_keywords();
  EXPECT_EQ(s.testRunRunning, 0);
  EXPECT_EQ(s.gettingstopInstrumenatation, 0);
  EXPECT_STREQ(s.startInstrRespBuffer, "");
  EXPECT_EQ(s.startInstrRespBufferCnt, 0);
  EXPECT_EQ(s.isTenRecordDump, 0);
  EXPECT_EQ(s.instrProfBytesWritten, 0);
  EXPECT_EQ(sys.retryFlag, 0);
  EXPECT_EQ(sys.dataConnState, 1);
  EXPECT_EQ(sys.autosensorConnState, 1);
  EXPECT_EQ(A().QXBackendMonitor.backendIDCounter, 0);
  EXPECT_EQ(A().QXBackendMonitor.qxBackendMonTraceLevel, 0);
  ASSERT_EQ(s.numcriticalFile, 2);
  EXPECT_STREQ(s.criticalFileList[0], "QXEntryPointsFile");
  EXPECT_STREQ(s.criticalFileList[1], "BTRuleConfig");

  s.sameFlag = 0;
  s.countforcurIP = s.NumberOfInstrumentFilesTOAsk = 3;
  s.InstrumentationBusy = s.stopDumpingStackTrace = 1;
  s.instrProfBytesWritten = 5;
  sys.discardCount = 40;
  setAllFlagAndCountVars();
  EXPECT_EQ(s.sameFlag, 1);
  EXPECT_EQ(s.countforcurIP, 0);
  EXPECT_EQ(s.NumberOfInstrumentFilesTOAsk, 0);
  EXPECT_EQ(s.InstrumentationBusy, 0);
  EXPECT_EQ(s.stopDumpingStackTrace, 0);
  EXPECT_EQ(s.instrProfBytesWritten, 0);
  EXPECT_EQ(sys.discardCount, 0);
  EXPECT_EQ(sys.qxcBciDataConnectionHeartBeat, 600);

  // Connection history, as QXSysInit left it.
  EXPECT_EQ(s.requestType, 1);
  EXPECT_EQ(s.lastConnectionTime, -1);
  EXPECT_STREQ(s.connDestination, "");
}

TEST(KeywordSetters, TraceContextSwitches) {
  StartedAgent agent;
  const auto tables = [] {
    std::string t = str(A().QXSys.enableOTELStandard) + "/";
    for (auto& h : arrPropagationHeaders) t += str(h.load());
    t += "/";
    for (auto& s : arSpanType) t += str(s.load());
    return t;
  };
  struct Case {
    const char* value;
    const char* expected;  // standard / OTEL XB3 B3 / transaction http db messaging methods
  } cases[] = {
      {"1%201%200%200%201%200%200%200%200", "1/100/10000"},  // W3C only, transaction spans only
      {"0", "0/100/10000"},                                  // off: tables keep their contents
      {"1%201%201%201%201%201%201%201", "0/100/10000"},      // eight fields: off, tables kept
      {"2%202%201%201%202%201%201%201%201", "2/011/01111"},  // 2 is not 1: those entries stay 0
      {"1%200%200%200%200%200%200%200%200", "1/000/00000"},
      {"abc%201%201%201%201%201%201%201%201", "0/000/00000"},
      {"1%201%20%20%20%20%20%20%20", "1/100/00000"},  // empty fields read 0
  };
  for (const Case& c : cases) {
    modify(std::string("enableOTELStandard=") + c.value);
    EXPECT_EQ(tables(), c.expected) << c.value;
  }
}

TEST(KeywordSetters, CorrelationHeaderTestRunEpochAndDebugLogging) {
  StartedAgent agent;
  QXSys_t& sys = A().QXSys;
  modify("correlationIDHeader=X-Req-Id");
  EXPECT_STREQ(sys.correlationIdHeader, "X-Req-Id=");
  EXPECT_EQ(sys.captureCorrelationEnabled, 1);
  modify("correlationIDHeader=NA");
  EXPECT_EQ(sys.captureCorrelationEnabled, 0);
  EXPECT_STREQ(sys.correlationIdHeader, "X-Req-Id=");
  setCorrelationID(nullptr, "correlationIDHeader", 73);
  EXPECT_EQ(sys.captureCorrelationEnabled, 0);
  modify("correlationIDHeader=" + std::string(254, 'h'));
  EXPECT_EQ(std::string(sys.correlationIdHeader), std::string(254, 'h') + "=");
  modify("correlationIDHeader=Y");
  modify("correlationIDHeader=" + std::string(255, 'h'));  // no room for "=": refused
  EXPECT_STREQ(sys.correlationIdHeader, "Y=");
  EXPECT_EQ(sys.captureCorrelationEnabled, 1);
  EXPECT_TRUE(traceHas(agent, "(header name too long). Previous value will be used"));

  Server_t& s = A().server;
  modify("testIdx=12");
  EXPECT_EQ(s.TestRunIDValue, 12);
  EXPECT_EQ(s.doNotDumpMetaData, 1);
  EXPECT_EQ(s.sameTestRunning, 0);
  modify("testIdx=12");
  EXPECT_EQ(s.doNotDumpMetaData, 0);
  EXPECT_EQ(s.sameTestRunning, 1);
  modify("testIdx=13");
  EXPECT_EQ(s.doNotDumpMetaData, 1);
  EXPECT_EQ(s.sameTestRunning, 1);  // never cleared here

  modify("trvEpochDiff=1388534400");
  EXPECT_EQ(s.trvEpochDiffTime, 1388534400000LL);
  EXPECT_EQ(s.originalTrvEpochDiffTime, 1388534400000LL);
  EXPECT_EQ(s.changeOriginalTime, 1);
  modify("trvEpochDiff=99999999999999999");  // times 1000 leaves 64 bits: refused
  EXPECT_EQ(s.trvEpochDiffTime, 1388534400000LL);
  modify("trvEpochDiff=0");
  EXPECT_EQ(s.trvEpochDiffTime, 0);
  EXPECT_EQ(s.changeOriginalTime, 0);

  modify("qxAgentDebugLogging=2");
  EXPECT_EQ(A().sendLogsToProxy, 2);
}

TEST(KeywordSetters, MonitorSwitchesTellTheHost) {
  StartedAgent agent;
  static std::vector<int> gc, goroutine;
  GC_status_func = [](int v) { gc.push_back(v); };
  Goroutine_status_func = [](int v) { goroutine.push_back(v); };
  modify("enableGCMonitor=1;enableGoroutineMonitor=2;enableGCMonitor=abc;enableGoroutineMonitor=1");
  EXPECT_EQ(gc, (std::vector<int>{1, 0}));
  EXPECT_EQ(goroutine, (std::vector<int>{0, 1}));
  EXPECT_EQ(A().QXSys.enableGCMonitor, 0);
  EXPECT_EQ(A().QXSys.enableGoroutineMonitor, 1);
  GC_status_func = Goroutine_status_func = nullptr;
}

TEST(KeywordSetters, FlowpathMasks) {
  StartedAgent agent;
  QXSys_t& s = A().QXSys;
  modify("qxFlowpathMasks=a%20FFFF%2012%20FFF");
  EXPECT_EQ(s.timeStampMask, 0xFFFF);
  EXPECT_EQ(s.seqNoDigits, 12);
  EXPECT_EQ(s.seqNumMask, 0xFFF);
  modify("qxFlowpathMasks=0%200x3fffffffff%208%20ff%20extra");
  EXPECT_EQ(s.timeStampMask, 0x3fffffffffLL);
  EXPECT_EQ(s.seqNoDigits, 8);
  EXPECT_EQ(s.seqNumMask, 0xff);
  modify("qxFlowpathMasks=0%201%202");  // three fields: previous masks kept
  EXPECT_EQ(s.timeStampMask, 0x3fffffffffLL);
  EXPECT_EQ(s.seqNoDigits, 8);

  char text[] = "1%202%203%204%205%206%207%208";
  char* fields[7] = {};
  EXPECT_EQ(tokenize_flowpathmasks(text, fields, "%20", 6), 6);
  EXPECT_STREQ(fields[0], "1");
  EXPECT_STREQ(fields[6], "7%208");
}

TEST(KeywordSetters, FileKeywordsAreHandedOnOrRefused) {
  StartedAgent agent;
  traceControl();
  modify("BTRuleConfig=rules.txt%3Bsize%3D120%3Blmd%3D1700000000;QXEntryPointsFile=NA;qxPoolFile=broken");
  EXPECT_TRUE(traceHas(agent, "for keyword BTRuleConfig (row 0), line=[rules.txt%3Bsize%3D120%3Blmd%3D1700000000]; "
                              "FileName = rules.txt, size = 120, lmd = 1700000000"));
  EXPECT_TRUE(traceHas(agent, "Found =NA for keyword 'QXEntryPointsFile', returning"));
  // A value that names no size names no file: nothing is fetched.
  EXPECT_TRUE(traceHas(agent, "for keyword qxPoolFile (row 78), line=[broken]; FileName = broken, size = 0"));
  EXPECT_TRUE(traceHas(agent, "Content of file is not present"));
  setFileBasedKeywd(nullptr, "BTRuleConfig", 0);
  EXPECT_TRUE(traceHas(agent, "Invalid argument passed, value=[(null)], keyword=[BTRuleConfig], index=[0]"));
}

namespace {

// Profiles handed to the fetch, as the trace shows them.
bool profileHanded(const StartedAgent& agent, const std::string& file, int size) {
  return traceHas(agent, "Instrumentation profile '" + file + "': size " + std::to_string(size));
}

}  // namespace

TEST(KeywordSetters, InstrumentationProfileTable) {
  StartedAgent agent;
  traceControl();
  Server_t& s = A().server;
  makeInstrProfTableFree();
  apply(
      "qx_control_req:action=start_instrumentation;numInstrProfile=2;instrProfile=p1;lmd=11;size=100;"
      "size=200;instrProfile=p2;lmd=22");
  ASSERT_NE(s.InstrProfileTable, nullptr);
  EXPECT_STREQ(s.InstrProfileTable[0].filepath, "p1");
  EXPECT_STREQ(s.InstrProfileTable[1].filepath, "p2");  // size came first: any order within a profile
  EXPECT_EQ(s.InstrProfileTable[1].size, 200);
  EXPECT_EQ(s.InstrProfIdx, 2);
  EXPECT_TRUE(profileHanded(agent, "p1", 100));
  EXPECT_TRUE(profileHanded(agent, "p2", 200));

  // A third profile grows the table to four entries, once.
  modify("instrProfile=p3;size=300;lmd=33;instrProfile=p4;size=400;lmd=44");
  EXPECT_EQ(s.instrProfTableCapacity, 4);
  EXPECT_STREQ(s.InstrProfileTable[2].filepath, "p3");
  EXPECT_STREQ(s.InstrProfileTable[3].filepath, "p4");
  EXPECT_EQ(s.InstrProfIdx, 4);
  // A fifth has no entry: refused, nothing written past the table.
  modify("instrProfile=p5;size=500;lmd=55");
  EXPECT_EQ(s.instrProfTableCapacity, 4);
  EXPECT_EQ(s.InstrProfIdx, 4);
  EXPECT_FALSE(profileHanded(agent, "p5", 500));
  EXPECT_TRUE(traceHas(agent, "No instrumentation profile entry for instrProfile: entry 4, 2 announced, table of 4"));

  // A profile whose lmd is 0 is never handed over.
  makeInstrProfTableFree();
  modify("numInstrProfile=1;instrProfile=p6;size=10;lmd=0");
  EXPECT_EQ(s.InstrProfIdx, 0);
  EXPECT_FALSE(profileHanded(agent, "p6", 10));

  // Announcing more after the table was made does not let entries past it be written.
  makeInstrProfTableFree();
  modify("numInstrProfile=1;instrProfile=q1;size=1;lmd=1;numInstrProfile=5;instrProfile=q2;size=2;lmd=2");
  EXPECT_EQ(s.instrProfTableCapacity, 1);
  EXPECT_EQ(s.InstrProfIdx, 1);
  EXPECT_FALSE(profileHanded(agent, "q2", 2));

  // No table: nothing announced outside a modify, or too many announced.
  makeInstrProfTableFree();
  modify("instrProfile=r1;size=1;lmd=1");
  EXPECT_EQ(s.InstrProfileTable, nullptr);
  modify("numInstrProfile=100000;instrProfile=r2;size=1;lmd=1");
  EXPECT_EQ(s.InstrProfileTable, nullptr);
  EXPECT_TRUE(traceHas(agent, "Announced instrumentation profiles 100000 are more than 1024"));
  makeInstrProfTableFree();
  modify("numInstrProfile=-3;instrProfile=r3;size=1;lmd=1");
  EXPECT_EQ(s.InstrProfileTable, nullptr);

  // A modify with no announced count takes one profile.
  makeInstrProfTableFree();
  s.isRuntimeApplied = 1;
  modify("instrProfile=m1;size=7;lmd=8");
  EXPECT_EQ(s.numInstrProfile, 1);
  EXPECT_EQ(s.isModifiedInstrProf, 1);
  EXPECT_TRUE(profileHanded(agent, "m1", 7));
  s.isRuntimeApplied = 0;

  modify("instrProfile=NA");
  EXPECT_EQ(s.noInstrumentProfileMode, 1);
  modify("lmd=5");  // ignored while no profile is used
  setinstrProfile("x", "instrProfile", 55);
  EXPECT_EQ(s.noInstrumentProfileMode, 1);

  setInstProfile("1", "tierID", 28);
  EXPECT_TRUE(traceHas(agent, "No keyword found related to instrProfile, keyword=tierID, index=28"));
  setInstProfile(nullptr, "lmd", 56);
  EXPECT_TRUE(traceHas(agent, "Keyword or its Value not found"));

  makeInstrProfTableFree();
  EXPECT_EQ(s.InstrProfileTable, nullptr);
  EXPECT_EQ(s.numInstrProfile, 0);
  EXPECT_EQ(s.InstrProfIdx, 0);
  EXPECT_EQ(A().init_flag, 1);
  EXPECT_EQ(A().InstrFileData_flag, 1);
}

TEST(KeywordApplication, BadValuesAreRefusedWithALogLine) {
  StartedAgent agent;
  const std::string huge(5000, '1');
  modify("enableOTELStandard=1%201%200%200%201%200%200%200%200");
  modify("enableOTELStandard=" + huge);  // longer than its working buffer
  EXPECT_EQ(A().QXSys.enableOTELStandard, 1);
  modify("qxFlowpathMasks=0%20" + huge);
  EXPECT_EQ(A().QXSys.seqNumMask, 255);
  modify("enableQXKLDataTransfer=1%20" + huge);
  EXPECT_EQ(qxAppLogStruct.enableQXKLDataTransfer, 0);
  EXPECT_TRUE(traceHas(agent, "(longer than 1023 characters). Previous value will be used"));

  // Values carry ";", "=", "," and ":" encoded; a raw ";" splits the field.
  modify("enableQXKLDataTransfer=1%20logs.example%3B9200%3B/in%3Ddata");
  EXPECT_STREQ(qxAppLogStruct.QXKLhost, "logs.example");
  EXPECT_STREQ(qxAppLogStruct.QXKLurl, "/in%3Ddata");
  modify("enableQXKLDataTransfer=1%20other;9300;/x");  // stray separators: not three parts, nothing changes
  EXPECT_EQ(qxAppLogStruct.enableQXKLDataTransfer, 1);
  EXPECT_STREQ(qxAppLogStruct.QXKLhost, "logs.example");

  traceControl();
  modify("qxVectorSeparator=");
  EXPECT_TRUE(traceHas(agent, "Not Setting vector seperator value as value is invalid"));
  modify("BTAggDataArraySize=10;BTAggDataArraySize=5");
  EXPECT_EQ(A().QXBTMonitor.aggDataArraySize, 10);  // only grows
  modify("ASEnableHotspotRecord=7");
  EXPECT_EQ(A().QXASSettings.hotspotRecord, 1);
  modify("qxMonitorInterval=-5");
  EXPECT_EQ(A().QXSettings.qxMonitorInterval, 10000);
  // Lists are held to their room: 15 header names.
  std::string names;
  for (int i = 0; i < 20; ++i) names += (i ? "," : "") + std::string("H") + std::to_string(i);
  modify("captureHTTPReqFullFp=1%20" + names);
  ASSERT_NE(A().qxHttpReqCaptureSettings.hdrNameList.load(), nullptr);
  EXPECT_EQ(A().qxHttpReqCaptureSettings.hdrNameList.load()->count, 15);
  EXPECT_STREQ(A().qxHttpReqCaptureSettings.hdrNameList.load()->names[14], "H14");
  modify("qxMonitorInterval=1500");
  EXPECT_EQ(A().QXSettings.qxMonitorInterval, 1500);
  EXPECT_EQ(A().QXSettings.qxMonitorIntervalInSecs, 1);
}

namespace {

// A numeric member as text, read in its own width.
std::string memberText(const keywordsInfo& row) {
  const long double v = qxtest::memberValue(row);
  return qxIsRealRow(row) ? dbl(static_cast<double>(v)) : str(static_cast<long long>(v));
}

std::string numberText(const keywordsInfo& row, long long v) {
  return qxIsRealRow(row) ? dbl(static_cast<double>(v)) : str(v);
}

}  // namespace

// Every numeric row of the table: numbers that overflow, that the member's
// width cannot hold, or that leave the row's bounds are refused and the
// previous value stays; both bounds themselves are taken as they are.
TEST(KeywordBounds, EveryNumericRowRefusesWhatDoesNotFit) {
  StartedAgent agent;
  int numericRows = 0;
  for (int i = 0; i < QX_NUM_KEYWORDS; ++i) {
    const keywordsInfo& row = keywordsMap[i];
    if (!qxIsNumericRow(row)) continue;
    ++numericRows;
    ASSERT_NE(qxtest::blockOfRow(row), nullptr) << row.name;
    const std::string kw = std::string(row.name) + "=";
    const long long legal = std::clamp(7LL, row.minimum, row.maximum);
    modify(kw + str(legal));
    ASSERT_EQ(memberText(row), numberText(row, legal)) << row.name;

    std::vector<std::string> refused = {"99999999999999999999", "-99999999999999999999", "  +18446744073709551617"};
    if (row.length < 8) {
      const long long widthMax = (1LL << (8 * row.length - 1)) - 1;
      refused.push_back(str(widthMax + 1));
      refused.push_back(str(-widthMax - 2));
    }
    if (row.minimum > LLONG_MIN) refused.push_back(str(row.minimum - 1));
    if (row.maximum < LLONG_MAX) refused.push_back(str(row.maximum + 1));
    if (qxIsRealRow(row)) {
      refused.insert(refused.end(), {"1e999", "-1e999", "nan", "inf"});
      refused.push_back(dbl(static_cast<double>(row.maximum) + 0.5));
    }
    for (const std::string& bad : refused) {
      modify(kw + bad);
      EXPECT_EQ(memberText(row), numberText(row, legal)) << row.name << "=" << bad;
      EXPECT_TRUE(traceHas(agent, "Invalid value '" + bad + "' for keyword " + row.name))
          << row.name << "=" << bad;
    }
    for (long long bound : {row.minimum, row.maximum}) {
      modify(kw + str(bound));
      EXPECT_EQ(memberText(row), numberText(row, bound)) << row.name << "=" << bound;
    }
    modify(kw + str(legal));  // leave the agent with a sane value
  }
  EXPECT_EQ(numericRows, 52);

  // The rows whose bounds are tighter than their member.
  struct Bound {
    const char* keyword;
    long long minimum, maximum;
  } bounds[] = {
      {"bciInstrSessionPct", -1, 100},
      {"autoInstrPct", -1, 100},
      {"autoDeInstrPct", -1, 100},
      {"BCITraceMaxSize", 1LL << 20, 1LL << 30},
      {"bciDataBufferMaxSize", 0, 64LL << 20},  // 0: no chunk, the pool set-up fails
      {"bciDataBufferMaxCount", 0, 1 << 16},
      {"ASDataBufferSize", 0, 64LL << 20},
      {"ASDataBufferMaxCount", 0, 1 << 16},
      {"ASDataBufferMinCount", 0, 1 << 16},
      {"maxHttpBodySize", 0, 64LL << 20},
      {"autoInstrMapSize", 0, 1 << 20},
      {"bciMaxNonServiceMethodsPerFP", 0, LLONG_MAX},
      {"QXKLFlushInterval", 1, 86'400'000},  // 0 or below would spin the log thread
  };
  for (const Bound& b : bounds) {
    const keywordsInfo& row = keywordsMap[NameToIndex(b.keyword)];
    EXPECT_EQ(row.minimum, b.minimum) << b.keyword;
    EXPECT_EQ(row.maximum, b.maximum) << b.keyword;
  }
}

// Parser rows that read numbers: what does not fit is refused, the setting keeps its value.
TEST(KeywordBounds, NumericParserRowsRefuseWhatDoesNotFit) {
  StartedAgent agent;
  const auto as = [] { return &A().QXASSettings; };
  const auto digestK = [] {
    return join(str(static_cast<long long>(A().TDigestPercentileBT.k.load())), dbl(A().TDigestPercentileBT.delta.load()));
  };
  struct Case {
    std::string good;  // applied first; its effect must survive every bad value
    std::vector<std::string> bad;
    std::function<std::string()> observe;
  } cases[] = {
      {"maxBTCount=500", {"maxBTCount=0", "maxBTCount=65537", "maxBTCount=99999999999999999999"},
       [] { return str(A().QXBTMonitor.maxBTCount); }},
      {"maxIPCount=40", {"maxIPCount=0", "maxIPCount=65537", "maxIPCount=-99999999999999999999"},
       [] { return str(A().QXBackendMonitor.maxIPCount); }},
      {"ASSampleInterval=700", {"ASSampleInterval=-1", "ASSampleInterval=99999999999999999999"},
       [as] { return str(as()->threadSampleInterval.load()); }},
      {"ASReportInterval=900000", {"ASReportInterval=-5", "ASReportInterval=4294967296"},
       [as] { return str(as()->ASReportInterval.load()); }},
      {"ASThresholdMatchCount=3", {"ASThresholdMatchCount=0", "ASThresholdMatchCount=4294967297"},
       [as] { return str(as()->thresholdMatchCount); }},
      {"ASReportDumpMode=3", {"ASReportDumpMode=5", "ASReportDumpMode=4294967299"},
       [as] { return str(as()->reportDumpMode.load()); }},
      {"qxMonitorInterval=20", {"qxMonitorInterval=-5", "qxMonitorInterval=99999999999999999999"},
       [] { return str(A().QXSettings.qxMonitorInterval.load()); }},
      {"enableBTMonitorError=2", {"enableBTMonitorError=-1", "enableBTMonitorError=4294967298"},
       [] { return str(A().QXBTMonitor.btMonitorErrorLevel); }},
      {"BTAggDataArraySize=20", {"BTAggDataArraySize=99999999999999999999", "BTAggDataArraySize=65537"},
       [] { return str(A().QXBTMonitor.aggDataArraySize); }},
      {"autoInstrSessionDuration=60", {"autoInstrSessionDuration=-1", "autoInstrSessionDuration=99999999999999999999"},
       [] { return str(A().qxAutoInstrumentation.autoInstrSessionInterval); }},
      {"autoInstrClassWeight=4", {"autoInstrClassWeight=99999999999999999999"},
       [] { return str(A().qxAutoInstrumentation.exceptionWeight); }},
      {"MinStackDepthDebugSession=6", {"MinStackDepthDebugSession=4294967302"},
       [] { return str(A().qxAutoInstrumentation.minStackDepthDebugSession); }},
      {"testIdx=77", {"testIdx=99999999999999999999"}, [] { return str(A().server.TestRunIDValue.load()); }},
      {"trvEpochDiff=1400000000", {"trvEpochDiff=99999999999999999999"},
       [] { return str(A().server.trvEpochDiffTime.load()); }},
      {"bciQXKLDataBufferSetting=10%204096",
       {"bciQXKLDataBufferSetting=0%204096", "bciQXKLDataBufferSetting=10%2067108865",
        "bciQXKLDataBufferSetting=65537%201024", "bciQXKLDataBufferSetting=1024%2067108864",
        "bciQXKLDataBufferSetting=99999999999999999999%204096"},
       [] { return join(str(qxAppLogStruct.QXKLmaxBuffersforLog), str(qxAppLogStruct.QXKLlogBufferSize)); }},
      {"tDigestPercentileBT=1%2010%201%20100%205",
       {"tDigestPercentileBT=1%2010%201%20100000%20100000", "tDigestPercentileBT=1%2010%201%20nan%205",
        "tDigestPercentileBT=1%2010%201%20100%2099999999999999999999"},
       digestK},
      {"captureHTTPReqFullFp=1%20ALL%201%20300",
       {"captureHTTPReqFullFp=1%20ALL%201%20-5", "captureHTTPReqFullFp=1%20ALL%201%2099999999999999999999"},
       [] { return str(A().qxHttpReqCaptureSettings.hdrValueMaxLength); }},
  };
  for (const Case& c : cases) {
    modify(c.good);
    const std::string kept = c.observe();
    for (const std::string& bad : c.bad) {
      modify(bad);
      EXPECT_EQ(c.observe(), kept) << bad;
    }
    EXPECT_TRUE(traceHas(agent, "Previous value will be used")) << c.good;
  }
}
