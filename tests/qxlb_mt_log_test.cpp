#include "qxlb_mt_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "qx_agent.h"
#include "qxcore.h"
#include "support/agent_fixture.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/scoped_env.h"

using qxtest::StartedAgent;

namespace {

constexpr const char* kHeader =
    "#TimeStamp|TestRun|Thread Name|Thread ID|Module Name|Src file name|Line number|Function|Severity|Message";

void writeLine(const char* msg) {
  qxlb_mt_trace_log(trace_log_key, nullptr, 0, "FLOWPATH", "Info", "file.cpp", 42, "fun", "%s", msg);
}

}  // namespace

// Without a trace log nothing is written anywhere: neither under the home nor in the working folder.
TEST(TraceLog, NullHandleWritesNothing) {
  qxtest::AgentHome home;
  qxtest::ScopedEnv env{{"QXHOME", home.root().c_str()}};
  const std::string before = std::filesystem::current_path().string();
  std::filesystem::current_path(home.root());
  MTTraceLogKey* const started = trace_log_key;
  trace_log_key = nullptr;  // as before start-up
  qxlb_mt_trace_log(nullptr, nullptr, 0, "CONTROL_THREAD", "Info", "f.cpp", 1, "f", "hello");
  QX_LOG("CONTROL_THREAD", "Info", "before start-up: %d", 1);
  trace_log_key = started;
  std::filesystem::current_path(before);
  EXPECT_EQ(qxtest::listDir(home.root()), std::vector<std::string>{});
}

TEST(TraceLog, HeaderBuildAndLineFormat) {
  StartedAgent agent("PHP", 0, "pool1", "proc1", "# c\n4.1.0 BUILD 22\n# end\n");
  tlqxApplication->sendLogsToProxy = 1;
  writeLine("first");
  tlqxApplication->server.TestRunIDValue = 7;
  writeLine("second");
  std::string text = agent.traceText();
  auto lines = qxtest::traceLines(text);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(lines[1], "4.1.0 BUILD 22 ");
  std::string tid = std::to_string(qxlb_gettid());
  std::regex noRun(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\|\*\*\*\*\*\*\|\(null\)\|)" + tid +
                   R"(\|FLOWPATH\|file\.cpp\|42\|fun\|Info\|first)");
  std::regex run(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\|TR7\|\(null\)\|)" + tid +
                 R"(\|FLOWPATH\|file\.cpp\|42\|fun\|Info\|second)");
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], noRun)) << lines[lines.size() - 2];
  EXPECT_TRUE(std::regex_match(lines.back(), run)) << lines.back();
  // A line starts with its line feed and ends with the message.
  EXPECT_EQ(text.back(), 'd');
}

TEST(TraceLog, FilesAreNotWorldWritableAndLinksAreNotFollowed) {
  StartedAgent agent;
  writeLine("x");
  struct stat st{};
  ASSERT_EQ(stat(agent.traceFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(agent.home.logsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);

  // A link planted where the next file will be opened is not written through.
  std::string target = agent.home.root() + "/victim";
  { FILE* f = fopen(target.c_str(), "w"); fputs("keep", f); fclose(f); }
  ASSERT_EQ(symlink(target.c_str(), agent.traceFile(1).c_str()), 0);
  tlqxApplication->QXSys.traceMaxSize = 1;
  writeLine("after switch");
  EXPECT_EQ(qxtest::readFile(target), "keep");
  EXPECT_NE(qxtest::readFile(agent.traceFile(1)).find(kHeader), std::string::npos);
}

// A trace file that cannot be opened drops its lines and says so once on standard error.
TEST(TraceLog, FileThatCannotBeOpenedIsReportedOnceOnStandardError) {
  StartedAgent agent;
  writeLine("x");
  ASSERT_EQ(mkdir(agent.traceFile(1).c_str(), 0700), 0);  // the next file's name is taken by a folder
  tlqxApplication->QXSys.traceMaxSize = 1;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) writeLine("lost");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "qxcore: cannot open the trace log " + agent.traceFile(1) +
                     ": Is a directory; trace lines are dropped until it opens\n");
  // Once the file can be opened the lines go to it again.
  ASSERT_EQ(rmdir(agent.traceFile(1).c_str()), 0);
  tlqxApplication->QXSys.traceMaxSize = 104857600;
  testing::internal::CaptureStderr();
  writeLine("back");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(agent.traceText(1).find("back"), std::string::npos);
  EXPECT_EQ(agent.traceText(1).find("lost"), std::string::npos);
}

TEST(TraceLog, AgentLogModes) {
  StartedAgent agent;
  writeLine("opened");
  std::string before = agent.traceText();

  tlqxApplication->sendLogsToProxy = 0;
  QX_LOG("CONTROL_THREAD", "Error", "dropped in mode 0");
  EXPECT_EQ(agent.traceText(), before);

  tlqxApplication->sendLogsToProxy = 2;
  setAppName("A1", nullptr, -1);
  setTierName("T1", nullptr, -1);
  setAppServerName("S1", nullptr, -1);
  writeLine("gathered one");
  writeLine("gathered two");
  EXPECT_EQ(agent.traceText(), before);
  std::string gathered = tlqxApplication->agentLogBuffer;
  EXPECT_NE(gathered.find("|AGENT-LOG<T1_S1_A1>|file.cpp|42|fun|Info|gathered one"), std::string::npos);
  EXPECT_NE(gathered.find("gathered two"), std::string::npos);

  // The proxy process always writes its file.
  tlqxApplication->sendLogsToProxy = 0;
  QXProxy.proxyServerFlag = 1;
  writeLine("proxy line");
  QXProxy.proxyServerFlag = 0;
  EXPECT_NE(agent.traceText().find("proxy line"), std::string::npos);
}

TEST(TraceLog, LongMessageIsCutToTheLineLimit) {
  StartedAgent agent;
  writeLine("opened");
  long long before = static_cast<long long>(agent.traceText().size());
  std::string big(20000, 'x');
  writeLine(big.c_str());
  std::string text = agent.traceText();
  EXPECT_EQ(static_cast<long long>(text.size()) - before, QXLB_TRACE_LINE_MAX - 1);
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST(TraceLog, SwitchesBetweenTheTwoFiles) {
  StartedAgent agent("PHP", 0, "pool1", "proc1", "B1\n");
  tlqxApplication->QXSys.traceMaxSize = 1000;
  std::string msg(300, 'm');
  // "_0" fills to 1,000 bytes or more, then the next line opens "_1".
  int lines0 = 0;
  while (access(agent.traceFile(1).c_str(), F_OK) != 0) {
    writeLine(msg.c_str());
    ++lines0;
    ASSERT_LT(lines0, 10);
  }
  std::string first = agent.traceText(0);
  EXPECT_GE(first.size(), 1000u);
  EXPECT_LT(first.size(), 1000u + 400u);
  EXPECT_EQ(first.rfind(kHeader, 0), 0u);
  std::string second = agent.traceText(1);
  EXPECT_EQ(second.rfind(kHeader, 0), 0u);
  EXPECT_NE(second.find(msg), std::string::npos);
  // The switch after that deletes "_0" and starts it afresh.
  std::string restarted;
  for (int i = 0; i < 20 && restarted.find("second file") == std::string::npos; ++i) {
    writeLine("second file");
    restarted = agent.traceText(0);
  }
  EXPECT_EQ(restarted.rfind(kHeader, 0), 0u);
  EXPECT_EQ(restarted.find(msg), std::string::npos);
  EXPECT_NE(restarted.find("second file"), std::string::npos);
  EXPECT_GE(agent.traceText(1).size(), 1000u);
}

TEST(TraceLog, ExportedWritersCompareTheirLevel) {
  StartedAgent agent;
  tlqxApplication->QXSys.agentTraceLevel = 2;
  tlqxApplication->sendLogsToProxy = 0;
  qxlb_mt_trace_log_win(3, nullptr, 99, "HOST", "Info", "h.c", 1, "f", "too detailed");
  qxlb_mt_trace_log_win(2, nullptr, 99, "HOST", "Info", "h.c", 1, "f", "written in mode 0");
  qxlb_mt_trace_log_win_hs(1, nullptr, 99, "HOST", "Info", "h.c", 1, "f", "hs level 0");
  qxlb_mt_trace_log_mem(0, nullptr, 99, "MEMORY", nullptr, "h.c", 1, "f", "mem off");
  qx_mem_trace_level = 1;
  qxlb_mt_trace_log_mem(9, nullptr, 99, "MEMORY", nullptr, "h.c", 1, "f", "mem on");
  qx_mem_trace_level = 0;
  std::string text = agent.traceText();
  EXPECT_EQ(text.find("too detailed"), std::string::npos);
  EXPECT_NE(text.find("|99|HOST|h.c|1|f|Info|written in mode 0"), std::string::npos);
  EXPECT_EQ(text.find("hs level 0"), std::string::npos);
  EXPECT_EQ(text.find("mem off"), std::string::npos);
  EXPECT_NE(text.find("|MEMORY|h.c|1|f|(null)|mem on"), std::string::npos);
  EXPECT_EQ(getTraceLevel(), 2);
}

TEST(TraceLog, ConcurrentWritersNeverInterleaveWithinALine) {
  StartedAgent agent;
  tlqxApplication->QXSys.traceMaxSize = 64 * 1024;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      tlqxApplication = QXProxyInstance;
      std::string msg(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) writeLine(msg.c_str());
    });
  for (auto& th : threads) th.join();
  for (int idx = 0; idx < 2; ++idx)
    for (const std::string& line : qxtest::traceLines(agent.traceText(idx))) {
      if (line.empty() || line[0] == '#' || line.find('|') == std::string::npos) continue;
      std::string msg = line.substr(line.rfind('|') + 1);
      ASSERT_EQ(msg.size(), 200u);
      EXPECT_EQ(msg.find_first_not_of(msg[0]), std::string::npos);
    }
}

// ---- MEMORY lines: written by allocating code only while the host has set qx_mem_trace_level above 0,
// with module "MEMORY" and no severity.

namespace {

// The host's setting for the test, given back at its end.
struct MemTraceLevel {
  int before = qx_mem_trace_level;
  explicit MemTraceLevel(int level) { qx_mem_trace_level = level; }
  ~MemTraceLevel() { qx_mem_trace_level = before; }
};

std::vector<std::string> memoryLines(const std::string& trace) {
  std::vector<std::string> out;
  for (const std::string& line : qxtest::traceLines(trace))
    if (line.find("|MEMORY|") != std::string::npos) out.push_back(line);
  return out;
}

bool anyWith(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// A run that fetches a keyword file and traces a request: its data pool, the file's buffer.
std::vector<std::string> memoryLinesOfARun() {
  qxtest::CollectorRun run;
  qxtest::FileService files(run.collector());
  files.serveFile("BTTConfig", "0123456789", 1700000000);
  EXPECT_TRUE(run.start(std::string("status=running;bciInstrSessionPct=100;BTTConfig=") + files.valueFor("BTTConfig")));
  EXPECT_TRUE(run.waitForData(0, qxtest::kRecord99));
  EXPECT_TRUE(qxtest::tracedRequest());
  EXPECT_TRUE(run.waitForData(0, "\n4,"));
  EXPECT_TRUE(run.stop());
  return memoryLines(run.agent().traceText());
}

}  // namespace

TEST(MemoryLines, NoneWhileTheHostLeavesTheLevelAt0) {
  MemTraceLevel level(0);
  EXPECT_EQ(memoryLinesOfARun(), std::vector<std::string>{});
}

TEST(MemoryLines, AllocationsOfARunWhileTheHostSetsTheLevel) {
  MemTraceLevel level(1);
  const std::vector<std::string> lines = memoryLinesOfARun();
  ASSERT_FALSE(lines.empty());
  // Module MEMORY, no severity, the message of 1.101's forms.
  EXPECT_TRUE(anyWith(lines, "|MEMORY|")) << lines.front();
  EXPECT_TRUE(anyWith(lines, "|(null)|QXLB_MALLOC'ed (pool chunk buffer) done. ptr = $0x"));
  EXPECT_TRUE(anyWith(lines, "|(null)|QXLB_MALLOC'ed (keyword file) done. ptr = $0x"));
  EXPECT_TRUE(anyWith(lines, "$, size = 11 for index -1"));  // the file's text and its terminator
  for (const std::string& l : lines) EXPECT_NE(l.find("|(null)|"), std::string::npos) << l;
}

// The item stack a host keeps: its buffers are reported as they grow and when they are freed.
TEST(MemoryLines, TheItemStackReportsItsBuffers) {
  qxtest::StartedAgent agent;
  KY_STACK stack{};
  kyStackInit(&stack);
  const char item[64] = "abc";
  {
    MemTraceLevel level(0);
    kyStackPush(&stack, item, 4);
  }
  EXPECT_EQ(memoryLines(agent.traceText()), std::vector<std::string>{});
  {
    MemTraceLevel level(1);
    kyStackPush(&stack, item, sizeof item);
    kyStackFree(&stack);
  }
  const std::vector<std::string> lines = memoryLines(agent.traceText());
  EXPECT_TRUE(anyWith(lines, "QXLB_REALLOC'ed (item stack item) done. ptr = $0x")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(anyWith(lines, ", size = 64 for index 1"));
  EXPECT_TRUE(anyWith(lines, "QXLB_FREE'ed (item stack item) done. Freeing ptr = $0x"));
  EXPECT_TRUE(anyWith(lines, "$ for index 0"));
  EXPECT_TRUE(anyWith(lines, "QXLB_FREE'ed (item stack slots) done. Freeing ptr = $0x"));
}

// The thread id is the kernel's on every thread, however often it is asked, and the child of a fork
// gets its own (the id of the thread that forked, which it knew before, is not the child's).
TEST(ThreadId, EveryThreadGetsItsKernelIdAndAForkChildItsOwn) {
  constexpr int kThreads = 8;
  std::vector<long long> ids(kThreads), kernelIds(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ids[i] = qxlb_gettid();
      kernelIds[i] = static_cast<long long>(syscall(SYS_gettid));
      for (int n = 0; n < 1000; ++n)
        if (qxlb_gettid() != ids[i]) ids[i] = -1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids, kernelIds);
  EXPECT_EQ(std::set<long long>(ids.begin(), ids.end()).size(), static_cast<size_t>(kThreads));

  const long long parentId = qxlb_gettid();
  ASSERT_EQ(parentId, static_cast<long long>(syscall(SYS_gettid)));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const long long id = qxlb_gettid();
    _exit(id == static_cast<long long>(getpid()) && id != parentId && qxlb_gettid() == id ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(qxlb_gettid(), parentId);
}
