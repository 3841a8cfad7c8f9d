// Keyword files and instrumentation profiles fetched from the test collector's
// file service over TCP and websocket, inside start and modify commands.
#include "QXKeywordFileFetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "QXFileBasedKeywords.h"
#include "QXMethodManager.h"
#include "qx_agent.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::CollectorTransport;
using qxtest::ConnKind;
using qxtest::FileFault;
using qxtest::FileService;
using qxtest::TestCollector;

namespace {

using qxtest::kWait;
constexpr int kBtt = 1;       // BTTConfig
constexpr int kEntries = 13;  // QXEntryPointsFile, critical by default
const std::string kTrace = "ControlThreadTraceLevel=1;";
const std::string kText = "0123456789abcdefghij";

keywordInfo& row(int kwIdx) { return *qxKeywordInfo(QXProxyInstance.get(), kwIdx); }

std::string content(int kwIdx) {
  const keywordInfo& e = row(kwIdx);
  return e.content ? std::string(e.content, static_cast<size_t>(e.size)) : std::string("<none>");
}

// A run over the transport with its file service; fetches give up after `timeOutUs`.
struct FetchRun {
  CollectorRun run;
  FileService files;
  explicit FetchRun(CollectorTransport t, long long timeOutUs = 400000) : run(t), files(run.collector()) {
    EXPECT_TRUE(run.collector().waitForConnections(ConnKind::Control, 1, kWait));
    QXProxyInstance->TimeOut = timeOutUs;
    qxProfileRetryPauseMs = 10;
  }
  ~FetchRun() { qxProfileRetryPauseMs = 0; }
  TestCollector& qxc() { return run.collector(); }
  std::string traceText() { return run.agent().traceText(); }
  std::string startReply() {
    auto line = qxc().waitForLine(ConnKind::Control, qxtest::startsWith(qxtest::kStartReply), kWait);
    return line ? *line : "";
  }
  // Waits for the line the agent sends behind the start reply: the fetches' error texts.
  bool sentLine(const std::string& text) {
    return qxc().waitForLine(ConnKind::Control, [text](const std::string& l) { return l == text; }, kWait).has_value();
  }
};

class FileFetch : public ::testing::TestWithParam<CollectorTransport> {};

struct FaultCase {
  const char* name;
  FileFault fault;
};

}  // namespace

// The request names the keyword, and the row takes exactly the announced bytes, however they come.
TEST_P(FileFetch, TakesExactlySizeBytesWhateverTheWrites) {
  for (FileFault fault : {FileFault::SplitWrites, FileFault::NextCommandBehind, FileFault::ForeignFirst}) {
    FetchRun r(GetParam());
    r.files.serveFile("BTTConfig", kText, 1700000000);
    r.files.addFaults("BTTConfig", {fault});
    r.files.setNextCommand("qx_control_req:action=modify;status=running;\n");
    ASSERT_TRUE(r.qxc().sendStart(std::string(qxtest::kCaptureAll) + kTrace + "BTTConfig=" + r.files.valueFor("BTTConfig")));
    ASSERT_FALSE(r.startReply().empty());
    EXPECT_EQ(r.files.requests(), std::vector<std::string>{"qx_control_req:action=send_file;keyword=BTTConfig;"});
    EXPECT_EQ(content(kBtt), kText);
    EXPECT_EQ(row(kBtt).lmd, 1700000000);
    EXPECT_STREQ(row(kBtt).fileName, "f.txt");
    if (fault == FileFault::NextCommandBehind) {
      // The command behind the text reaches the dispatcher after the start.
      EXPECT_TRUE(r.sentLine(qxtest::kModifyReply));
    }
    if (fault == FileFault::ForeignFirst)
      EXPECT_TRUE(r.sentLine(
          "Didn't receive expected header message while reading response  from QXC for 'BTTConfig' file based "
          "keyword."));
  }
}

// A value that did not change is not fetched again; a new modification time is.
TEST_P(FileFetch, UnchangedValueIsNotFetchedAgain) {
  FetchRun r(GetParam());
  r.files.serveFile("BTTConfig", kText, 5);
  ASSERT_TRUE(r.run.start(std::string(qxtest::kCaptureAll) + kTrace + "BTTConfig=" + r.files.valueFor("BTTConfig")));
  ASSERT_TRUE(r.run.modify("BTTConfig=" + r.files.valueFor("BTTConfig")));
  EXPECT_EQ(r.files.requestCount("BTTConfig"), 1u);
  r.files.serveFile("BTTConfig", "changed", 6);
  ASSERT_TRUE(r.run.modify("BTTConfig=" + r.files.valueFor("BTTConfig")));
  EXPECT_EQ(r.files.requestCount("BTTConfig"), 2u);
  EXPECT_EQ(content(kBtt), "changed");
}

// A failure line is answered with the request again; a failure line right after a re-sent request
// is not, and the fetch then ends at its deadline.
TEST_P(FileFetch, FailureLinesAreAskedAgain) {
  {
    FetchRun r(GetParam());
    r.files.serveFile("BTTConfig", kText);
    r.files.addFaults("BTTConfig", {FileFault::FailureLine});
    ASSERT_TRUE(r.run.start(std::string(qxtest::kCaptureAll) + "BTTConfig=" + r.files.valueFor("BTTConfig")));
    EXPECT_EQ(r.files.requestCount("BTTConfig"), 2u);
    EXPECT_EQ(content(kBtt), kText);
  }
  FetchRun r(GetParam());
  r.files.serveFile("BTTConfig", kText);
  r.files.addFaults("BTTConfig", {FileFault::FailureLine, FileFault::FailureLine});
  ASSERT_TRUE(r.run.start(std::string(qxtest::kCaptureAll) + "BTTConfig=" + r.files.valueFor("BTTConfig")));
  EXPECT_EQ(r.files.requestCount("BTTConfig"), 2u);
  EXPECT_EQ(content(kBtt), "<none>");
  EXPECT_TRUE(r.sentLine("Timeout has occured while reading response from QXC for 'BTTConfig' file based keyword."));
}

// A fetch that gets no answer keeps the text it had and tells the collector behind the start reply.
TEST_P(FileFetch, TimeOutKeepsTheOldText) {
  FetchRun r(GetParam());
  r.files.serveFile("BTTConfig", kText, 1);
  ASSERT_TRUE(r.run.start(std::string(qxtest::kCaptureAll) + "BTTConfig=" + r.files.valueFor("BTTConfig")));
  r.files.serveFile("BTTConfig", "newer text", 2);
  r.files.addFaults("BTTConfig", {FileFault::Silence});
  ASSERT_TRUE(r.qxc().sendStart(std::string(qxtest::kCaptureAll) + "BTTConfig=" + r.files.valueFor("BTTConfig")));
  ASSERT_TRUE(r.qxc().waitForLines(ConnKind::Control, qxtest::startsWith(qxtest::kStartReply), 2, kWait));
  EXPECT_EQ(content(kBtt), kText);
  EXPECT_TRUE(r.sentLine("Timeout has occured while reading response from QXC for 'BTTConfig' file based keyword."));
  EXPECT_FALSE(r.qxc().waitForClosed(ConnKind::Control, 0, 50ms));
}

// A critical file that does not come closes the connection: nothing after it is applied, no run starts.
TEST_P(FileFetch, CriticalTimeOutClosesTheConnection) {
  FetchRun r(GetParam());
  r.files.serveFile("QXEntryPointsFile", "m|a.B.c|HTTP_CALLOUT|1\n");
  r.files.serveFile("BTTConfig", kText);
  r.files.addFaults("QXEntryPointsFile", {FileFault::Silence});
  ASSERT_TRUE(r.qxc().sendStart(std::string(qxtest::kCaptureAll) + "QXEntryPointsFile=" + r.files.valueFor("QXEntryPointsFile") +
                                ";BTTConfig=" + r.files.valueFor("BTTConfig")));
  ASSERT_TRUE(r.qxc().waitForClosed(ConnKind::Control, 0, kWait));
  const std::string closing =
      "Expecting response for 'QXEntryPointsFile' but Timeout has occured while reading data from QXC. Closing control "
      "connection.";
  EXPECT_EQ(r.qxc().connections(ConnKind::Control)[0].lines.back(), closing);
  EXPECT_EQ(r.qxc().countLines(ConnKind::Control, qxtest::startsWith(qxtest::kStartReply)), 0u);
  EXPECT_EQ(r.files.requestCount("BTTConfig"), 0u);
  EXPECT_EQ(QXProxyInstance->server.testRunRunning.load(), 0);
}

// A reply header whose line does not end is answered with a failure text behind the start reply;
// the record keeps its text and, for a critical file too, the connection stays.
TEST_P(FileFetch, HeaderWithoutLineEndIsAFailure) {
  for (const char* keyword : {"BTTConfig", "QXEntryPointsFile"}) {
    FetchRun r(GetParam(), 300000);
    r.files.serveFile(keyword, "m|a.B.c|HTTP_CALLOUT|1\n");
    r.files.addFaults(keyword, {FileFault::NoLineEnd});
    ASSERT_TRUE(r.qxc().sendStart(std::string(qxtest::kCaptureAll) + kTrace + keyword + "=" + r.files.valueFor(keyword)));
    EXPECT_FALSE(r.startReply().empty()) << keyword;
    EXPECT_TRUE(r.sentLine(std::string("Failed to get response of '") + keyword + "' file base keyword")) << keyword;
    EXPECT_NE(r.traceText().find("NewLine not found in buf 'qx_control_rep:action=file;keyword="), std::string::npos);
    EXPECT_EQ(r.qxc().countLines(ConnKind::Control, qxtest::startsWith("Expecting response for")), 0u) << keyword;
    EXPECT_FALSE(r.qxc().waitForClosed(ConnKind::Control, 0, 50ms)) << keyword;
  }
  EXPECT_EQ(makeDir("/nowhere/at/all"), 1);
}

// Text that ends before its size, or a size the text does not fill, gives nothing; the row keeps no part.
TEST_P(FileFetch, PartialTextNeverSucceeds) {
  for (FileFault fault : {FileFault::ShortThenClose, FileFault::WrongSize}) {
    FetchRun r(GetParam(), 300000);
    r.files.serveFile("BTTConfig", kText);
    r.files.addFaults("BTTConfig", {fault});
    ASSERT_TRUE(r.qxc().sendStart(std::string(qxtest::kCaptureAll) + "BTTConfig=" + r.files.valueFor("BTTConfig")));
    EXPECT_TRUE(qxtest::waitFor([&] { return r.files.requestCount("BTTConfig") == 1; }));
    EXPECT_TRUE(qxtest::waitFor([&] { return r.traceText().find("while reading content of file") != std::string::npos; }));
    // The command is over once its reply went out or, after a close, the agent is back.
    EXPECT_TRUE(qxtest::waitFor([&] {
      return r.qxc().countLines(ConnKind::Control, qxtest::startsWith(qxtest::kStartReply)) > 0 ||
             r.qxc().waitForConnections(ConnKind::Control, 2, std::chrono::milliseconds(1));
    }, kWait));
    EXPECT_EQ(content(kBtt), "<none>");
    EXPECT_STREQ(row(kBtt).fileName, "");
  }
}

// ---- Profiles ----

namespace {

// Profiles of 10, 20 and 30 bytes.
const std::string kP1 = "m|A|a|0|0\n";
const std::string kP2 = "m|B|bbbbbbbbbbb|0|0\n";
const std::string kP3 = "m|C|ccccccccccccccccccccc|0|0\n";

int idOf(const char* name) {
  const methodPropProperties* r = getMethodPropFromMethodName(name, QXProxyInstance->methodHashMapNode.load());
  return r ? r->methodId : -1;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_P(FileFetch, ProfileSetIsAppliedOnceWhole) {
  FetchRun r(GetParam());
  r.files.serveProfile("p1", kP1);
  r.files.serveProfile("p2", kP2);
  r.files.serveProfile("p3", kP3);
  ASSERT_EQ(kP1.size() + kP2.size() + kP3.size(), 60u);
  ASSERT_TRUE(r.run.start(std::string(qxtest::kCaptureAll) + kTrace + r.files.profileFields({"p1", "p2", "p3"})));
  EXPECT_EQ(r.files.requests()[0], "qx_control_req:action=send_instrumentation_profile;status=running;instrProfile=p1");
  const std::string trace = r.traceText();
  EXPECT_EQ(countOf(trace, "Instrumentation profile of "), 1u);
  EXPECT_EQ(countOf(trace, "Instrumentation profile of 60 bytes applied"), 1u);
  EXPECT_EQ(idOf("B.bbbbbbbbbbb"), idOf("A.a") + 1);
  EXPECT_EQ(idOf("C.ccccccccccccccccccccc"), idOf("A.a") + 2);
}

// A profile that does not come is left out; the set is applied with the others.
TEST_P(FileFetch, MissingProfileIsLeftOut) {
  FetchRun r(GetParam());
  r.files.serveProfile("p1", kP1);
  r.files.serveProfile("p2", kP2);
  r.files.serveProfile("p3", kP3);
  r.files.addFaults("p2", {FileFault::FailureLine, FileFault::FailureLine});
  ASSERT_TRUE(r.run.start(std::string(qxtest::kCaptureAll) + kTrace + r.files.profileFields({"p1", "p2", "p3"})));
  EXPECT_EQ(r.files.requestCount("p2"), 2u);  // one re-send
  EXPECT_EQ(countOf(r.traceText(), "Instrumentation profile of 40 bytes applied"), 1u);
  EXPECT_EQ(idOf("B.bbbbbbbbbbb"), -1);
  EXPECT_NE(idOf("C.ccccccccccccccccccccc"), -1);
}

// A profile header whose line does not end leaves that profile out with a failure text.
TEST_P(FileFetch, ProfileHeaderWithoutLineEndIsLeftOut) {
  FetchRun r(GetParam(), 300000);
  r.files.serveProfile("p1", kP1);
  r.files.serveProfile("p2", kP2);
  r.files.addFaults("p1", {FileFault::NoLineEnd});
  ASSERT_TRUE(r.run.start(std::string(qxtest::kCaptureAll) + kTrace + r.files.profileFields({"p1", "p2"})));
  EXPECT_TRUE(r.sentLine("Failed to get response of 'instrProfile' file base keyword"));
  EXPECT_EQ(idOf("A.a"), -1);
  EXPECT_NE(idOf("B.bbbbbbbbbbb"), -1);
}

// When the last one does not come, what arrived is applied.
TEST_P(FileFetch, MissingLastProfileAppliesWhatArrived) {
  FetchRun r(GetParam());
  r.files.serveProfile("p1", kP1);
  r.files.addFaults("p2", {FileFault::FailureLine, FileFault::FailureLine});
  ASSERT_TRUE(r.run.start(std::string(qxtest::kCaptureAll) + kTrace + r.files.profileFields({"p1", "p2"})));
  EXPECT_EQ(countOf(r.traceText(), "Instrumentation profile of 10 bytes applied"), 1u);
  EXPECT_NE(idOf("A.a"), -1);
}

// An agent behind a proxy asks for the profile by its base name.
TEST_P(FileFetch, BehindAProxyTheRequestNamesTheBaseName) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the test switches proxy mode, a start-up setting, while the control thread reads it";
#endif
  FetchRun r(GetParam());
  r.files.serveProfile("prof.txt", kP1);
  QXProxyInstance->QXSys.proxyMode = 1;
  const bool started = r.run.start(std::string(qxtest::kCaptureAll) + "numInstrProfile=1;instrProfile=dir/prof.txt;size=10;lmd=3;");
  QXProxyInstance->QXSys.proxyMode = 0;
  ASSERT_TRUE(started);
  ASSERT_EQ(r.files.requests().size(), 1u);
  EXPECT_EQ(r.files.requests()[0],
            "qx_control_req:action=send_instrumentation_profile;status=running;instrProfile=prof.txt");
  EXPECT_STREQ(row(55).fileName, "dir/prof.txt");
  EXPECT_NE(idOf("A.a"), -1);
}

// New methods of a modify's files are announced with record 5 in file order, a custom callout's
// backend right behind its method; methods listed again keep their ids.
TEST_P(FileFetch, NewMethodsAreAnnouncedInFileOrder) {
  FetchRun r(GetParam());
  r.files.serveProfile("p1", kP1 + kP2);
  ASSERT_TRUE(r.run.start(std::string(qxtest::kCaptureAll) + r.files.profileFields({"p1"})));
  ASSERT_TRUE(r.qxc().waitForConnections(ConnKind::Data, 1, kWait));
  const int a = idOf("A.a");
  // The start's ids went out on the new data connection; what follows is the modify's.
  ASSERT_TRUE(r.run.waitForData(0, "5,A.a," + std::to_string(a) + "\n"));
  const int next = QXProxyInstance->methodIDGlobal;
  r.files.serveProfile("p2", kP1 + "m|D|d(int x;String y) void|0|1\n");
  r.files.serveFile("QXEntryPointsFile", "m|E.x|CUSTOM_CALLOUT:X|1\nm|E.y|CUSTOM_CALLOUT:Y|\nm|A.a|HTTP_CALLOUT|1\n");
  r.run.records().clear();
  ASSERT_TRUE(r.run.modify(r.files.profileFields({"p2"}) + "QXEntryPointsFile=" +
                           r.files.valueFor("QXEntryPointsFile")));
  EXPECT_EQ(idOf("A.a"), a);
  std::vector<std::string> expected = {
      "5,D.d(x;y;)void," + std::to_string(next) + "\n", "5,E.x," + std::to_string(next + 1) + "\n",
      "5,CUSTOM_X," + std::to_string(next + 2) + "\n", "5,E.y," + std::to_string(next + 3) + "\n",
      "5,CUSTOM_Y," + std::to_string(next + 4) + "\n"};
  EXPECT_EQ(r.run.records().recordsOf(5), expected);
  EXPECT_EQ(idOf("E.x"), next + 1);
  EXPECT_EQ(idOf("CUSTOM_Y"), next + 4);
  EXPECT_EQ(QXProxyInstance->methodIDGlobal, next + 5);
  const methodPropProperties* aa = getMethodPropFromMethodName("A.a", QXProxyInstance->methodHashMapNode.load());
  ASSERT_NE(aa, nullptr);
  EXPECT_EQ(aa->isEntryPoint & 3, 3);
  EXPECT_EQ(aa->callOutValue, 3);
}

INSTANTIATE_TEST_SUITE_P(Transports, FileFetch, ::testing::Values(CollectorTransport::Tcp, CollectorTransport::Ws),
                         [](const auto& info) { return std::string(qxtest::transportName(info.param)); });

// The files of the first start are applied before any data connection exists: their method ids
// reach the collector with record 5, in id order, on the run's data connection.
TEST(StartFiles, AnnouncedOnTheDataConnection) {
  FetchRun r(CollectorTransport::Tcp);
  r.files.serveProfile("p1", kP1 + kP2);
  r.files.serveFile("QXEntryPointsFile", "m|E.x|CUSTOM_CALLOUT:X|1\n");
  ASSERT_TRUE(r.run.start(std::string(qxtest::kCaptureAll) + r.files.profileFields({"p1"}) +
                          "QXEntryPointsFile=" + r.files.valueFor("QXEntryPointsFile")));
  const int a = idOf("A.a");
  ASSERT_GT(a, 0);
  EXPECT_EQ(idOf("E.x"), a + 4);
  std::string expected;
  for (const char* name : {"A.a", "B.bbbbbbbbbbb", "DB_SQLDB", QX_DEFAULT_METHOD_NAME, "E.x", "CUSTOM_X"})
    expected += std::string("5,") + name + "," + std::to_string(idOf(name)) + "\n";
  EXPECT_TRUE(r.run.waitForData(0, expected)) << r.run.dataBytes(0);
}
