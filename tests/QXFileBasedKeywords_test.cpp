// Handlers of delivered files that write or keep things: the critical list, the
// proxy cache, the agent files, the copies for a go agent, directory creation,
// the BT error rules.
#include "QXFileBasedKeywords.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "QXKeywordFileFetch.h"
#include "QXSys.h"
#include "qx_agent.h"
#include "support/agent_fixture.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/wait_bound.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qxtest::StartedAgent;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> criticalList() {
  const Server_t& s = QXProxyInstance->server;
  return std::vector<std::string>(s.criticalFileList, s.criticalFileList + s.numcriticalFile);
}

// The instance's agent name for a test: the start-up one comes back afterwards.
struct AgentNameAs {
  explicit AgentNameAs(char* name) : kept(QXProxyInstance->agentName) { QXProxyInstance->agentName = name; }
  ~AgentNameAs() { QXProxyInstance->agentName = kept; }
  char* kept;
};

// The proxy home of a test: set while it lives.
struct ProxyHome {
  explicit ProxyHome(const std::string& dir) : path(dir + "/proxy") { QXProxy.qxHomePath = strdup(path.c_str()); }
  ~ProxyHome() {
    std::free(QXProxy.qxHomePath);
    QXProxy.qxHomePath = nullptr;
  }
  std::string path;
};

}  // namespace

TEST(CriticalFileList, Lines) {
  StartedAgent agent;
  setDefaultCriticalFile();
  EXPECT_EQ(criticalList(), (std::vector<std::string>{"QXEntryPointsFile", "BTRuleConfig"}));
  setqxCriticalFileList("#comment\nQXEntryPointsFile\n");
  EXPECT_EQ(criticalList(), std::vector<std::string>{"QXEntryPointsFile"});
  setqxCriticalFileList("\n\n\n");  // no names: the list stays
  EXPECT_EQ(criticalList(), std::vector<std::string>{"QXEntryPointsFile"});
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "k" + std::to_string(i) + "\n";
  setqxCriticalFileList(twelve.c_str());
  EXPECT_EQ(criticalList().size(), 10u);
  setqxCriticalFileList("BTRuleConfig\r\n");
  EXPECT_EQ(isCriticalFile("BTRuleConfig"), 0);
  EXPECT_EQ(isCriticalFile("BTRuleConfig\r"), 1);
}

// The cache is private: directories 0700, files 0600, plain names only, no links followed.
TEST(ProxyCache, WritesPlainNamesPrivately) {
  StartedAgent agent;
  ProxyHome home(agent.home.root());
  char name[] = "agent1";
  AgentNameAs named(name);
  dumpDataInFile("BTTConfig", "abc\0def", 7);
  const fs::path file = home.path + "/.cache/agent1/BTTConfig";
  EXPECT_EQ(readFile(file), std::string("abc\0def", 7));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(home.path + "/.cache"), 0700u);
  EXPECT_EQ(modeOf(home.path + "/.cache/agent1"), 0700u);
  dumpDataInFile("BTTConfig", "new", 3);
  EXPECT_EQ(readFile(file), "new");
  for (const char* bad : {"../escape", ".", "..", "a/b", "sp ace"}) {
    dumpDataInFile(bad, "x", 1);
    EXPECT_FALSE(fs::exists(home.path + "/escape")) << bad;
  }
  char badAgent[] = "..";
  QXProxyInstance->agentName = badAgent;
  dumpDataInFile("BTTConfig", "x", 1);
  EXPECT_FALSE(fs::exists(home.path + "/BTTConfig"));
  // A cache directory that is a link, or that others may write, is refused.
  char other[] = "agent2";
  QXProxyInstance->agentName = other;
  fs::create_directories(agent.home.root() + "/elsewhere");
  fs::create_symlink(agent.home.root() + "/elsewhere", home.path + "/.cache/agent2");
  dumpDataInFile("BTTConfig", "x", 1);
  EXPECT_TRUE(fs::is_empty(agent.home.root() + "/elsewhere"));
  char open[] = "agent3";
  QXProxyInstance->agentName = open;
  fs::create_directories(home.path + "/.cache/agent3");
  chmod((home.path + "/.cache/agent3").c_str(), 0777);
  dumpDataInFile("BTTConfig", "x", 1);
  EXPECT_FALSE(fs::exists(home.path + "/.cache/agent3/BTTConfig"));
}

// A cache folder that the proxy's user does not own alone is refused, whoever made it: a
// group-writable folder, a folder of another user, a linked ".cache".
TEST(ProxyCache, RefusesFoldersOthersOwnOrMayWrite) {
  StartedAgent agent;
  ProxyHome home(agent.home.root());
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  char group[] = "grouped";
  AgentNameAs named(group);
  fs::create_directories(home.path + "/.cache/grouped");
  chmod((home.path + "/.cache").c_str(), 0700);
  chmod((home.path + "/.cache/grouped").c_str(), 0770);
  dumpDataInFile("BTTConfig", "x", 1);
  EXPECT_FALSE(fs::exists(home.path + "/.cache/grouped/BTTConfig"));
  EXPECT_NE(agent.traceText().find("Cache folder '" + home.path + "/.cache/grouped' is refused"), std::string::npos);
  if (geteuid() == 0) {
    char foreign[] = "foreign";
    QXProxyInstance->agentName = foreign;
    fs::create_directories(home.path + "/.cache/foreign");
    chmod((home.path + "/.cache/foreign").c_str(), 0700);
    ASSERT_EQ(chown((home.path + "/.cache/foreign").c_str(), 65534, 65534), 0);
    dumpDataInFile("BTTConfig", "x", 1);
    EXPECT_FALSE(fs::exists(home.path + "/.cache/foreign/BTTConfig"));
  }
  // ".cache" itself a link to a folder of the right mode: refused, nothing written behind it.
  fs::remove_all(home.path + "/.cache");
  fs::create_directories(agent.home.root() + "/decoy");
  chmod((agent.home.root() + "/decoy").c_str(), 0700);
  fs::create_directory_symlink(agent.home.root() + "/decoy", home.path + "/.cache");
  char plain[] = "plain";
  QXProxyInstance->agentName = plain;
  dumpDataInFile("BTTConfig", "x", 1);
  EXPECT_TRUE(fs::is_empty(agent.home.root() + "/decoy"));
  EXPECT_NE(agent.traceText().find("Cache folder '" + home.path + "/.cache' is refused"), std::string::npos);
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
}

// Outside the proxy process nothing is cached.
TEST(ProxyCache, NothingInAnAgent) {
  StartedAgent agent;
  char name[] = "agent1";
  AgentNameAs named(name);
  dumpDataInFile("BTTConfig", "abc", 3);
  EXPECT_FALSE(fs::exists(agent.home.agentDir() + "/.cache"));
}

TEST(GoAgentCopy, NamedByKeywordProcessAndPid) {
  StartedAgent agent;
  const std::string home = QXProxyInstance->QXSys.qxHomePath;
  fs::create_directories(home + "/.cache");
  chmod((home + "/.cache").c_str(), 0700);
  dumpFileforGoAgent("instrProfile", "one", 3);
  dumpFileforGoAgent("instrProfile", "two", 3);
  dumpFileforGoAgent("QXEntryPointsFile", "ep", 2);
  char* comm = get_proces_name();
  ASSERT_NE(comm, nullptr);
  EXPECT_EQ(std::string(comm).find('\n'), std::string::npos);
  std::free(comm);
  int files = 0;
  std::string profile;
  for (const auto& e : fs::directory_iterator(home + "/.cache")) {
    ++files;
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.find("_" + std::to_string(QXProxyInstance->processID > 0 ? QXProxyInstance->processID : getpid())) !=
                std::string::npos)
        << name;
    if (name.rfind("instrProfile_", 0) == 0) profile = readFile(e.path());
    EXPECT_EQ(modeOf(e.path()), 0600u);
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(profile, "two");
}

// Agent files configure what the language agent loads: only a verified secure websocket may write them.
TEST(AgentFiles, WrittenOnlyOverSecureWebsocket) {
  for (auto transport : {qxtest::CollectorTransport::Tcp, qxtest::CollectorTransport::Wss}) {
    qxtest::CollectorRun run(transport);
    qxtest::FileService files(run.collector());
    ASSERT_TRUE(run.collector().waitForConnections(qxtest::ConnKind::Control, 1, qxtest::kWait));
    const std::string home = QXProxyInstance->QXSys.qxHomePath;
    fs::create_directories(home + "/config");
    files.serveFile("qxModuleFile", "a=1\n");
    ASSERT_TRUE(run.start(std::string(qxtest::kCaptureAll) + "qxModuleFile=" + files.valueFor("qxModuleFile")));
    const fs::path conf = home + "/config/modules.conf";
    if (transport == qxtest::CollectorTransport::Wss) {
      EXPECT_EQ(readFile(conf), "a=1");
      EXPECT_EQ(modeOf(conf), 0640u);
    } else {
      EXPECT_FALSE(fs::exists(conf));
      const std::string text = "Agent file 'modules.conf' not written: the collector connection is not a secure websocket.";
      EXPECT_TRUE(run.collector().waitForLine(qxtest::ConnKind::Control, [&](const std::string& l) { return l == text; }, qxtest::kWait));
    }
  }
}

// A text with a NUL byte reaches no reader.
TEST(FileDispatch, NulByteIsRefused) {
  StartedAgent agent;
  setDefaultCriticalFile();
  useFileBasedKeyword("QXEntryPointsFile\0x", 19, "qxCriticalFileList", 90);
  EXPECT_EQ(criticalList().size(), 2u);
  EXPECT_NE(agent.traceText().find("holds a NUL byte: not applied"), std::string::npos);
  useFileBasedKeyword("OnlyThis", 8, "qxCriticalFileList", 90);
  EXPECT_EQ(criticalList(), std::vector<std::string>{"OnlyThis"});
}

// Interface instrumentation is targeted by exactly "1"; anything else turns it off.
TEST(InterfaceInstrumentation, OnlyOneTargetsInterfaces) {
  StartedAgent agent;
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  struct Case {
    const char* value;
    char targeted;
    const char* line;
  } cases[] = {
      {"1", 1, "InterfaceInstrumentation : interface instrumentation enabled"},
      {"0", 0, "InterfaceInstrumentation : interface instrumentation disabled"},
      {"1", 1, nullptr},
      {"11", 0, nullptr},
      {"1 ", 0, nullptr},
      {"", 0, nullptr},
      {nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    parseInterfaceInstrumentation(c.value);
    EXPECT_EQ(QXProxyInstance->QXInterfaceProcessor.isInterfacesTargeted, c.targeted) << (c.value ? c.value : "null");
    if (c.line) EXPECT_NE(agent.traceText().find(c.line), std::string::npos) << c.line;
  }
}

// The delay-method setting: from, to (raised to from when below it) and the method; a value of
// another form leaves the setting as it was and says why.
TEST(DelayMethodSetting, RangeAndMethodOrARefusal) {
  StartedAgent agent;
  const DelayMethodPropProperties& d = QXProxyInstance->delayMethodProp;
  DelayMethodPropPropertiesInit();
  EXPECT_EQ(d.methodName, nullptr);
  EXPECT_EQ(d.fromRange, 0);
  EXPECT_EQ(d.toRange, -1);
  setDelayMethodKeyword("5:2:1%20a.B.c", "putDelayInMethod", 0);
  ASSERT_NE(d.methodName, nullptr);
  EXPECT_STREQ(d.methodName, "a.B.c");
  EXPECT_EQ(d.fromRange, 5);
  EXPECT_EQ(d.toRange, 5);
  setDelayMethodKeyword("10:250:0%20com.shop.Cart.pay", "putDelayInMethod", 0);
  EXPECT_STREQ(d.methodName, "com.shop.Cart.pay");
  EXPECT_EQ(d.fromRange, 10);
  EXPECT_EQ(d.toRange, 250);
  struct Refusal {
    const char* value;
    const char* line;
  } refusals[] = {
      {"5:9:1", "Invalid Keyword putDelayInMethod [5:9:1]."},
      {"5:9:1%20", "Invalid Keyword putDelayInMethod [5:9:1]. MethodName is not given"},
      {"5:9%20a.B.c", "Invalid number fields provided for keyword - putDelayInMethod,expected value is "
                      "putDelayInMethod=<from:to:IsAutoInstrument>%20<FQM>."},
      {"5::9%20a.B.c", nullptr},  // empty parts do not count
  };
  for (const Refusal& r : refusals) {
    setDelayMethodKeyword(r.value, "putDelayInMethod", 0);
    EXPECT_STREQ(d.methodName, "com.shop.Cart.pay") << r.value;
    EXPECT_EQ(d.fromRange, 10) << r.value;
    EXPECT_EQ(d.toRange, 250) << r.value;
    if (r.line) EXPECT_NE(agent.traceText().find(r.line), std::string::npos) << r.line;
  }
  DelayMethodPropPropertiesInit();
  EXPECT_EQ(d.methodName, nullptr);
  EXPECT_EQ(d.toRange, -1);
}

TEST(KeywordSetters, BtErrorRulesFile) {
  StartedAgent agent;
  const char* marks = qxtest::A().QXBCISetting.btErrorArray;
  struct Case {
    const char* content;
    int code;
    char mark;
  } cases[] = {
      {"0|1|x|200|299|y\n", 250, 'F'},
      {"0|0|x|404|404|y\n", 404, 'T'},
      {"1|1|x|300|399|y\n", 300, 'T'},               // line not applied
      {"0|1|x|100|199|y|extra|more\n", 150, 'F'},    // fields past the sixth ignored
      {"0|0|x|100|100|y\r\n0|0|x|101|101|y", 101, 'T'},  // CR stays part of the field
      {"0|0|x|500|600|y\n0|0|x|450|450|y\n", 450, 'F'},  // 600: range error, the rest not read
      {"0|0||460|460|y\n", 460, 'F'},                  // empty field: format error
      {"0|0|x|470|470|y\n\n0|0|x|471|471|y\n", 471, 'F'},  // an empty line ends the parse
      {"0|0|x|470|470|y\n\n", 470, 'T'},
      {"0|0|x|-1|5|y\n", 3, 'T'},                      // below 0: range error before any change
      {"0|1|x|599|599|y\n", 599, 'F'},
      {"0|0|x|599|0|y\n", 599, 'F'},                   // low above high: nothing
  };
  for (const Case& c : cases) {
    parseBtError(c.content);
    EXPECT_EQ(marks[c.code], c.mark) << c.content;
  }
  EXPECT_EQ(marks[0], 'T');
  const std::string trace = agent.traceText(0) + agent.traceText(1);
  EXPECT_NE(trace.find("out of range, Range should be in between 0-599"), std::string::npos);
  EXPECT_NE(trace.find("Content '0|0||460|460|y' is not in proper format."), std::string::npos);
  parseBtError(nullptr);
}
