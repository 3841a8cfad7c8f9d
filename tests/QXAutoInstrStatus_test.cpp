// The status exchanges of auto-instrumentation and dynamic-diagnostics
// sessions on the control connection, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QXAutoInstrState.h"
#include "QXAutoInstrumentation.h"
#include "QXBCISettings.h"
#include "QXInstance.h"
#include "dynamicDiagnostic/QXDynamicSettings.h"
#include "dynamicDiagnostic/QXDynamicStatus.h"
#include "qxlb_utiles.h"
#include "support/agent_home.h"
#include "support/collector_run.h"
#include "support/host_driver.h"
#include "support/scoped_env.h"
#include "support/tracing_fixture.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::ConnKind;

namespace {

using qxtest::kWait;

using qxtest::A;

std::string prefix() { return std::string(getTierName()) + ";" + getAppServerName() + ";" + getAppName() + ";"; }

using qxtest::kAIReply;
constexpr const char* kDDReply = "Dynamic_Diagnostics_req:action=ai_status;";

// Session times as the control thread's handlers would set them, under the session lock.
void setSessionTimes(long long start, long long end) {
  std::lock_guard<std::mutex> guard(qxAutoInstrState(&A()).lock);
  if (start) A().qxAutoInstrumentation.autoInstrStartTime = start;
  if (end) A().qxAutoInstrumentation.autoInstrTotalDuration = end;
}

// The clock the agent reads stands still at `ms` while this lives; the elapsed times are exact.
using qxtest::FixedClock;

}  // namespace

TEST(AutoInstrStatus, RepliesByteExact) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  const std::string req = "qx_meta_data_req:action=auto_instr_status;";
  EXPECT_EQ(run.ask(req + "mode=statusOnly;", kAIReply),
            "qx_meta_data_rep:action=auto_instr_status;result=Status=AI_PROCESS_NOT_RUNNING;;");
  EXPECT_EQ(run.ask(req + "mode=dumpFile;", kAIReply),
            "qx_meta_data_rep:action=auto_instr_status;result=" + prefix() + "Status=AI_PROCESS_NOT_RUNNING;;");
  EXPECT_EQ(run.ask(req + "nomode;", kAIReply), "qx_meta_data_rep:action=auto_instr_status;result=Error");
  EXPECT_EQ(run.ask(req + "mode=other;", kAIReply), "qx_meta_data_rep:action=auto_instr_status;result=;");

  // A mode with no ';' after it gets no reply: the next request's reply comes next.
  ASSERT_TRUE(run.collector().sendControl(req + "mode=statusOnly\n"));
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("enableAutoInstrSession=1%20St;"));
  // Five minutes and seven seconds into an 1800-second session.
  const long long now = my_gettimeofday();
  FixedClock clock(now);
  setSessionTimes(now - 307'500, 0);
  const std::string running = run.ask(req + "mode=statusOnly;", kAIReply);
  EXPECT_EQ(running, "qx_meta_data_rep:action=auto_instr_status;result=" + prefix() +
                         "Status=RUNNING;elapsedTime=00:05:07;Duration=1800sec;");
  EXPECT_EQ(run.collector().countLines(ConnKind::Control, qxtest::startsWith(kAIReply)), 5u);

  // dumpFile on a running php session writes both files and the session goes on.
  addMethodInHash("A.a", 3);
  run.ask(req + "mode=dumpFile;", kAIReply);
  const std::string logs = std::string(A().QXSys.qxHomePath) + "/logs/";
  EXPECT_NE(qxtest::readFile(logs + "St_AI.txt").find("|A|a|C|1|3|"), std::string::npos);
  EXPECT_FALSE(qxtest::readFile(logs + "St.txt").empty());
  EXPECT_EQ(A().qxAutoInstrumentation.isDebugSessionMode.load(), 1);

  // Past the end (the session still flagged): elapsed time 00:00:00.
  setSessionTimes(0, now - 1);
  EXPECT_EQ(run.ask(req + "mode=statusOnly;", kAIReply),
            "qx_meta_data_rep:action=auto_instr_status;result=" + prefix() +
                "Status=RUNNING;elapsedTime=00:00:00;Duration=1800sec;");
}

TEST(AutoInstrStatus, DumpFileOnGoCallsTheEndCallback) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "go");
  qxtest::HostDriver host;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("enableAutoInstrSession=1%20G1;"));
  const std::string reply = run.ask("qx_meta_data_req:action=auto_instr_status;mode=dumpFile;", kAIReply);
  EXPECT_NE(reply.find("Status=RUNNING;"), std::string::npos) << reply;
  const std::vector<qxtest::HostCall> ends = host.callsOf(qxtest::HostCallKind::SessionEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].name, "G1");
  EXPECT_NE(ends[0].thread, std::this_thread::get_id());  // the control thread
  // The go agent was told of the start too, with the session's name and length.
  const std::vector<qxtest::HostCall> starts = host.callsOf(qxtest::HostCallKind::SessionStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].mode, 1);
  EXPECT_EQ(starts[0].interval, 1800);
  EXPECT_EQ(starts[0].name, "G1");
}

TEST(DynamicDiagnosticsStatus, IdleRunningAndTheCompletionNotice) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  const std::string req = "Dynamic_Diagnostics_req:action=ai_status;";
  EXPECT_EQ(run.ask(req, kDDReply),
            "Dynamic_Diagnostics_req:action=ai_status;result=" + prefix() + "Status=DD_AI_PROCESS_NOT_RUNNING;;");
  ASSERT_TRUE(run.start());
  const long long on = my_gettimeofday();
  FixedClock clock(on);
  ASSERT_TRUE(run.modify("enableDDAI=1%20S7;"));
  A().qxDynamicSettings.ddAIInterval = 3'723'000;  // 1 h 2 min 3 s
  EXPECT_EQ(run.ask(req, kDDReply),
            "Dynamic_Diagnostics_req:action=ai_status;result=" + prefix() +
                "Status=RUNNING;duration=1:2:3;elapsedTime=0:0:0;retainInstr=0;dumpdata=2;"
                "acknowledge_completion_mode=2%2%1%1;;");
  // elapsedTime counts from the keyword that switched the session on.
  clock.set(on + 65'000);
  EXPECT_EQ(run.ask(req, kDDReply),
            "Dynamic_Diagnostics_req:action=ai_status;result=" + prefix() +
                "Status=RUNNING;duration=1:2:3;elapsedTime=0:1:5;retainInstr=0;dumpdata=2;"
                "acknowledge_completion_mode=2%2%1%1;;");

  // A host thread hands the notice over; its message cannot add fields or lines.
  std::thread host([] { sendDDAckMessageToQXC("done;x=1\nmore"); });
  host.join();
  const auto notice = run.collector().waitForLine(
      ConnKind::Control, qxtest::startsWith("Dynamic_Diagnostics_req:action=ai_status;status=Complete;"), kWait);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice,
            "Dynamic_Diagnostics_req:action=ai_status;status=Complete;Message=done%3Bx=1%0Amore;Session=S7;"
            "transaction=ALL_BT;retainInstr=0;dumpdata=2;acknowledge_completion_mode=2%2%1%1;sessionId=1;");
  EXPECT_EQ(run.ask(req, kDDReply),
            "Dynamic_Diagnostics_req:action=ai_status;result=" + prefix() + "Status=DD_AI_PROCESS_NOT_RUNNING;;");
}

// Lines longer than a control line's bound are cut there and keep their line end: the next line
// stays a line of its own.
TEST(StatusLines, LongRepliesAndTheNoticeKeepTheirLineEnd) {
  const std::string tier(600, 't'), server(600, 's');  // the prefix alone is past the bound
  qxtest::ScopedEnv env{{"TRV_APP_AGENT_TIER", tier.c_str()}, {"TRV_APP_AGENT_SERVER", server.c_str()}};
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  ASSERT_EQ(std::string(getTierName()), tier);
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("enableAutoInstrSession=1%20Long;enableDDAI=1%20" + std::string(700, 'n') + ";"));
  const struct {
    const char* request;
    const char* reply;
  } cases[] = {
      {"Dynamic_Diagnostics_req:action=ai_status;", kDDReply},
      {"qx_meta_data_req:action=auto_instr_status;mode=statusOnly;", kAIReply},
  };
  for (const auto& c : cases) {
    const std::string line = run.ask(c.request, c.reply);
    EXPECT_EQ(line.size(), 1022u) << line.substr(0, 60);
    EXPECT_EQ(line.find(c.reply, 1), std::string::npos);  // nothing glued to it
  }
  std::thread([] { sendDDAckMessageToQXC(std::string(600, 'm').c_str()); }).join();
  const auto notice = run.collector().waitForLine(
      ConnKind::Control, qxtest::startsWith("Dynamic_Diagnostics_req:action=ai_status;status=Complete;"), kWait);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->size(), 1022u);
  // The line after the notice is one of its own.
  EXPECT_EQ(run.ask(cases[0].request, kDDReply).size(), 1022u);
  for (const std::string& l : run.collector().lines(ConnKind::Control))
    EXPECT_EQ(l.find(kDDReply, 1), std::string::npos) << l.substr(0, 60);
}

// The stop's clean-up on the data thread puts the session defaults back while the control thread
// answers status requests and sends a host's notices: the thread checkers find no race.
TEST(DynamicDiagnosticsStatus, TheStopsDefaultsBesideStatusRepliesAndNotices) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("enableDDAI=1%20S7;enableAutoInstrSession=1%20S8;"));
  ASSERT_TRUE(run.collector().sendStop());
  std::thread host([] {
    for (int i = 0; i < 5; ++i) sendDDAckMessageToQXC("done");
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(run.collector().sendControl("Dynamic_Diagnostics_req:action=ai_status;\n"));
    ASSERT_TRUE(run.collector().sendControl("qx_meta_data_req:action=auto_instr_status;mode=statusOnly;\n"));
  }
  host.join();
  EXPECT_TRUE(run.collector().waitForLines(ConnKind::Control, qxtest::startsWith(std::string(kDDReply) + "result="),
                                           20, kWait));
  EXPECT_TRUE(run.collector().waitForLines(ConnKind::Control, qxtest::startsWith(kAIReply), 20, kWait));
  EXPECT_TRUE(qxtest::waitFor([] { return A().QXBCISetting.data_thread_running.load() == 0; }));
  EXPECT_EQ(A().qxAutoInstrumentation.isDebugSessionMode.load(), 0);
}
