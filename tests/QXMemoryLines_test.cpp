// The MEMORY lines of the trace log: written by allocating code only while the host has set
// qx_mem_trace_level above 0, with module "MEMORY" and no severity.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qxcore.h"
#include "support/agent_fixture.h"
#include "support/collector_run.h"
#include "support/file_service.h"

using namespace std::chrono_literals;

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
  const char item[] = "abc";
  {
    MemTraceLevel level(0);
    kyStackPush(&stack, item, sizeof item);
  }
  EXPECT_EQ(memoryLines(agent.traceText()), std::vector<std::string>{});
  {
    MemTraceLevel level(1);
    kyStackPush(&stack, item, 64);
    kyStackFree(&stack);
  }
  const std::vector<std::string> lines = memoryLines(agent.traceText());
  EXPECT_TRUE(anyWith(lines, "QXLB_REALLOC'ed (item stack item) done. ptr = $0x")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(anyWith(lines, ", size = 64 for index 1"));
  EXPECT_TRUE(anyWith(lines, "QXLB_FREE'ed (item stack item) done. Freeing ptr = $0x"));
  EXPECT_TRUE(anyWith(lines, "$ for index 0"));
  EXPECT_TRUE(anyWith(lines, "QXLB_FREE'ed (item stack slots) done. Freeing ptr = $0x"));
}
