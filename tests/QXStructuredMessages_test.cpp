// Structured requests end to end on loopback: bodies read to their length and
// kept from the dispatcher, the memory-profiling windows on the test clock,
// fault injection's replies, and lock profiling with its two result files.
#include "QXStructuredMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "QXBCISettings.h"
#include "qx_sdk.h"
#include "qxcore.h"
#include "qxlb_utiles.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::CollectorTransport;
using qxtest::ConnKind;

namespace {

using qxtest::kWait;
const std::string kPrefix = "QexalonMessage 2.0;";

std::string encoded(const std::string& text) {
  char* out = nullptr;
  int n = encodeBody(text.c_str(), text.size(), &out);
  std::string s(out, static_cast<size_t>(n));
  std::free(out);
  return s;
}

// A request header with its body and the closing empty line.
std::string request(const std::string& fields, const std::string& body = "") {
  std::string line = kPrefix + fields;
  if (body.empty()) return line + "\n";
  return line + "ContentLength:" + std::to_string(body.size()) + ";\n" + body + "\n\n";
}

std::size_t structuredReplies(CollectorRun& run) {
  return run.collector().countLines(ConnKind::Control, qxtest::startsWith(kPrefix));
}

// Sends the bytes and returns the next structured reply ("<no reply>" when none came).
std::string replyTo(CollectorRun& run, const std::string& bytes) {
  const std::size_t before = structuredReplies(run);
  if (!run.collector().sendControl(bytes)) return "<not sent>";
  if (!run.collector().waitForLines(ConnKind::Control, qxtest::startsWith(kPrefix), before + 1, kWait))
    return "<no reply>";
  std::size_t seen = 0;
  for (const std::string& l : run.collector().lines(ConnKind::Control))
    if (l.rfind(kPrefix, 0) == 0 && seen++ == before) return l;
  return "<no reply>";
}

// True when nothing structured was answered up to the reply of a later plain request.
bool answersNothing(CollectorRun& run, const std::string& bytes) {
  const std::size_t before = structuredReplies(run);
  const auto plain = qxtest::startsWith("qx_meta_data_rep:action=get_thread_dump;result=Error");
  const std::size_t plainBefore = run.collector().countLines(ConnKind::Control, plain);
  if (!run.collector().sendControl(bytes + "qx_meta_data_req:action=get_thread_dump;\n")) return false;
  return run.collector().waitForLines(ConnKind::Control, plain, plainBefore + 1, kWait) &&
         structuredReplies(run) == before;
}

std::string field(const std::string& line, const std::string& key) {
  std::size_t at = line.find(";" + key + ":");
  if (at == std::string::npos) return "<none>";
  at += key.size() + 2;
  return line.substr(at, line.find(';', at) - at);
}

// Structured requests over each transport whose control path differs: lines and bodies read from a
// socket or gathered from websocket messages; bulk files on a socket or a secure websocket.
class StructuredOnControl : public ::testing::TestWithParam<CollectorTransport> {};
class StructuredWithBulk : public ::testing::TestWithParam<CollectorTransport> {};

std::string transportParamName(const ::testing::TestParamInfo<CollectorTransport>& info) {
  return qxtest::transportName(info.param);
}

struct ClockAt {
  explicit ClockAt(long long ms) { qxFixedClockMs = ms; }
  ~ClockAt() { qxFixedClockMs = 0; }
};

}  // namespace

TEST_P(StructuredOnControl, BodiesAreReadToTheirLengthAndNeverReachTheDispatcher) {
  CollectorRun run(GetParam());
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Control, 1, kWait));
  auto& qxc = run.collector();
  const std::string fields = "Version:2.0;SeqNo:7;MsgName:lock_profile_session_request;";
  // A raw body that reads like a command, sent in two pieces: it is the body, not a line.
  const std::string body = "qx_meta_data_req:action=get_thread_dump;";
  const std::string all = request(fields, body);
  const std::size_t cut = all.find('\n') + 10;
  const std::size_t plainBefore = qxc.countLines(ConnKind::Control, qxtest::startsWith("qx_meta_data_rep"));
  const std::size_t before = structuredReplies(run);
  ASSERT_TRUE(qxc.sendControl(all.substr(0, cut)));
  ASSERT_FALSE(qxc.waitForLines(ConnKind::Control, qxtest::startsWith(kPrefix), before + 1, 300ms));
  ASSERT_TRUE(qxc.sendControl(all.substr(cut)));
  ASSERT_TRUE(qxc.waitForLines(ConnKind::Control, qxtest::startsWith(kPrefix), before + 1, kWait));
  EXPECT_EQ(field(qxc.lines(ConnKind::Control).back(), "Message"), "Error:Failed to parse json");
  EXPECT_EQ(field(qxc.lines(ConnKind::Control).back(), "SeqNo"), "8");
  EXPECT_EQ(qxc.countLines(ConnKind::Control, qxtest::startsWith("qx_meta_data_rep")), plainBefore);

  struct Case {
    std::string bytes;
    std::string message;  // "" : no reply
  } cases[] = {
      // A newline inside the window that is not the closing empty line.
      {kPrefix + fields + "ContentLength:4;\nab\ncd\n\n", "invalid message"},
      {request(fields + "Ack:1;", encoded("{}")), ""},
      {kPrefix + "MsgName=1;\n", ""},
      {request("MsgName:application_mirex_inject;", encoded("{\"totalDurationInSec\":5,\"enable\":0}")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    if (c.message.empty())
      EXPECT_TRUE(answersNothing(run, c.bytes));
    else
      EXPECT_EQ(field(replyTo(run, c.bytes), "Message"), c.message);
  }
  // A body that never comes in full is given up on after its wait; the lines behind it are served.
  const int wait = qxStructuredBodyWaitMs.exchange(300);
  EXPECT_EQ(field(replyTo(run, kPrefix + fields + "ContentLength:50;\nabc"), "Message"), "invalid message");
  qxStructuredBodyWaitMs = wait;
  EXPECT_TRUE(answersNothing(run, ""));
}

TEST(StructuredMessages, MemoryProfilingIsRefusedWithItsWindowOnTheClock) {
  CollectorRun run;
  const long long t0 = my_gettimeofday();
  ClockAt clock(t0);
  const std::string req = request("SeqNo:1;MsgName:MemoryProfillingRequest;", encoded("{\"x\":1}"));
  const std::string busy = "Error:Another Session already running";
  const std::string failed = "Error starting memory profiling session";
  // Moves the clock in steps the connection's liveness check allows, each step seen by the agent.
  auto advanceTo = [&](long long at) {
    while (qxFixedClockMs.load() < at) {
      qxFixedClockMs = std::min(at, qxFixedClockMs.load() + 60000);
      ASSERT_TRUE(answersNothing(run, ""));
    }
  };
  struct Step {
    long long at;
    const std::string& message;
  } steps[] = {{0, failed}, {10000, busy}, {299999, busy}, {300000, failed}, {310000, busy}, {600000, failed}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    advanceTo(t0 + s.at);
    std::string reply = replyTo(run, req);
    EXPECT_EQ(field(reply, "Message"), s.message);
    EXPECT_EQ(field(reply, "Status"), "Error");
    EXPECT_EQ(field(reply, "SeqNo"), "2");
  }
}

TEST_P(StructuredOnControl, FaultInjectionAnswersFailuresAndStopsButNoStart) {
  CollectorRun run(GetParam());
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Control, 1, kWait));
  const std::string fields = "Version:2.0;TxnId:11;SeqNo:7;MsgName:application_mirex_inject;BWMID:bw-1;PODName:p1;";
  auto body = [](const std::string& json) { return encoded(json); };
  std::string reply = replyTo(run, request(fields, body("{\"totalDurationInSec\":0,\"enable\":1}")));
  EXPECT_EQ(field(reply, "Status"), "Failed");
  EXPECT_EQ(field(reply, "SeqNo"), "7");
  EXPECT_EQ(field(reply, "BWMID"), "bw-1");
  EXPECT_EQ(field(reply, "PODName"), "p1");
  EXPECT_EQ(field(reply, "Message"), "");
  EXPECT_EQ(field(replyTo(run, request(fields, "not+json")), "Status"), "Failed");
  reply = replyTo(run, request(fields, body("{\"totalDurationInSec\":30,\"enable\":0}")));
  EXPECT_EQ(field(reply, "Message"), "Stopped");
  EXPECT_EQ(field(reply, "DestComp"), "UI");
  EXPECT_TRUE(answersNothing(run, request(fields, body("{\"totalDurationInSec\":30,\"enable\":1}"))));
}

namespace {

std::string gResultDir;
std::string gFirstContent, gSecondContent;
int gStartResult = 0;
std::string gFirstName;
int gDuration = 0;
std::thread gHost;

// The host: writes both files and reports them from a thread of its own.
int hostLockProfiling(const char* first, const char* second, int duration) {
  gFirstName = first;
  gDuration = duration;
  if (gStartResult != 0) return gStartResult;
  const std::string a = gResultDir + "/" + first, b = gResultDir + "/" + second;
  std::ofstream(a, std::ios::binary) << gFirstContent;
  std::ofstream(b, std::ios::binary) << gSecondContent;
  gHost = std::thread([a, b] { SendMutexLockResponse(a.c_str(), b.c_str(), 0); });
  return 0;
}

std::string withoutTime(const std::string& s) { return std::regex_replace(s, std::regex("TimeStamp:[^;]*;"), "TimeStamp:;"); }

}  // namespace

TEST_P(StructuredWithBulk, GoLockProfilingStartsAndShipsBothFiles) {
  CollectorRun run(GetParam(), "GO");
  auto& qxc = run.collector();
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  gResultDir = run.agent().agent().home.logsDir();
  gFirstContent.assign(200000, 'j');
  gFirstContent[5] = '\0';
  gSecondContent = "a=1\nb=2\n";
  gStartResult = 0;
  mtx_lock_callback_func.store(hostLockProfiling);
  const std::string fields =
      "Version:2.0;TxnId:5;SeqNo:7;Priority:1;Encoding:none;SrcComp:UI;DestComp:Agent;Tier:T;Server:S;Instance:I;"
      "MsgName:lock_profile_session_request;MsgType:0;Connection:new;ContentType:json;TimeOut:30;";
  const std::string json = encoded("{\"name\":\"sess.1\",\"id\":3,\"duration\":60}");
  const std::string started = replyTo(run, request(fields, json));
  const std::string names = std::string("_") + getTierName() + "_" + getAppServerName() + "_" + getAppName();
  const std::string first = "MutexProfiling_1_sess.1_3" + names + ".txt";
  EXPECT_EQ(gFirstName, first);
  EXPECT_EQ(gDuration, 60);
  EXPECT_EQ(withoutTime(started),
            "QexalonMessage 2.0;Version:2.0;TxnId:5;SeqNo:8;TimeStamp:;Priority:0;SrcComp:GO;DestComp:UI;Tier:T;"
            "Server:S;Instance:I;MsgType:1;ContentLength:0;Ack:0;Encoding:none;MsgName:lock_profile_session_request;"
            "Status:Ok;Message:Mutex Profiler started with transaction id 5 File " + first +
                ";Operation:Forward;SubOperation:;Connection:New;ContentType:json;TimeOut:30;");
  auto header = [&](int seq, const std::string& path, std::size_t size) {
    return "QexalonMessage 2.0;Version:2.0;TxnId:5;SeqNo:" + std::to_string(seq) +
           ";TimeStamp:;Priority:1;SrcComp:GO;DestComp:Agent;Tier:T;Server:S;Instance:I;MsgType:0;ContentLength:" +
           std::to_string(size) +
           ";Ack:0;Encoding:none;MsgName:lock_profile_session_request;Status:;Message:;Operation:File;"
           "SubOperation:/mutex_profiler/" + path + ";Connection:New;ContentType:json;TimeOut:30;\n";
  };
  const std::string a = gResultDir + "/" + first;
  const std::string b = gResultDir + "/MutexProfiling_2_sess.1_3" + names + ".properties";
  const std::string expectA = header(8, a, 131072) + gFirstContent.substr(0, 131072);
  const std::string expectB = header(9, b, gSecondContent.size()) + gSecondContent;
  ASSERT_TRUE(qxc.waitUntil(
      [&] {
        auto c = qxc.connections(ConnKind::Bulk);
        return c.size() == 2 && !c[0].open && !c[1].open;
      },
      kWait));
  if (gHost.joinable()) gHost.join();
  auto bulk = qxc.connections(ConnKind::Bulk);
  EXPECT_EQ(withoutTime(bulk[0].bytes), expectA);
  EXPECT_EQ(withoutTime(bulk[1].bytes), expectB);

  // The session ended: a host that does not start is refused and leaves no session running.
  gStartResult = 1;
  EXPECT_EQ(field(replyTo(run, request(fields, json)), "Message"), "Error starting memory profiling session");
  // A host whose files cannot be read keeps the session running until it reports readable ones.
  gStartResult = 0;
  gResultDir = "/nonexistent-dir";
  EXPECT_EQ(field(replyTo(run, request(fields, json)), "Status"), "Ok");
  if (gHost.joinable()) gHost.join();
  EXPECT_EQ(field(replyTo(run, request(fields, json)), "Message"), "Error:Another Session already running");
  SendMutexLockResponse(a.c_str(), b.c_str(), 0);
  ASSERT_TRUE(qxc.waitUntil([&] { return qxc.connections(ConnKind::Bulk).size() == 4; }, kWait));
  EXPECT_NE(field(replyTo(run, request(fields, json)), "Message"), "Error:Another Session already running");
  if (gHost.joinable()) gHost.join();
  SendMutexLockResponse(a.c_str(), b.c_str(), 0);
  mtx_lock_callback_func.store(nullptr);
}

TEST(StructuredMessages, LockProfilingRefusesBadNamesAndOtherAgents) {
  struct Case {
    const char* agentType;
    std::string json;
    const char* message;
  } cases[] = {
      {"GO", "{\"name\":\"..\",\"id\":3}", "Error:Invalid session name"},
      {"GO", "{\"name\":\"a/b\",\"id\":3}", "Error:Invalid session name"},
      {"GO", "not json", "Error:Failed to parse json"},
      {"cppAgent", "{\"name\":\"s\",\"id\":3}", "Error starting memory profiling session"},
  };
  mtx_lock_callback_func.store(hostLockProfiling);
  gStartResult = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    CollectorRun run(qxtest::TestCollector::kDefaultReply, c.agentType);
    const std::string fields = "SeqNo:1;MsgName:lock_profile_session_request;";
    EXPECT_EQ(field(replyTo(run, request(fields, encoded(c.json))), "Message"), c.message);
    // Not left running: the same refusal again, not "another session".
    EXPECT_EQ(field(replyTo(run, request(fields, encoded(c.json))), "Message"), c.message);
  }
  mtx_lock_callback_func.store(nullptr);
}

// Every part of a result file name the host is handed is a plain name: the tier, server and
// application names that the collector sets are checked like the session name.
TEST(StructuredMessages, LockProfilingRefusesNamesThatHoldAPath) {
  const char* keywords[] = {"tierName", "qxAppServerHost", "appName"};
  mtx_lock_callback_func.store(hostLockProfiling);
  gStartResult = 0;
  for (const char* keyword : keywords) {
    SCOPED_TRACE(keyword);
    CollectorRun run(qxtest::TestCollector::kDefaultReply, "GO");
    ASSERT_TRUE(run.start(std::string("status=running;") + keyword + "=../../../../tmp/qx_rel;"));
    gFirstName.clear();
    const std::string fields = "SeqNo:1;MsgName:lock_profile_session_request;";
    const std::string json = encoded("{\"name\":\"plain\",\"id\":2}");
    EXPECT_EQ(field(replyTo(run, request(fields, json)), "Message"), "Error:Invalid result file name");
    EXPECT_EQ(gFirstName, "") << "the host was handed a name";
    // Not left running: the same refusal again.
    EXPECT_EQ(field(replyTo(run, request(fields, json)), "Message"), "Error:Invalid result file name");
  }
  mtx_lock_callback_func.store(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, StructuredOnControl,
                         ::testing::Values(CollectorTransport::Tcp, CollectorTransport::Ws), transportParamName);
INSTANTIATE_TEST_SUITE_P(Transports, StructuredWithBulk,
                         ::testing::Values(CollectorTransport::Tcp, CollectorTransport::Wss), transportParamName);
