// Dynamic-diagnostics settings: the enableDDAI keyword and the settings file.
#include "dynamicDiagnostic/QXDynamicSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "QXFileBasedKeywords.h"
#include "QXInstance.h"
#include "qxbt/QXBTObject.h"
#include "qxcore.h"
#include "support/agent_fixture.h"
#include "support/bt_registry.h"
#include "qxbt/QXBTObjectMap.h"

using qxtest::StartedAgent;

namespace {

QXDynamicSettings_t& DD() { return QXProxyInstance->qxDynamicSettings; }
std::string str(const char* s) { return s ? s : "(null)"; }

void enable(const char* value) { setEnableDDKeywd(value, "enableDDAI", 113); }

bool traceHas(const StartedAgent& agent, const std::string& text) {
  return agent.traceText().find(text) != std::string::npos;
}

}  // namespace

TEST(DynamicSettings, DefaultsOfEveryMember) {
  StartedAgent agent;
  initQXDynamicSettings();
  const QXDynamicSettings_t& d = DD();
  EXPECT_EQ(d.ddRetainChanges, 0);
  EXPECT_EQ(d.ddCompletionMode, 2);
  EXPECT_EQ(d.ddApplyMode, 2);
  EXPECT_EQ(d.ddOptionForQXC, 1);
  EXPECT_EQ(d.ddSaveFileOption, 1);
  EXPECT_EQ(d.btname, nullptr);
  EXPECT_EQ(d.enableDDAI.load(), 0);
  EXPECT_EQ(d.ddDumpdataMode, 2);
  EXPECT_EQ(d.ddInstrsampleThreshold, 1000);
  EXPECT_FLOAT_EQ(d.ddInstrPct, 50.0f);
  EXPECT_FLOAT_EQ(d.ddRemoveInstrPct, 60.0f);
  EXPECT_EQ(d.sessionID, 1);
  EXPECT_EQ(d.ddMinAvgResponseTime, 1);
  EXPECT_EQ(d.ddTraceLevel.load(), 1);
  EXPECT_EQ(d.ddMaxmethods, 1000);
  EXPECT_EQ(d.ddSampleInterval, 10);
  EXPECT_EQ(d.ddConcurrentThresholdForAI, 5);
  EXPECT_EQ(d.exceptionWeight, 10);
  EXPECT_EQ(d.exitPointWeight, 10);
  EXPECT_EQ(d.ddStackDepthFilter, 10);
  EXPECT_EQ(d.isWhiteListEnabled, 0);
  EXPECT_EQ(d.ddAISessionName, nullptr);
  EXPECT_EQ(d.ddAIInterval.load(), 0);
}

TEST(DynamicSettings, EnableKeyword) {
  StartedAgent agent;
  initQXDynamicSettings();
  enable("1%20S7");
  EXPECT_EQ(DD().enableDDAI.load(), 1);
  EXPECT_EQ(str(DD().ddAISessionName), "S7");
  EXPECT_EQ(str(QXProxyInstance->qxAutoInstrumentation.autoInstrSessionName), "(null)");  // its own name only
  enable("0");
  EXPECT_EQ(DD().enableDDAI.load(), 0);
  EXPECT_EQ(str(DD().ddAISessionName), "S7");
  enable("1%20NA");
  EXPECT_EQ(DD().enableDDAI.load(), 0);
  EXPECT_TRUE(traceHas(agent, "Session name has been sent as either NA or NULL"));
  enable("1");
  EXPECT_EQ(DD().enableDDAI.load(), 0);
  EXPECT_TRUE(traceHas(agent, "Second Field is not available"));
}

TEST(DynamicSettings, FileCases) {
  struct Case {
    const char* what;
    const char* file;
    std::string (*observe)();
    const char* expected;
  } cases[] = {
      {"per-BT session", "BT=Checkout\nduration=60\n",
       [] { return str(DD().btname) + "/" + std::to_string(DD().ddAIInterval.load()); }, "Checkout/60000"},
      {"acknowledgement modes", "DDAcknowledgemode=1%0%1\n",
       [] {
         const QXDynamicSettings_t& d = DD();
         return std::to_string(d.ddCompletionMode) + std::to_string(d.ddApplyMode) + std::to_string(d.ddOptionForQXC) +
                std::to_string(d.ddSaveFileOption);
       },
       "1011"},
      {"'|' and any letter case", "ddtracelevel|3\n", [] { return std::to_string(DD().ddTraceLevel.load()); }, "3"},
      {"NA list leaves the white-list mark", "DDAIThreadWhiteList=NA\n",
       [] { return str(DD().whiteListThreadCollectionForAI) + "/" + std::to_string(DD().isWhiteListEnabled); },
       "(null)/0"},
      {"white list", "DDAIBTWhiteList=a,b\n",
       [] { return str(DD().whiteListBTCollectionForAI) + "/" + std::to_string(DD().isWhiteListEnabled); }, "a,b/1"},
      {"retain changes takes its value", "DDRetainchanges=1\n", [] { return std::to_string(DD().ddRetainChanges); },
       "1"},
      {"duration before any BT line", "duration=60\nBT=X\n",
       [] { return str(DD().btname) + "/" + std::to_string(DD().ddAIInterval.load()); }, "X/0"},
      {"overflowing duration", "BT=X\nduration=9223372036854775\nduration=9223372036854776\n",
       [] { return std::to_string(DD().ddAIInterval.load()); }, "9223372036854775000"},
      {"skipped lines and unknown keys", "#BT=A\n\r\nnothing here\nFoo=1\nsessionId=9\n",
       [] { return str(DD().btname) + "/" + std::to_string(DD().sessionID); }, "(null)/9"},
      {"removal percent, dump data, maxima", "DDRemoveInstrPct=12.5\ndump_data=4\nDDMaxMethods=7\n",
       [] {
         char b[64];
         std::snprintf(b, sizeof b, "%g/%d/%d", DD().ddRemoveInstrPct.load(), DD().ddDumpdataMode.load(),
                       DD().ddMaxmethods.load());
         return std::string(b);
       },
       "12.5/4/7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartedAgent agent;
    initQXDynamicSettings();
    parseDynamicSettingsFile(c.file);
    EXPECT_EQ(c.observe(), c.expected);
  }
}

TEST(DynamicSettings, AllBTSessionsCountTheRegistry) {
  qxtest::BTRegistry bt;
  for (const char* url : {"/a", "/b", "/c"}) get_obj_from_bt_name(url, "", nullptr, bt.updateBTLock, "GET");
  const BTObjectMapTable* t = QXProxyInstance->manager.bt_obj_map.hash.load();
  ASSERT_NE(t, nullptr);
  const long long count = t->used;
  initQXDynamicSettings();
  parseDynamicSettingsFile("BT=All_BT_Seq\nduration=600\n");
  EXPECT_EQ(DD().ddAIInterval.load(), 600'000 / count);
  EXPECT_EQ(DD().btname, nullptr);
  parseDynamicSettingsFile("BT=All_BT\nduration=600\n");
  EXPECT_EQ(DD().ddAIInterval.load(), 600'000);
  EXPECT_EQ(DD().btname, nullptr);
}

// A start resets the settings; the collector names the same file again: it is applied again.
TEST(DynamicSettings, UnchangedFileIsAppliedAgainAfterAReset) {
  StartedAgent agent;
  keywordInfo* entry = qxKeywordInfo(QXProxyInstance, 112);
  ASSERT_NE(entry, nullptr);
  std::snprintf(entry->fileName, sizeof entry->fileName, "%s", "dd.conf");
  entry->content = strdup("BT=Checkout\nduration=60\n");
  entry->size = static_cast<int64_t>(std::strlen(entry->content));
  entry->lmd = 5;
  initQXDynamicSettings();
  const std::string value = "dd.conf%3Bsize%3D" + std::to_string(entry->size) + "%3Blmd%3D5";
  handleFileBasedKeyword(value.c_str(), "qxDynamicDiagnosticsConfFile", 112);
  EXPECT_EQ(str(DD().btname), "Checkout");
  EXPECT_EQ(DD().ddAIInterval.load(), 60'000);
}

// Each exported setter writes its member as the file's key would, and its getter reads it back.
TEST(DynamicSettings, AccessorsReadWhatTheSettersWrite) {
  StartedAgent agent;
  initQXDynamicSettings();
  struct Case {
    void (*set)(const char*);
    int (*get)();
  } ints[] = {
      {setDdCompletionMode, getDdCompletionMode},
      {setDdApplyMode, getDdApplyMode},
      {setDdOptionForQXC, getDdOptionForQXC},
      {setDdSaveFileOption, getDdSaveFileOption},
      {setDdDumpdataMode, getDdDumpdataMode},
      {setDdInstrsampleThreshold, getAutoInstrSampleInterval},
      {setDdMinAvgResponseTime, getAutoInstrDurationThreshold},
      {setDdTraceLevel, getDdTraceLevel},
      {setDdMaxmethods, getAutoInstrMapSize},
      {setDdSampleInterval, getDdSampleInterval},
      {setDdConcurrentThresholdForAI, getDdConcurrentThresholdForAI},
      {setExceptionWeight, getExceptionWeight},
      {setExitPointWeight, getExitPointWeight},
      {setDdStackDepthFilter, getMinAutoInstrStackDepth},
  };
  int n = 0;
  for (const Case& c : ints) {
    const std::string text = std::to_string(40 + n) + "x";  // a leading number, as the file reads it
    c.set(text.c_str());
    EXPECT_EQ(c.get(), 40 + n) << n;
    c.set(nullptr);
    EXPECT_EQ(c.get(), 40 + n) << n;
    ++n;
  }
  EXPECT_EQ(DD().ddTraceLevel.load(), getDdTraceLevel());
  setDdAISessionId("77");
  EXPECT_EQ(DD().sessionID.load(), 77);
  setDdRetainChanges("5");
  EXPECT_EQ(isRemoveAutoInstrMethods(), 1);
  setDdRetainChanges("0");
  EXPECT_EQ(isRemoveAutoInstrMethods(), 0);
  setDdInstrPct("12.5");
  setDdRemoveInstrPct("7.25abc");
  EXPECT_FLOAT_EQ(getAutoInstrPct(), 12.5f);
  EXPECT_FLOAT_EQ(getAutoDeInstrPct(), 7.25f);
  setDdStartAITime(1000);
  setDdEndAITime(61000);
  setDdIntervalTime(60000);
  EXPECT_EQ(DD().ddStartAITime.load(), 1000);
  EXPECT_EQ(getDdEndAITime(), 61000);
  EXPECT_EQ(getDdIntervalTime(), 60000);
  setBtName("Checkout");
  EXPECT_EQ(str(DD().btname), "Checkout");
  setBtName(nullptr);
  EXPECT_EQ(DD().btname, nullptr);
}

// A host thread reads the settings while the control thread applies files and the host sets the BT name.
TEST(DynamicSettings, AccessorsRaceWithNothing) {
  StartedAgent agent;
  initQXDynamicSettings();
  std::atomic<bool> done{false};
  std::thread host([&] {
    long long sum = 0;
    for (int i = 0; !done.load(); ++i) {
      sum += getDdTraceLevel() + getDdCompletionMode() + getDdIntervalTime() + isRemoveAutoInstrMethods();
      setBtName(i % 2 ? "Checkout" : nullptr);
    }
    EXPECT_GE(sum, 0);
  });
  for (int i = 0; i < 200; ++i)
    parseDynamicSettingsFile("DDTraceLevel=2\nDDAcknowledgemode=1%0%1\nDDRetainchanges=1\nBT=Cart\nduration=60\n");
  done = true;
  host.join();
  EXPECT_EQ(getDdTraceLevel(), 2);
  EXPECT_EQ(getDdIntervalTime(), 60000);
}
