// The exception capture settings: the three keywords, the defaults of a start and the filter list.
#include "QXExceptionCaptureSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QXInstance.h"
#include "Server.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/agent_fixture.h"

using namespace qxtest;

namespace {

// capture/stackTrace/type/depth/cause
std::string captureSettings() {
  return std::to_string(getExceptionCaptureMode()) + "/" + std::to_string(getStackTraceCaptureMode()) + "/" +
         std::to_string(getExceptionType()) + "/" + std::to_string(getStackTraceMaxDepth()) + "/" +
         std::to_string(getExceptionCauseCaptureMode());
}

std::vector<std::string> filterNames() {
  std::vector<std::string> out;
  const QXExceptionFilterList* list = qxCurrentInstance()->qxException.filterList.load();
  for (int i = 0; list && i < list->count; ++i) out.push_back(list->names[i]);
  return out;
}

TEST(ExceptionCaptureSettings, InstrExceptionsAppliesFieldsInItsOrderAndStopsAtARefusal) {
  StartedAgent agent;
  struct Case {
    const char* value;
    const char* expected;  // from the defaults 1/1/0/9999/1
  };
  const std::vector<Case> cases = {
      {"2%201%203%2050%200", "2/1/3/50/0"},
      {"1%200%203%2050", "1/0/0/9999/1"},     // stack traces off: type and depth left alone
      {"1%201%202%2010", "1/1/0/9999/1"},     // type 2 refused, depth not reached
      {"2%201%201%2010%205", "2/1/0/9999/1"},  // cause 5 refused before fields 2 to 4
      {"3", "1/1/0/9999/1"},
      {"0", "0/1/0/9999/1"},
      {"off", "0/1/0/9999/1"},
      {"2x%201%201%2020", "2/1/1/20/1"},
      {"1%201%201%200", "1/1/1/9999/1"},  // depth 0 is below 1
      {"1%20%201%2020", "1/0/0/9999/1"},   // an empty field reads as 0
      {"", "1/1/0/9999/1"},
      {"1%201%203%2050%201%209%209", "1/1/3/50/1"},
  };
  for (const Case& c : cases) {
    setdefaultValuesForException();
    setExceptionCaptureSettings(c.value, "instrExceptions", 109);
    EXPECT_EQ(captureSettings(), c.expected) << c.value;
  }
  // The stack-trace mode left at 0 by an earlier value keeps type and depth alone.
  setdefaultValuesForException();
  setExceptionCaptureSettings("1%200", "instrExceptions", 109);
  setExceptionCaptureSettings("1", "instrExceptions", 109);
  setExceptionCaptureSettings("2", "instrExceptions", 109);
  EXPECT_EQ(captureSettings(), "2/0/0/9999/1");
}

TEST(ExceptionCaptureSettings, BackendErrorModeAndSequenceBlobSwitch) {
  StartedAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  auto mode = [app] {
    return std::to_string(app->QXSys.backendErrorDetectionMode) + "/" + std::to_string(app->qxException.enableLogger) +
           "/" + std::to_string(app->qxException.enableTrycatch);
  };
  setdefaultValuesForException();
  const std::vector<std::pair<const char*, const char*>> modes = {
      {"2", "2/0/1"}, {"7", "7/0/1"}, {"0", "0/0/0"}, {"3", "3/1/1"}, {"-1", "-1/1/1"}, {"1", "1/1/0"}};
  for (const auto& [value, expected] : modes) {
    setBackendErrorDetectionMode(value, "backendErrorDetectionMode", 108);
    EXPECT_EQ(mode(), expected) << value;
  }
  const std::vector<std::pair<const char*, int>> blob = {{"1", 1}, {"2", 0}, {"1", 1}, {"on", 0}, {"1x", 1}};
  for (const auto& [value, expected] : blob) {
    setEnableExceptionInSeqBlob(value, "enableExceptionInSeqBlob", 111);
    EXPECT_EQ(app->QXSys.enableExceptionInSeqBlob, expected) << value;
  }
  setEnableExceptionInSeqBlob(nullptr, "enableExceptionInSeqBlob", 111);
  EXPECT_EQ(app->QXSys.enableExceptionInSeqBlob, 1);
}

TEST(ExceptionCaptureSettings, FilterListAddsUniqueNamesAndOnlyTheResetEmptiesIt) {
  StartedAgent agent;
  setdefaultValuesForException();
  struct Step {
    const char* value;
    std::vector<std::string> names;
    char filtering;
  };
  const std::vector<Step> steps = {
      {"IOError,TimeoutError", {"IOError", "TimeoutError"}, 1},
      {",IOError,,IOError,", {"IOError", "TimeoutError"}, 1},
      {"", {"IOError", "TimeoutError"}, 0},  // off, names kept
      {",,,", {"IOError", "TimeoutError"}, 1},
      {"-,ioerror", {"IOError", "TimeoutError", "-", "ioerror"}, 1},
  };
  for (const Step& s : steps) {
    parseExceptionFilteringList(s.value, "qxExceptionFilterList", 110);
    EXPECT_EQ(filterNames(), s.names) << s.value;
    EXPECT_EQ(checkIfFilteringIsEnabled(), s.filtering) << s.value;
  }
  EXPECT_TRUE(qxExceptionClassFiltered("IOError"));
  EXPECT_FALSE(qxExceptionClassFiltered("IOERROR"));
  EXPECT_FALSE(qxExceptionClassFiltered("IOErro"));

  setdefaultValuesForException();
  EXPECT_TRUE(filterNames().empty());
  EXPECT_EQ(checkIfFilteringIsEnabled(), 0);
  EXPECT_EQ(captureSettings(), "1/1/0/9999/1");
  EXPECT_EQ(getExceptionCaptureTraceLevel(), 0);
  EXPECT_FALSE(qxExceptionClassFiltered("IOError"));

  // One value takes at most 1,024 names; the list itself may hold more over several values.
  std::string many;
  for (int i = 0; i < 1030; ++i) many += "E" + std::to_string(i) + ",";
  parseExceptionFilteringList(many.c_str(), "qxExceptionFilterList", 110);
  std::vector<std::string> names = filterNames();
  ASSERT_EQ(names.size(), 1024u);
  EXPECT_EQ(names.back(), "E1023");
  parseExceptionFilteringList("E1029,E1", "qxExceptionFilterList", 110);
  EXPECT_EQ(filterNames().size(), 1025u);
  EXPECT_TRUE(qxExceptionClassFiltered("E1029"));
  EXPECT_EQ(qxCurrentInstance()->qxException.filterSizeCount, 1025);
  setdefaultValuesForException();
}

}  // namespace
