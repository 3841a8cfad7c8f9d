// The auto-sensor settings: keyword setters with their values, bounds, results and refusal texts,
// and the operations no keyword reaches.
#include "QXASSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "qx_agent.h"
#include "support/agent_fixture.h"
#include "support/collector_run.h"

using namespace qxtest;

namespace {

using Setter = std::function<char(const char*)>;

// A keyword setter with its result, or one without (result 0).
Setter keyword(char (*setter)(const char*, const char*, int)) {
  return [setter](const char* v) { return setter(v, "keyword", 0); };
}
Setter keyword(void (*setter)(const char*, const char*, int)) {
  return [setter](const char* v) {
    setter(v, "keyword", 0);
    return static_cast<char>(0);
  };
}

struct Step {
  Setter setter;
  const char* value;
};

struct SettingCase {
  const char* name;
  std::vector<Step> steps;
  std::function<long long()> read;
  long long expected;
  char lastResult;
};

QXASSettings_t& AS() { return qxCurrentInstance()->QXASSettings; }
QXSettings_t& MS() { return qxCurrentInstance()->QXSettings; }

TEST(QXASSettings, KeywordValuesBoundsAndRefusals) {
  StartedAgent agent;
  auto report = [] { return AS().ASReportInterval.load(); };
  auto monitorMs = [] { return MS().qxMonitorInterval.load(); };
  auto monitorSecs = [] { return static_cast<long long>(MS().qxMonitorIntervalInSecs.load()); };
  auto dumpMode = [] { return static_cast<long long>(AS().reportDumpMode.load()); };
  auto sample = [] { return static_cast<long long>(AS().threadSampleInterval.load()); };
  const Setter sampleKw = keyword(setThreadSampleInterval), reportKw = keyword(setThreadReportInterval),
               monitorKw = keyword(setQXMonitorInterval), dumpKw = keyword(setThreadReportDumpMode),
               hotspotKw = keyword(setASEnableHotspotRecord), thresholdKw = keyword(setThresholdMatchCount),
               depthKw = keyword(setThreadStackCompareDepth);
  const std::vector<SettingCase> cases = {
      {"report 0 becomes 100 samples", {{reportKw, "0"}}, report, 50000, 0},
      {"report 300", {{reportKw, "300"}}, report, 50000, 0},
      {"report 500", {{reportKw, "500"}}, report, 50000, 0},
      {"report 501", {{reportKw, "501"}}, report, 501, 0},
      {"report -1 refused", {{reportKw, "-1"}}, report, 10000, 1},
      {"report beyond 32 bits refused", {{reportKw, "4294967296"}}, report, 10000, 1},
      {"report without text", {{reportKw, nullptr}}, report, 10000, 0},
      {"sample 0 then report 0", {{sampleKw, "0"}, {reportKw, "0"}}, report, 0, 0},
      {"report before sample", {{reportKw, "800"}, {sampleKw, "1000"}}, report, 800, 0},
      {"sample before report", {{sampleKw, "1000"}, {reportKw, "800"}}, report, 100000, 0},
      // 100 sample intervals past what 32 bits hold.
      {"largest sample then report 0", {{sampleKw, "2147483647"}, {reportKw, "0"}}, report, 214748364700LL, 0},
      {"sample -1 refused", {{sampleKw, "-1"}}, sample, 500, 1},
      {"sample 0", {{sampleKw, "0"}}, sample, 0, 0},
      {"monitor 999 s", {{monitorKw, "999"}}, monitorMs, 999000, 0},
      {"monitor 1000 ms", {{monitorKw, "1000"}}, monitorSecs, 1, 0},
      {"monitor 1500 ms", {{monitorKw, "1500"}}, monitorSecs, 1, 0},
      {"monitor 0", {{monitorKw, "0"}}, monitorSecs, 0, 0},
      {"monitor -1 refused", {{monitorKw, "-1"}}, monitorMs, 10000, 0},
      {"dump mode 5 refused", {{dumpKw, "5"}}, dumpMode, 1, 1},
      {"dump mode -1 refused", {{dumpKw, "-1"}}, dumpMode, 1, 1},
      {"dump mode 4", {{dumpKw, "4"}}, dumpMode, 4, 0},
      {"dump mode 0", {{dumpKw, "0"}}, dumpMode, 0, 0},
      {"hotspot 7 stores 1", {{hotspotKw, "7"}}, [] { return (long long)AS().hotspotRecord; }, 1, 0},
      {"hotspot text stores 0", {{hotspotKw, "x"}}, [] { return (long long)AS().hotspotRecord; }, 0, 0},
      {"threshold 0 refused", {{thresholdKw, "0"}}, [] { return (long long)AS().thresholdMatchCount; }, 5, 1},
      {"threshold 1", {{thresholdKw, "1"}}, [] { return (long long)AS().thresholdMatchCount; }, 1, 0},
      {"depth 0 refused", {{depthKw, "0"}}, [] { return (long long)AS().stackCompareDepth; }, 10, 1},
      {"depth 1", {{depthKw, "1"}}, [] { return (long long)AS().stackCompareDepth; }, 1, 0},
  };
  for (const SettingCase& c : cases) {
    QXASSettingInit();
    char result = 0;
    for (const Step& s : c.steps) result = s.setter(s.value);
    EXPECT_EQ(c.read(), c.expected) << c.name;
    EXPECT_EQ(result, c.lastResult) << c.name;
  }
}

// The operations no keyword reaches: what each stores, and its result.
TEST(QXASSettings, TheOtherOperationsStoreCheckAndAnswer) {
  StartedAgent agent;
  struct Op {
    const char* name;
    Setter setter;
    const char* value;
    char result;
    std::function<long long()> read;  // null: the operation has no setting
    long long expected;
  };
  auto depth = [] { return (long long)getThreadFilteringStackDepth(); };
  auto option = [] { return (long long)getThreadStackCompareOption(); };
  auto state = [] { return (long long)getThreadStateReport(); };
  auto level = [] { return (long long)getAutoSensorTraceLevel(); };
  auto fp = [] { return getEnableFPInSummaryReport() * 10LL + isASEnableFPInSummaryReport(); };
  auto noResult = [](void (*f)(const char*)) {
    return [f](const char* v) {
      f(v);
      return static_cast<char>(0);
    };
  };
  const Setter fpOp = noResult(setASEnableFPInSummaryReport), minBuffersOp = noResult(setASMinBuffers);
  const std::vector<Op> ops = {
      {"FP in summary 2", fpOp, "2", 0, fp, 21},
      {"FP in summary 1", fpOp, "1", 0, fp, 11},
      {"FP in summary other text", fpOp, "3", 0, fp, 0},
      {"FP in summary 2 with more text", fpOp, "2 ", 0, fp, 0},
      {"compare option 2", setThreadStackCompareOption, "2", 0, option, 2},
      {"compare option 3", setThreadStackCompareOption, "3", 1, option, 1},
      {"compare option 0", setThreadStackCompareOption, "0", 1, option, 1},
      {"compare option missing", setThreadStackCompareOption, nullptr, 0, option, 1},
      {"do not filter blocked 1", setASDoNotFilterBlocked, "1", 0, nullptr, 0},
      {"do not filter blocked 2", setASDoNotFilterBlocked, "2", 1, nullptr, 0},
      {"max buffer 256", setMaxBuffer, "256", 0, nullptr, 0},
      {"max buffer 257", setMaxBuffer, "257", 1, nullptr, 0},
      {"max buffer 0", setMaxBuffer, "0", 1, nullptr, 0},
      {"filtering depth 0", setThreadFilteringStackDepth, "0", 0, depth, 0},
      {"filtering depth -1", setThreadFilteringStackDepth, "-1", 1, depth, 10},
      {"data buffer 1000", setDataBufferSize, "1000", 0, nullptr, 0},
      {"data buffer 999", setDataBufferSize, "999", 1, nullptr, 0},
      {"thread state 0", setThreadStateReport, "0", 0, state, 0},
      {"thread state -1", setThreadStateReport, "-1", 1, state, 1},
      {"thread state missing", setThreadStateReport, nullptr, 1, state, 1},
      {"dead lock 32767", setDeadLoclCaptureLevel, "32767", 0, nullptr, 0},
      {"dead lock 32768 is negative in 16 bits", setDeadLoclCaptureLevel, "32768", 1, nullptr, 0},
      {"dead lock 65536 is 0 in 16 bits", setDeadLoclCaptureLevel, "65536", 0, nullptr, 0},
      {"dead lock -1", setDeadLoclCaptureLevel, "-1", 1, nullptr, 0},
      {"dead lock missing", setDeadLoclCaptureLevel, nullptr, 1, nullptr, 0},
      {"trace level 3", setAutoSensorTraceLevel, "3", 0, level, 3},
      {"resume pct 100", setASResumeDataBuffFreePct, "100", 0, nullptr, 0},
      {"resume pct 101", setASResumeDataBuffFreePct, "101", 1, nullptr, 0},
      {"resume pct 0", setASResumeDataBuffFreePct, "0", 1, nullptr, 0},
      {"resume pct missing", setASResumeDataBuffFreePct, nullptr, 1, nullptr, 0},
      {"alloc on failure 1", setASAllocDataBuffOnFailure, "1", 0, nullptr, 0},
      {"alloc on failure 5", setASAllocDataBuffOnFailure, "5", 0, nullptr, 0},
      {"min buffers 300", minBuffersOp, "300", 0, nullptr, 0},
      {"report buffer 1000", setReportBufferMaxSize, "1000", 0, nullptr, 0},
      {"report buffer 999", setReportBufferMaxSize, "999", 1, nullptr, 0},
  };
  for (const Op& op : ops) {
    QXASSettingInit();
    EXPECT_EQ(op.setter(op.value), op.result) << op.name;
    if (op.read) EXPECT_EQ(op.read(), op.expected) << op.name;
  }

  QXASSettingInit();
  setAutoSensorTraceLevel("4");
  EXPECT_EQ(setAutoSensorTraceLevel("-2"), 1);  // a negative level sets 0
  EXPECT_EQ(getAutoSensorTraceLevel(), 0);
  setAutoSensorTraceLevel("4");
  EXPECT_EQ(setAutoSensorTraceLevel(nullptr), 1);
  EXPECT_EQ(getAutoSensorTraceLevel(), 0);
  setASEnableFPInSummaryReport("2");
  setASEnableFPInSummaryReport("0");
  EXPECT_EQ(getEnableFPInSummaryReport(), 0);
  EXPECT_EQ(isASEnableFPInSummaryReport(), 0);

  setASNegativeThreadFilter(1);
  setASPositiveThreadFilters(1);
  setOnlyAPICall(1);
  EXPECT_EQ(isASNegativeThreadFilter(), 1);
  EXPECT_EQ(isASPositiveThreadFilters(), 1);
  EXPECT_EQ(isOnlyAPICall(), 1);
  QXASSettingInit();
  EXPECT_EQ(isASNegativeThreadFilter(), 0);
  EXPECT_EQ(isASPositiveThreadFilters(), 0);
  EXPECT_EQ(isOnlyAPICall(), 0);
  EXPECT_EQ(getThresholdMatchCount(), 5);
  EXPECT_EQ(getThreadReportDumpMode(), 1);
  EXPECT_EQ(getThreadStackCompareDepth(), 10);
  EXPECT_EQ(getThreadFilteringStackDepth(), 10);
  EXPECT_EQ(getDataBufferSize(), 1);
  EXPECT_EQ(getMaxBuffer(), 1);
  EXPECT_EQ(captureDeadLock(), 1);
  EXPECT_EQ(toString(), nullptr);
}

// Lines of the trace text that contain `part`.
long linesWith(const std::string& text, const std::string& part) {
  long n = 0;
  for (const std::string& line : traceLines(text)) n += line.find(part) != std::string::npos;
  return n;
}

// Whether some trace line ends in `message`.
bool hasLineEndingIn(const std::string& text, const std::string& message) {
  for (const std::string& line : traceLines(text))
    if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0)
      return true;
  return false;
}

TEST(QXASSettings, ValidateCorrectsTheReportIntervalAndTurnsOnAPIOnlyMode) {
  StartedAgent agent;
  qxCurrentInstance()->QXSys.controlTraceLevel = 1;
  QXASSettingInit();
  setThreadSampleInterval("50", "ASSampleInterval", 30);
  AS().ASReportInterval = 40;
  setThresholdMatchCount("999", "ASThresholdMatchCount", 65);
  validate();
  EXPECT_EQ(getThreadReportInterval(), 10000);  // 100 × 50 is below ten seconds
  EXPECT_EQ(isOnlyAPICall(), 1);
  setThreadSampleInterval("300", "ASSampleInterval", 30);
  AS().ASReportInterval = 300;
  validate();
  EXPECT_EQ(getThreadReportInterval(), 30000);
  setThreadReportInterval("30001", "ASReportInterval", 31);
  validate();
  EXPECT_EQ(getThreadReportInterval(), 30001);
  const std::string text = agent.traceText();
  EXPECT_TRUE(
      hasLineEndingIn(text, "Thread report interval ( 40 ms) is not valid.Setting to 100 times of Sample Interval 50"));
  EXPECT_TRUE(
      hasLineEndingIn(text, "Thread report interval ( 300 ms) is not valid.Setting to 100 times of Sample Interval 300"));
  EXPECT_EQ(linesWith(text, "Thread thresoldMatchCount is found 999, so running on OnlyAPI Mode."), 3);
  EXPECT_EQ(linesWith(text, "|Warning|"), 5) << text;
}

// The refusals of the operations no keyword reaches are written at auto-sensor trace level 2 or more;
// those "without a line" never.
TEST(QXASSettings, TheOperationsRefuseInTheTraceOnlyAtAutoSensorLevelTwo) {
  StartedAgent agent;
  qxCurrentInstance()->QXSys.controlTraceLevel = 1;
  QXASSettingInit();
  setThreadStackCompareOption("7");
  setASResumeDataBuffFreePct(nullptr);
  EXPECT_EQ(linesWith(agent.traceText(), "'7'"), 0);
  EXPECT_EQ(linesWith(agent.traceText(), "resumeBuffFreePct"), 0);
  setAutoSensorTraceLevel("2");
  setThreadStackCompareOption("7");
  setASResumeDataBuffFreePct(nullptr);
  setMaxBuffer("900");
  setDataBufferSize("12");
  setReportBufferMaxSize("13");
  const std::string text = agent.traceText();
  EXPECT_EQ(linesWith(text, "Received value = '7'"), 1) << text;
  EXPECT_TRUE(hasLineEndingIn(text, "Error in setting resumeBuffFreePct due to null value found."));
  EXPECT_EQ(linesWith(text, "'900'"), 0);
  EXPECT_EQ(linesWith(text, "'12'"), 0);
  EXPECT_EQ(linesWith(text, "'13'"), 0);
}

// A collector's start command: rows 30, 31, 65, 66, 67 and 68 refuse with their own texts at control
// trace level 1, and every accepted value writes the change line at level 4.
TEST(QXASSettings, ACollectorsRefusedValuesGetTheirOwnTexts) {
  CollectorRun run;
  ASSERT_TRUE(run.start(std::string(kCaptureAll) +
                        "ControlThreadTraceLevel=4;ASSampleInterval=-3;ASReportInterval=-4;ASThresholdMatchCount=0;"
                        "ASStackComparingDepth=0;qxMonitorInterval=-2;ASReportDumpMode=7;"));
  ASSERT_TRUE(run.modify("ASReportDumpMode=3;"));
  ASSERT_TRUE(run.agent().stop());
  const std::string text = run.agent().traceText();
  const char* refusals[] = {
      "Not setting thread sample interval as value is negative. Received Value = '-3'. Previous value will be used. "
      "Prev value = 500 ms",
      "Not setting thread report interval as value is negative. Received Value = -4. Previous value will be used. "
      "Prev value = 10000",
      "QXASSettings: Not setting thresoldMatchCount as it is invalid. Received value= '0'.Previous value will be used. "
      "Prev value = ",
      "Not setting ThreadStackCompareDepth as value is invalid. Received value = '0'. Previous value will be used. "
      "Prev value = ",
      "QXMonitorSettings: Not setting Monitoring Report Interval value as value is invalid. strKeywordValue = "
      "-2.Previous Value will be used. Value = 10000",
      "Not setting threadReportDumpMode as value is Invalid. Received value = '7'. Previous value will be used. "
      "Prev value = ",
  };
  for (const char* refusal : refusals) EXPECT_TRUE(hasLineEndingIn(text, refusal)) << refusal << "\n" << text;
  EXPECT_EQ(linesWith(text, "QXASSettings.cpp"), 7) << text;  // the six refusals and the change line
  EXPECT_EQ(linesWith(text, "Invalid value"), 0) << text;
  EXPECT_EQ(linesWith(text, "Value of changeDone : '1' set."), 1) << text;  // the modify's dump mode
  EXPECT_EQ(AS().reportDumpMode.load(), 3);
  EXPECT_EQ(AS().threadSampleInterval.load(), 500);
}

}  // namespace
