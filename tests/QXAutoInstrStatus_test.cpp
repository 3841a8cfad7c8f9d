// The status exchanges of auto-instrumentation and dynamic-diagnostics
// sessions on the control connection, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "QXAutoInstrState.h"
#include "QXAutoInstrumentation.h"
#include "QXBCISettings.h"
#include "QXInstance.h"
#include "dynamicDiagnostic/QXDynamicSettings.h"
#include "dynamicDiagnostic/QXDynamicStatus.h"
#include "qxlb_utiles.h"
#include "support/agent_home.h"
#include "support/collector_run.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::ConnKind;

namespace {

constexpr auto kWait = 3s;

QXProxyInstance_t& A() { return *QXProxyInstance; }

std::string prefix() { return std::string(getTierName()) + ";" + getAppServerName() + ";" + getAppName() + ";"; }

// Sends one control line and returns the agent's reply that begins with `reply`, or "" when none came.
std::string ask(CollectorRun& run, const std::string& line, const std::string& reply) {
  const size_t before = run.collector().countLines(ConnKind::Control, qxtest::startsWith(reply));
  if (!run.collector().sendControl(line + "\n")) return "";
  if (!run.collector().waitForLines(ConnKind::Control, qxtest::startsWith(reply), before + 1, kWait)) return "";
  std::string last;
  for (const std::string& l : run.collector().lines(ConnKind::Control))
    if (l.rfind(reply, 0) == 0) last = l;
  return last;
}

constexpr const char* kAIReply = "qx_meta_data_rep:action=auto_instr_status;";
constexpr const char* kDDReply = "Dynamic_Diagnostics_req:action=ai_status;";

// Session times as the control thread's handlers would set them, under the session lock.
void setSessionTimes(long long start, long long end) {
  std::lock_guard<std::mutex> guard(qxAutoInstrState(&A()).lock);
  if (start) A().qxAutoInstrumentation.autoInstrStartTime = start;
  if (end) A().qxAutoInstrumentation.autoInstrTotalDuration = end;
}

std::string endNames;
void onEnd(const char* name) { endNames += name ? name : "(null)"; }

}  // namespace

TEST(AutoInstrStatus, RepliesByteExact) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  const std::string req = "qx_meta_data_req:action=auto_instr_status;";
  EXPECT_EQ(ask(run, req + "mode=statusOnly;", kAIReply),
            "qx_meta_data_rep:action=auto_instr_status;result=Status=AI_PROCESS_NOT_RUNNING;;");
  EXPECT_EQ(ask(run, req + "mode=dumpFile;", kAIReply),
            "qx_meta_data_rep:action=auto_instr_status;result=" + prefix() + "Status=AI_PROCESS_NOT_RUNNING;;");
  EXPECT_EQ(ask(run, req + "nomode;", kAIReply), "qx_meta_data_rep:action=auto_instr_status;result=Error");
  EXPECT_EQ(ask(run, req + "mode=other;", kAIReply), "qx_meta_data_rep:action=auto_instr_status;result=;");

  // A mode with no ';' after it gets no reply: the next request's reply comes next.
  ASSERT_TRUE(run.collector().sendControl(req + "mode=statusOnly\n"));
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("enableAutoInstrSession=1%20St;"));
  // Five minutes and seven seconds into an 1800-second session.
  setSessionTimes(my_gettimeofday() - 307'500, 0);
  const std::string running = ask(run, req + "mode=statusOnly;", kAIReply);
  EXPECT_EQ(running, "qx_meta_data_rep:action=auto_instr_status;result=" + prefix() +
                         "Status=RUNNING;elapsedTime=00:05:07;Duration=1800sec;");
  EXPECT_EQ(run.collector().countLines(ConnKind::Control, qxtest::startsWith(kAIReply)), 5u);

  // dumpFile on a running php session writes both files and the session goes on.
  addMethodInHash("A.a", 3);
  ask(run, req + "mode=dumpFile;", kAIReply);
  const std::string logs = std::string(A().QXSys.qxHomePath) + "/logs/";
  EXPECT_NE(qxtest::readFile(logs + "St_AI.txt").find("|A|a|C|1|3|"), std::string::npos);
  EXPECT_FALSE(qxtest::readFile(logs + "St.txt").empty());
  EXPECT_EQ(A().qxAutoInstrumentation.isDebugSessionMode.load(), 1);

  // Past the end (the session still flagged): elapsed time 00:00:00.
  setSessionTimes(0, my_gettimeofday() - 1);
  EXPECT_EQ(ask(run, req + "mode=statusOnly;", kAIReply),
            "qx_meta_data_rep:action=auto_instr_status;result=" + prefix() +
                "Status=RUNNING;elapsedTime=00:00:00;Duration=1800sec;");
}

TEST(AutoInstrStatus, DumpFileOnGoCallsTheEndCallback) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "go");
  endNames.clear();
  ai_end_callback_func = onEnd;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("enableAutoInstrSession=1%20G1;"));
  const std::string reply = ask(run, "qx_meta_data_req:action=auto_instr_status;mode=dumpFile;", kAIReply);
  EXPECT_NE(reply.find("Status=RUNNING;"), std::string::npos) << reply;
  EXPECT_EQ(endNames, "G1");
  ai_end_callback_func = nullptr;
}

TEST(DynamicDiagnosticsStatus, IdleRunningAndTheCompletionNotice) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  const std::string req = "Dynamic_Diagnostics_req:action=ai_status;";
  EXPECT_EQ(ask(run, req, kDDReply),
            "Dynamic_Diagnostics_req:action=ai_status;result=" + prefix() + "Status=DD_AI_PROCESS_NOT_RUNNING;;");
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("enableDDAI=1%20S7;"));
  A().qxDynamicSettings.ddAIInterval = 3'723'000;  // 1 h 2 min 3 s
  EXPECT_EQ(ask(run, req, kDDReply),
            "Dynamic_Diagnostics_req:action=ai_status;result=" + prefix() +
                "Status=RUNNING;duration=1:2:3;elapsedTime=0:0:0;retainInstr=0;dumpdata=2;"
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
  EXPECT_EQ(ask(run, req, kDDReply),
            "Dynamic_Diagnostics_req:action=ai_status;result=" + prefix() + "Status=DD_AI_PROCESS_NOT_RUNNING;;");
}
