// The auto-sensor keyword setters: values, bounds and refusals.
#include "QXASSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qx_agent.h"
#include "support/agent_fixture.h"

using namespace qxtest;

namespace {

struct Step {
  void (*setter)(const char*, const char*, int);
  const char* value;
};

struct SettingCase {
  const char* name;
  std::vector<Step> steps;
  std::function<long long()> read;
  long long expected;
};

QXASSettings_t& AS() { return qxCurrentInstance()->QXASSettings; }
QXSettings_t& MS() { return qxCurrentInstance()->QXSettings; }

TEST(QXASSettings, KeywordValuesBoundsAndRefusals) {
  StartedAgent agent;
  auto report = [] { return static_cast<long long>(AS().ASReportInterval.load()); };
  auto monitorMs = [] { return MS().qxMonitorInterval.load(); };
  auto monitorSecs = [] { return static_cast<long long>(MS().qxMonitorIntervalInSecs.load()); };
  auto dumpMode = [] { return static_cast<long long>(AS().reportDumpMode.load()); };
  const std::vector<SettingCase> cases = {
      {"report 0 becomes 100 samples", {{setThreadReportInterval, "0"}}, report, 50000},
      {"report 300", {{setThreadReportInterval, "300"}}, report, 50000},
      {"report 500", {{setThreadReportInterval, "500"}}, report, 50000},
      {"report 501", {{setThreadReportInterval, "501"}}, report, 501},
      {"report -1 refused", {{setThreadReportInterval, "-1"}}, report, 10000},
      {"sample 0 then report 0", {{setThreadSampleInterval, "0"}, {setThreadReportInterval, "0"}}, report, 0},
      {"report before sample", {{setThreadReportInterval, "800"}, {setThreadSampleInterval, "1000"}}, report, 800},
      {"sample before report", {{setThreadSampleInterval, "1000"}, {setThreadReportInterval, "800"}}, report, 100000},
      {"sample -1 refused", {{setThreadSampleInterval, "-1"}}, [] { return (long long)AS().threadSampleInterval; },
       500},
      {"monitor 999 s", {{setQXMonitorInterval, "999"}}, monitorMs, 999000},
      {"monitor 1000 ms", {{setQXMonitorInterval, "1000"}}, monitorSecs, 1},
      {"monitor 1500 ms", {{setQXMonitorInterval, "1500"}}, monitorSecs, 1},
      {"monitor 0", {{setQXMonitorInterval, "0"}}, monitorSecs, 0},
      {"monitor -1 refused", {{setQXMonitorInterval, "-1"}}, monitorMs, 10000},
      {"dump mode 5 refused", {{setThreadReportDumpMode, "5"}}, dumpMode, 1},
      {"dump mode -1 refused", {{setThreadReportDumpMode, "-1"}}, dumpMode, 1},
      {"dump mode 4", {{setThreadReportDumpMode, "4"}}, dumpMode, 4},
      {"hotspot 7 stores 1", {{setASEnableHotspotRecord, "7"}}, [] { return (long long)AS().hotspotRecord; }, 1},
      {"hotspot text stores 0", {{setASEnableHotspotRecord, "x"}}, [] { return (long long)AS().hotspotRecord; }, 0},
      {"threshold 0 refused", {{setThresholdMatchCount, "0"}}, [] { return (long long)AS().thresholdMatchCount; }, 5},
      {"depth 0 refused", {{setThreadStackCompareDepth, "0"}}, [] { return (long long)AS().stackCompareDepth; }, 10},
      {"depth 1", {{setThreadStackCompareDepth, "1"}}, [] { return (long long)AS().stackCompareDepth; }, 1},
  };
  for (const SettingCase& c : cases) {
    QXASSettingInit();
    for (const Step& s : c.steps) s.setter(s.value, "keyword", 0);
    EXPECT_EQ(c.read(), c.expected) << c.name;
  }
}

}  // namespace
