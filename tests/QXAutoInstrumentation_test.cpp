// Auto-instrumentation sessions: the keywords that start, re-arm and stop
// them, the timing table, the report files and the selected table.
#include "QXAutoInstrumentation.h"

#include <climits>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QXAutoInstrReport.h"
#include "QXAutoInstrState.h"
#include "QXDebugSessionBlackList.h"
#include "QXInstance.h"
#include "QXInstrumentationFiles.h"
#include "QXMethodManager.h"
#include "qxcore.h"
#include "qxlb_utiles.h"
#include "support/agent_fixture.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/host_driver.h"
#include "support/tracing_fixture.h"

using qxtest::HostCall;
using qxtest::HostCallKind;
using qxtest::HostDriver;
using qxtest::CollectorRun;
using qxtest::ConnKind;
using qxtest::StartedAgent;

namespace {

using qxtest::A;
qxAutoInstrumentation_t& AI() { return A().qxAutoInstrumentation; }

using qxtest::FixedClock;

void keyword(const char* value) { setDebugSessionMode(value, "enableAutoInstrSession", 96); }

std::vector<HostCall> startCalls(const HostDriver& host) { return host.callsOf(HostCallKind::SessionStart); }

std::string logsFile(const std::string& name) { return std::string(A().QXSys.qxHomePath) + "/logs/" + name; }

const autoInstrumentation_t* timed(const char* name) {
  QXAutoInstrState_t& st = qxAutoInstrState(&A());
  auto it = st.timing.find(std::string_view(name));
  return it == st.timing.end() ? nullptr : &it->second;
}

const std::string kAIHeader =
    "#************************************/  AUTO-INSTRUMENTATION / ****************************************\n"
    "#Module Name | Class Name | Method Name | <I:(instrumented) C:(Considered) R:(Removed)> | < Total Count > | < "
    "Total Duration > | < Added TimeStamp > | < Remove TimeStamp >\n";
const std::string kInstrHeader =
    "#*********************************** INSTRUMENTATION FILE ****************************************\n";

}  // namespace

TEST(AutoInstrSession, KeywordStartsReArmsAndStops) {
  StartedAgent agent("PHP");
  HostDriver host;
  FixedClock clock(1'000'000);
  setdefaultValues();
  keyword("1%20S1");
  EXPECT_EQ(AI().isDebugSessionMode.load(), 1);
  EXPECT_EQ(AI().autoInstrStartTime, 1'000'000);
  EXPECT_EQ(AI().autoInstrTotalDuration, 1'000'000 + 1'800'000);
  EXPECT_STREQ(AI().autoInstrSessionName, "S1");
  EXPECT_TRUE(host.calls().empty());  // only go agents are told of a start

  // A second start re-arms: the start moves, the end stays; "NA" keeps the name.
  clock.set(1'005'000);
  keyword("1%20NA");
  EXPECT_EQ(AI().autoInstrStartTime, 1'005'000);
  EXPECT_EQ(AI().autoInstrTotalDuration, 1'000'000 + 1'800'000);
  EXPECT_STREQ(AI().autoInstrSessionName, "S1");
  EXPECT_TRUE(agent.traceText().find(" Keyword cannot be set") != std::string::npos);

  setAutoInstrSessionInterval("60", "autoInstrSessionDuration", 93);
  EXPECT_EQ(AI().autoInstrTotalDuration, 1'005'000 + 60'000);

  keyword("0");
  EXPECT_EQ(AI().isDebugSessionMode.load(), 0);
  const std::vector<HostCall> calls = startCalls(host);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].mode, 0);
  EXPECT_EQ(calls[0].start, 1'005'000);
  EXPECT_EQ(calls[0].interval, 60);
  EXPECT_EQ(calls[0].name, "S1");
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());  // the keyword's thread

  // A stop command tells the language agent too.
  qxTellSessionStopped();
  EXPECT_EQ(startCalls(host).size(), 2u);
}

TEST(AutoInstrSession, GoAgentGetsTheStartCallbackOtherTypesStop) {
  {
    StartedAgent agent("go");
    HostDriver host;
    FixedClock clock(2'000'000);
    setdefaultValues();
    keyword("1");  // no name: the session runs, nobody is called
    EXPECT_EQ(AI().isDebugSessionMode.load(), 1);
    EXPECT_TRUE(host.calls().empty());
    keyword("0");
    keyword("1%20S1");
    const std::vector<HostCall> calls = startCalls(host);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].hasName);
    EXPECT_EQ(calls[1].mode, 1);
    EXPECT_EQ(calls[1].start, 2'000'000);
    EXPECT_EQ(calls[1].interval, 1800);
    EXPECT_EQ(calls[1].name, "S1");
  }
}

TEST(AutoInstrSession, OtherAgentTypesAreStoppedNotStarted) {
  StartedAgent agent("cppAgent");
  setdefaultValues();
  keyword("1%20S1");
  EXPECT_EQ(AI().isDebugSessionMode.load(), 0);
}

TEST(AutoInstrTable, ExitsAddUpAndTheMapSizeBoundsNewNames) {
  StartedAgent agent("PHP");
  setdefaultValues();
  addMethodInHash("a.b.c", 5);
  addMethodInHash("a.b.c", 7);
  addMethodInHash("plain", 3);
  const autoInstrumentation_t* r = timed("a.b.c");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->className, "a.b");
  EXPECT_EQ(r->methodName, "c");
  EXPECT_TRUE(r->hasClass);
  EXPECT_EQ(r->count, 2);
  EXPECT_EQ(r->duration, 12);
  const autoInstrumentation_t* plain = timed("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->hasClass);
  EXPECT_EQ(plain->methodName, "plain");

  AI().autoInstrMapSize = 2;
  addMethodInHash("x.y", 1);
  EXPECT_EQ(timed("x.y"), nullptr);
  addMethodInHash("plain", 1);  // known names still count
  EXPECT_EQ(timed("plain")->count, 2);

  // A count at its top stays there, and so does its duration.
  auto* top = const_cast<autoInstrumentation_t*>(timed("plain"));
  top->count = INT_MAX - 1;
  addMethodInHash("plain", 2);
  EXPECT_EQ(top->count, INT_MAX);
  EXPECT_EQ(top->duration, 6);
  addMethodInHash("plain", 2);
  EXPECT_EQ(top->count, INT_MAX);
  EXPECT_EQ(top->duration, 6);
}

// Ten methods with the defaults: I, I, R x 4, C x 4; a black-listed one is left out.
TEST(AutoInstrReport, TenMethodsByteExactAndBlackListLeavesOneOut) {
  StartedAgent agent("PHP");
  FixedClock clock(5'000);
  setdefaultValues();
  keyword("1%20S9");
  fillblackListForSession("#comment\napp|Cart|pay|x|y|z\napp|Cart|skip|x|y\n");
  EXPECT_EQ(qxCountOfBlackListMethods(), 1);
  for (int i = 0; i < 10; ++i) {
    std::string name = "C" + std::to_string(i) + ".m";
    addMethodInHash(name.c_str(), (10 - i) * 10);  // C0 slowest
  }
  addMethodInHash("Cart.pay", 1000);
  dumpDataAutoInstrumentation();
  std::string expectedAI = kAIHeader;
  const char verdicts[] = "IIRRRRCCCC";
  for (int i = 0; i < 10; ++i)
    expectedAI += "|C" + std::to_string(i) + "|m|" + verdicts[i] + "|1|" + std::to_string((10 - i) * 10) + "|5000|0\n";
  EXPECT_EQ(qxtest::readFile(logsFile("S9_AI.txt")), expectedAI);
  EXPECT_EQ(qxtest::readFile(logsFile("S9.txt")), kInstrHeader + "|C0|m|0|0|\n|C1|m|0|0|\n");

  // The removed methods reach the tracing core; an entry point never leaves the sequence.
  methodPropProperties* removed = qxNewMethodRecord("C3.m");
  methodPropProperties* kept = qxNewMethodRecord("C0.m");
  methodPropProperties* entry = qxNewMethodRecord("C4.m");
  entry->isEntryPoint = 1;
  EXPECT_TRUE(qxAutoDeInstrumented(&A(), removed));
  EXPECT_FALSE(qxAutoDeInstrumented(&A(), kept));
  EXPECT_FALSE(qxAutoDeInstrumented(&A(), entry));
  qxFreeMethodRecord(removed);
  qxFreeMethodRecord(kept);
  qxFreeMethodRecord(entry);
}

TEST(AutoInstrReport, RankingCases) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> exits;
    int threshold;
    std::string ai, instr;
  } cases[] = {
      {"below the threshold: headers only", {{"A.a", 3}}, 5, "", ""},
      {"one method: considered, nothing kept", {{"A.a", 3}}, 0, "|A|a|C|1|3|7000|0\n", ""},
      {"equal averages fall back to the name", {{"B.b", 4}, {"A.a", 4}}, 0,
       "|A|a|I|1|4|7000|0\n|B|b|C|1|4|7000|0\n", "|A|a|0|0|\n"},
      {"a name without class", {{"solo", 4}}, 0, "||solo|C|1|4|7000|0\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartedAgent agent("PHP");
    FixedClock clock(7'000);
    setdefaultValues();
    AI().autoInstrDurationThreshold = c.threshold;
    for (auto& [name, d] : c.exits) addMethodInHash(name, d);
    AI().autoInstrSessionName = strdup("R1");
    dumpDataAutoInstrumentation();
    EXPECT_EQ(qxtest::readFile(logsFile("R1_AI.txt")), kAIHeader + c.ai);
    EXPECT_EQ(qxtest::readFile(logsFile("R1.txt")), kInstrHeader + c.instr);
  }
}

TEST(AutoInstrReport, SessionNamesThatCannotNameAFileAreRefused) {
  StartedAgent agent("PHP");
  setdefaultValues();
  addMethodInHash("A.a", 1);
  const std::string tooLong(200, 'n');
  for (const char* name : {"../x", "a/b", "..", tooLong.c_str()}) {
    std::free(AI().autoInstrSessionName);
    AI().autoInstrSessionName = strdup(name);
    dumpDataAutoInstrumentation();
  }
  EXPECT_TRUE(agent.traceText().find("Error in opening file") != std::string::npos);
  // No name at all: the default one.
  std::free(AI().autoInstrSessionName);
  AI().autoInstrSessionName = nullptr;
  dumpDataAutoInstrumentation();
  EXPECT_EQ(qxtest::readFile(logsFile(std::string(QX_DEFAULT_AI_SESSION_NAME) + ".txt")), kInstrHeader);
  std::vector<std::string> files = qxtest::listDir(std::string(A().QXSys.qxHomePath) + "/logs");
  for (const std::string& f : files) EXPECT_EQ(f.find(".."), std::string::npos) << f;
}

TEST(AutoInstrSession, InsertPastTheEndWritesTheReportEmptiesAndRestoresDefaults) {
  StartedAgent agent("PHP");
  FixedClock clock(10'000);
  setdefaultValues();
  keyword("1%20End1");
  AI().autoInstrMapSize = 7;
  addMethodInHash("A.a", 2);
  clock.set(10'000 + 1'800'000);
  addMethodInHash("B.b", 1);
  EXPECT_EQ(qxtest::readFile(logsFile("End1_AI.txt")), kAIHeader + "|A|a|I|1|2|10000|0\n|B|b|C|1|1|1810000|0\n");
  EXPECT_TRUE(qxAutoInstrState(&A()).timing.empty());
  EXPECT_EQ(AI().isDebugSessionMode.load(), 0);
  EXPECT_EQ(AI().autoInstrMapSize.load(), 100000);
  EXPECT_EQ(AI().autoInstrSessionInterval, 1800);
  EXPECT_EQ(AI().autoInstrSessionName, nullptr);
}

TEST(AutoInstrBlackList, LinesMakeEntriesUpTo256AndPhpOnly) {
  StartedAgent agent("PHP");
  std::string list;
  for (int i = 0; i < 300; ++i) list += "m|C" + std::to_string(i) + "|f|x|y|z\n";
  fillblackListForSession(list.c_str());
  EXPECT_EQ(qxCountOfBlackListMethods(), 256);
  // Kept whatever the session mode; a second list replaces the first.
  setblackListForDebugSession("app||pay|x|y|z\n");
  EXPECT_EQ(qxCountOfBlackListMethods(), 1);
  setblackListForDebugSession("");
  EXPECT_EQ(qxCountOfBlackListMethods(), 1);
}

TEST(AutoInstrBlackList, OtherAgentTypesLeaveTheTableAlone) {
  for (const char* type : {"DotNet", "cppAgent"}) {
    StartedAgent agent(type);
    setblackListForDebugSession("app|Cart|pay|x|y|z\n");
    EXPECT_EQ(qxCountOfBlackListMethods(), 0) << type;
  }
}

// Inserts and reports on two threads while eight threads ask the selected table.
TEST(AutoInstrThreads, InsertsReportsAndLookupsRunTogether) {
  StartedAgent agent("PHP");
  setdefaultValues();
  keyword("1%20T1");
  for (int i = 0; i < 20; ++i) addMethodInHash(("K" + std::to_string(i) + ".m").c_str(), 100 - i);
  dumpDataAutoInstrumentation();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> untraced{0};
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      tlqxApplication = QXProxyInstance.get();
      methodPropProperties* r = qxNewMethodRecord(("K" + std::to_string(t) + ".m").c_str());
      // At least one look each, also for a reader that a loaded machine starts only after the reports.
      do untraced += qxAutoDeInstrumented(&A(), r) ? 1 : 0;
      while (!stop.load());
      qxFreeMethodRecord(r);
    });
  std::thread inserter([&] {
    tlqxApplication = QXProxyInstance.get();
    for (int i = 0; i < 2000; ++i) addMethodInHash(("K" + std::to_string(i % 40) + ".m").c_str(), i % 50);
  });
  for (int i = 0; i < 20; ++i) dumpDataAutoInstrumentation();
  inserter.join();
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(untraced.load(), 0);
}

// End to end on a php agent: after a session's report, a traced transaction's sequence leaves out
// the removed methods, also one named by its method with its class as the module, keeps the
// instrumented and considered ones, and keeps a removed entry point.
TEST(AutoInstrReport, PhpTransactionsLeaveRemovedMethodsOutOfTheirSequence) {
  qxtest::TracingAgent agent(256, 65536, "PHP");  // a php agent keeps a 32nd of the chunks
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  setdefaultValues();
  keyword("1%20Seq");
  for (int i = 0; i < 10; ++i) addMethodInHash(("C" + std::to_string(i) + ".m").c_str(), (10 - i) * 10);
  dumpDataAutoInstrumentation();  // C0, C1 instrumented; C2 to C5 removed; C6 to C9 considered
  // "m" of module C2 is the removed C2.m; "n" of module C9 was never timed.
  parseEntryFile("mod|C4.m|HTTP_ENTRY|1\nC2|m|HTTP_ENTRY|2\nC9|n|HTTP_ENTRY|2\n");
  const char* methods[] = {"C0.m", "C3.m", "C4.m", "C7.m", "C5.m", "m", "n"};
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  for (const char* m : methods) {
    qx_method_entry(h, m);
    qx_method_exit(h, m, nullptr);
  }
  ASSERT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);

  std::vector<std::string> ends = qxtest::pendingRecords({4});
  ASSERT_EQ(ends.size(), 1u);
  // The method ids of the sequence, each entry and exit: "<id>:" at the start or after "_".
  std::vector<int> seen;
  const std::string& blob = ends[0].substr(ends[0].rfind(',') + 1);
  const std::regex id("(?:^|_)([0-9]+):");
  for (auto it = std::sregex_iterator(blob.begin(), blob.end(), id); it != std::sregex_iterator(); ++it)
    seen.push_back(std::stoi((*it)[1]));
  qxtest::HeldMethodVersion held;
  auto idOf = [&](const char* name) {
    const methodPropProperties* m = getMethodPropFromMethodName(name, held.node);
    return m ? m->methodId : -1;
  };
  auto count = [&](const char* name) { return std::count(seen.begin(), seen.end(), idOf(name)); };
  EXPECT_EQ(count("C0.m"), 2) << blob;
  EXPECT_EQ(count("C7.m"), 2) << blob;
  EXPECT_EQ(count("C4.m"), 2) << blob;
  EXPECT_EQ(count("C3.m"), 0) << blob;
  EXPECT_EQ(count("C5.m"), 0) << blob;
  EXPECT_EQ(count("m"), 0) << blob;
  EXPECT_EQ(count("n"), 2) << blob;
  for (const char* m : methods) EXPECT_GT(idOf(m), 0) << m;
}

namespace {

// The method ids of a sequence blob, each entry and exit: "<id>:" at the start or after "_".
std::vector<int> idsInBlob(const std::string& blob) {
  std::vector<int> seen;
  const std::regex id("(?:^|_)([0-9]+):");
  for (auto it = std::sregex_iterator(blob.begin(), blob.end(), id); it != std::sregex_iterator(); ++it)
    seen.push_back(std::stoi((*it)[1]));
  return seen;
}

// Traces one transaction that calls `methods` in turn and returns its sequence blob (record 4's last field).
std::string traceCalls(const std::vector<const char*>& methods) {
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h) return "<no transaction>";
  for (const char* m : methods) {
    qx_method_entry(h, m);
    qx_method_exit(h, m, nullptr);
  }
  qx_bt_end(h, 200, 0, nullptr);
  std::vector<std::string> ends = qxtest::pendingRecords({4});  // this transaction's is the last
  if (ends.empty()) return "<no record 4>";
  return ends.back().substr(ends.back().rfind(',') + 1);
}

std::ptrdiff_t callsOf(const std::string& blob, const char* name) {
  qxtest::HeldMethodVersion held;
  const methodPropProperties* m = getMethodPropFromMethodName(name, held.node);
  std::vector<int> seen = idsInBlob(blob);
  return m ? std::count(seen.begin(), seen.end(), m->methodId) : -1;
}

}  // namespace

// A php agent does not trace a removed method at all: it uses up none of the methods a transaction may
// trace, so the methods that follow are traced.
TEST(AutoInstrReport, PhpRemovedMethodsUseUpNoneOfTheTransactionsMethods) {
  qxtest::TracingAgent agent(256, 65536, "PHP");
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  qxCurrentInstance()->QXSys.bciMaxNonServiceMethodsPerFP = 3;  // the request's pseudo method and two
  setdefaultValues();
  keyword("1%20Lim");
  for (int i = 0; i < 10; ++i) addMethodInHash(("C" + std::to_string(i) + ".m").c_str(), (10 - i) * 10);
  dumpDataAutoInstrumentation();  // C0, C1 instrumented; C2 to C5 removed
  const std::string blob = traceCalls({"C2.m", "C3.m", "C4.m", "C5.m", "C0.m", "C1.m"});
  for (const char* removed : {"C2.m", "C3.m", "C4.m", "C5.m"}) EXPECT_EQ(callsOf(blob, removed), 0) << removed << blob;
  EXPECT_EQ(callsOf(blob, "C0.m"), 2) << blob;
  EXPECT_EQ(callsOf(blob, "C1.m"), 2) << blob;
  // The limit still holds for what is traced.
  const std::string more = traceCalls({"C2.m", "C0.m", "C1.m", "C6.m"});
  EXPECT_EQ(callsOf(more, "C6.m"), 0) << more;
}

// A call that was entered before the report removed its method is traced to its end: the sequence keeps
// its exit, and the next call of the method is left out.
TEST(AutoInstrReport, ACallEnteredBeforeTheReportRemovedItsMethodKeepsItsExit) {
  qxtest::TracingAgent agent(256, 65536, "PHP");
  qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
  setdefaultValues();
  keyword("1%20Mid");
  for (int i = 0; i < 10; ++i) addMethodInHash(("C" + std::to_string(i) + ".m").c_str(), (10 - i) * 10);
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_method_entry(h, "C2.m");
  dumpDataAutoInstrumentation();  // C2 to C5 removed
  qx_method_exit(h, "C2.m", nullptr);
  qx_method_entry(h, "C2.m");
  qx_method_exit(h, "C2.m", nullptr);
  qx_bt_end(h, 200, 0, nullptr);
  std::vector<std::string> ends = qxtest::pendingRecords({4});
  ASSERT_EQ(ends.size(), 1u);
  const std::string blob = ends[0].substr(ends[0].rfind(',') + 1);
  EXPECT_EQ(callsOf(blob, "C2.m"), 2) << blob;
}

// The de-instrumentation marks are a php agent's: a method of another agent type that carries them is
// traced as any other.
TEST(AutoInstrReport, OtherAgentTypesTraceMethodsThatCarryTheMarks) {
  for (const char* type : {"cppAgent", "DotNet"}) {
    SCOPED_TRACE(type);
    qxtest::TracingAgent agent(256, 65536, type);
    qxCurrentInstance()->QXSys.bciInstrSessionPct = 100;
    ASSERT_EQ(callsOf(traceCalls({"Cart.pay", "Cart.skip"}), "Cart.pay"), 2);
    {
      qxtest::HeldMethodVersion held;
      methodPropProperties* pay = getMethodPropFromMethodName("Cart.pay", held.node);
      methodPropProperties* skip = getMethodPropFromMethodName("Cart.skip", held.node);
      ASSERT_TRUE(pay && skip);
      std::atomic_ref<char>(pay->autoDeInstrFlg).store(1);
      std::atomic_ref<char>(skip->isInBlackListFlg).store(1);
    }
    const std::string blob = traceCalls({"Cart.pay", "Cart.skip"});
    EXPECT_EQ(callsOf(blob, "Cart.pay"), 2) << blob;
    EXPECT_EQ(callsOf(blob, "Cart.skip"), 2) << blob;
  }
}

namespace {

// The verdict lines of the AI file that name `cls` and `method`.
bool reported(const std::string& aiText, const std::string& cls, const std::string& method) {
  return aiText.find("\n|" + cls + "|" + method + "|") != std::string::npos;
}

std::string sessionFixture(const std::string& name) {
  std::ifstream in(std::string(QX_TEST_FIXTURES) + "/sessions/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kDumpFile = "qx_meta_data_req:action=auto_instr_status;mode=dumpFile;";
using qxtest::kAIReply;

}  // namespace

// Which timed methods one black-list line leaves out of the report.
TEST(AutoInstrBlackList, EntriesMatchByClassAndMethodByMethodOnlyOrByClassOnly) {
  const std::vector<std::pair<std::string, std::string>> timed = {
      {"Cart", "pay"}, {"Cart", "add"}, {"Shop", "pay"}, {"", "pay"}, {"", "Cart"}};
  const struct {
    const char* line;
    std::vector<bool> leftOut;  // per timed method
  } cases[] = {
      {"app|Cart|pay|x|y|z", {true, false, false, false, false}},
      {"app||pay|x|y|z", {true, false, true, true, false}},    // every class's method of that name
      {"app|Cart||x|y|z", {true, true, false, false, false}},  // every method of the class, not the name "Cart"
      {"app|||x|y|z", {false, false, false, false, false}},    // neither name: nothing
      {"app|Cart|pay|x|y", {false, false, false, false, false}},  // too few fields: no entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StartedAgent agent("PHP");
    setdefaultValues();
    keyword("1%20BL");
    setblackListForDebugSession((std::string(c.line) + "\n").c_str());
    for (const auto& [cls, method] : timed) addMethodInHash((cls.empty() ? method : cls + "." + method).c_str(), 5);
    dumpDataAutoInstrumentation();
    const std::string ai = qxtest::readFile(logsFile("BL_AI.txt"));
    for (size_t i = 0; i < timed.size(); ++i)
      EXPECT_EQ(reported(ai, timed[i].first, timed[i].second), !c.leftOut[i]) << timed[i].first << "." << timed[i].second;
  }
}

// The report files are 0640, and another instance of the process that names the same files (same
// home, same session name) does not overwrite them.
TEST(AutoInstrReport, FilesAreNotWorldReadableAndCollidingPathsAreRefused) {
  StartedAgent agent("PHP");
  setdefaultValues();
  keyword("1%20Own");
  addMethodInHash("A.a", 3);
  dumpDataAutoInstrumentation();
  for (const char* name : {"Own_AI.txt", "Own.txt"}) {
    struct stat st{};
    ASSERT_EQ(::stat(logsFile(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
  }
  const std::string before = qxtest::readFile(logsFile("Own_AI.txt"));

  auto* other = static_cast<QXProxyInstance_t*>(std::calloc(1, sizeof(QXProxyInstance_t)));
  other->QXSys.qxHomePath = A().QXSys.qxHomePath;
  other->qxAutoInstrumentation.autoInstrSessionName = strdup("Own");
  QXAutoInstrState_t otherState;
  otherState.timingCreated = true;
  otherState.timing.emplace("B.b", autoInstrumentation_t{"B", "b", true, 1, 1, 9});
  qxWriteAutoInstrReportLocked(other, otherState);
  EXPECT_EQ(qxtest::readFile(logsFile("Own_AI.txt")), before);
  EXPECT_NE(agent.traceText().find("Error in opening file"), std::string::npos);
  EXPECT_EQ(other->autoInstrSelected.load(), nullptr);
  std::free(other->qxAutoInstrumentation.autoInstrSessionName);
  std::free(other);
}

// A stop command tells the host that the session stops, on the control thread.
TEST(AutoInstrOverControl, AStopCommandTellsTheHostMode0) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  HostDriver host;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("enableAutoInstrSession=1%20S1;"));
  EXPECT_TRUE(host.calls().empty());
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(host.waitForCalls(HostCallKind::SessionStart, 1));
  const std::vector<HostCall> calls = startCalls(host);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].mode, 0);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

// The black list delivered in the command that starts the session, before the session keyword, is
// the session's: dumpFile's report leaves its methods out.
TEST(AutoInstrOverControl, ABlackListBeforeTheSessionKeywordInOneCommandIsUsed) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  qxtest::FileService files(run.collector());
  files.serveFile("blackListForDebugSession", sessionFixture("black_list.txt"));
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("blackListForDebugSession=" + files.valueFor("blackListForDebugSession") +
                         ";enableAutoInstrSession=1%20BL;"));
  EXPECT_EQ(qxCountOfBlackListMethods(), 4);
  for (const char* name : {"Cart.pay", "Cart.add", "Billing.audit", "audit", "Legacy.run", "Shop.skip"})
    addMethodInHash(name, 7);
  EXPECT_NE(run.ask(kDumpFile, kAIReply).find("Status=RUNNING;"), std::string::npos);
  const std::string ai = qxtest::readFile(logsFile("BL_AI.txt"));
  EXPECT_TRUE(reported(ai, "Cart", "add")) << ai;
  EXPECT_TRUE(reported(ai, "Shop", "skip")) << ai;
  for (auto [cls, method] : {std::pair{"Cart", "pay"}, {"Billing", "audit"}, {"", "audit"}, {"Legacy", "run"}})
    EXPECT_FALSE(reported(ai, cls, method)) << cls << "." << method;
}

// dumpFile answered on the control connection while eight host threads trace php transactions
// through the selected table and one thread inserts: the thread checkers find no race.
TEST(AutoInstrOverControl, DumpFileIsAnsweredWhileEightThreadsTraceAndOneInserts) {
  CollectorRun run(qxtest::TestCollector::kDefaultReply, "PHP");
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.modify("enableAutoInstrSession=1%20T8;"));
  auto name = [](int i) { return "K" + std::to_string(i % 20) + ".m"; };
  for (int i = 0; i < 20; ++i) addMethodInHash(name(i).c_str(), 100 - i);
  std::atomic<bool> stop{false};
  std::atomic<long> transactions{0};
  std::vector<std::thread> tracers;
  for (int t = 0; t < 8; ++t)
    tracers.emplace_back([&, t] {
      while (!stop.load()) {
        qxBTHandle h = qx_bt_begin("/trace", nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!h) continue;
        for (int k = 0; k < 4; ++k) {
          qx_method_entry(h, name(t + k).c_str());
          qx_method_exit(h, name(t + k).c_str(), nullptr);
        }
        qx_bt_end(h, 200, 0, nullptr);
        ++transactions;
      }
    });
  std::thread inserter([&] {
    for (int i = 0; !stop.load(); ++i) addMethodInHash(name(i).c_str(), i % 50);
  });
  for (int i = 0; i < 10; ++i) EXPECT_NE(run.ask(kDumpFile, kAIReply).find("Status=RUNNING;"), std::string::npos);
  ASSERT_TRUE(qxtest::waitFor([&] { return transactions.load() > 0; }));
  stop = true;
  inserter.join();
  for (std::thread& t : tracers) t.join();
  EXPECT_NE(qxtest::readFile(logsFile("T8_AI.txt")).find("|K0|m|"), std::string::npos);
}
