// Tag and attribute definitions, their resolvers and the tag scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "QXBCISettings.h"
#include "qx_agent.h"
#include "qx_agent_settings.h"
#include "qx_agent_tags.h"
#include "qxlb_hashMapMethod.h"
#include "support/agent_fixture.h"
#include "support/scoped_env.h"

using qxtest::ScopedEnv;
using qxtest::StartedAgent;

namespace {

using qxtest::bci;

struct TagAgent : StartedAgent {
  std::string scripts;
  TagAgent() : scripts(home.agentDir() + "/scripts") {
    bci().taglist = create_hashmap(QXProxyInstance->control_pool);
    bci().attributelist = create_hashmap(QXProxyInstance->control_pool);
    QXProxyInstance->propfilelist = create_hashmap(QXProxyInstance->control_pool);
  }
  // A reading ends by emptying its parameter list; these tests parse without one.
  ~TagAgent() { FREE_PROPFILELIST(QXProxyInstance->propfilelist); }
  std::string file(const std::string& relative, const std::string& content) {
    home.writeFile(relative, content);
    return home.agentDir() + "/" + relative;
  }
  void script(const std::string& name, const std::string& body) { file("scripts/" + name, body); }

  // The resolved values of the tag list after parsing and resolving `definitions`.
  std::map<std::string, std::string> resolve(const std::string& definitions, apr_hash_t* list = nullptr) {
    if (!list) list = bci().taglist;
    std::string text = definitions;
    ParseTags(text.data(), list, QXProxyInstance->propfilelist);
    processTags(list);
    std::map<std::string, std::string> out;
    for (QXTag_t* t : qxTagsOf(list))
      if (t->resolvedValue) out[t->tagName] = t->resolvedValue;
    return out;
  }
  QXTag_t* tag(const char* name) { return static_cast<QXTag_t*>(search_hashmap(name, bci().taglist)); }
};

using Values = std::map<std::string, std::string>;

}  // namespace

TEST(Tags, InlineAndEnvironment) {
  ScopedEnv env{{"QX_TEST_DC", "eu-west"}};
  TagAgent agent;
  EXPECT_EQ(agent.resolve("dc=inline:eu-west,home=env:QX_TEST_DC,unset=env:QX_TEST_NOT_SET,,bad,none=,x=other:y"),
            (Values{{"dc", "eu-west"}, {"home", "eu-west"}}));
  // Definitions that were accepted stay in the list without a value.
  EXPECT_NE(agent.tag("unset"), nullptr);
  EXPECT_NE(agent.tag("x"), nullptr);
  EXPECT_EQ(agent.tag("bad"), nullptr);
}

TEST(Tags, DefinitionParts) {
  TagAgent agent;
  agent.resolve("a=prop:field:/first:/second,b=inline::x,c=inline:v=w");
  QXTag_t* a = agent.tag("a");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name_space, "prop");
  EXPECT_STREQ(a->tagField, "field");
  EXPECT_STREQ(a->tagParam, "/second");
  EXPECT_STREQ(agent.tag("b")->tagField, "x");
  EXPECT_STREQ(agent.tag("c")->resolvedValue, "v=w");
  std::string longName(300, 'n');
  agent.resolve(longName + "=inline:1," + longName + "=inline:2");
  QXTag_t* cut = agent.tag(longName.substr(0, 254).c_str());
  ASSERT_NE(cut, nullptr);
  EXPECT_STREQ(cut->resolvedValue, "1");
  std::string longValue(300, 'v');
  EXPECT_EQ(agent.resolve("long=inline:" + longValue)["long"].size(), 254u);
}

TEST(Tags, NameClashesKeepTheFirstDefinition) {
  TagAgent agent;
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  EXPECT_EQ(agent.resolve("a=inline:1,a=inline:2,Technology=inline:x,TECHNOLOGY=inline:y"), (Values{{"a", "1"}}));
  Values attrs = agent.resolve("a=inline:3,b=inline:4,b=inline:5", bci().attributelist);
  EXPECT_EQ(attrs, (Values{{"b", "4"}}));
  std::string trace = agent.traceText();
  EXPECT_NE(trace.find("Tag Technology exists in the fixed tag list."), std::string::npos);
  EXPECT_NE(trace.find("Tag a exists in the static tag list."), std::string::npos);
  EXPECT_NE(trace.find("Tag b exists in the static attribute list."), std::string::npos);
  EXPECT_EQ(TagExistsinStaticList(""), 1);
  EXPECT_EQ(TagExistsinStaticList("new"), 0);
  EXPECT_EQ(searchTagKey("A", bci().taglist), 0);
  EXPECT_EQ(searchTagKey("a", nullptr), 0);
}

TEST(Tags, SettingsFileKey) {
  TagAgent agent;
  std::string conf = agent.file("config/qxsettings.conf", "# c\nagentTraceLevel=4\r\nagentTraceLevel=5\n");
  EXPECT_EQ(std::string(qxSettingsFilePath()), conf);
  EXPECT_EQ(agent.resolve("ver=qxs:agentTraceLevel,miss=qxs:nothing"), (Values{{"ver", "4"}}));
  // Before the settings path is known, the tag's parameter names the file.
  qxSettingsFilePath()[0] = 0;
  std::string other = agent.file("other.conf", "k=from-other\n");
  EXPECT_EQ(agent.resolve("o=qxs:k:" + other), (Values{{"o", "from-other"}, {"ver", "4"}}));
  EXPECT_EQ(std::string(qxSettingsFilePath()), other);
}

TEST(Tags, OnePropertiesReadServesEveryTagOfTheFile) {
  TagAgent agent;
  std::string props = agent.file("app.properties", "# c\na: 1\n b=2\nxc=3\nkey=a:b\n");
  Values v = agent.resolve("x=prop:a:" + props + ",y=prop:b:" + props + ",z=prop:c:" + props + ",k=prop:key:" + props +
                           ",n=prop:a");
  EXPECT_EQ(v, (Values{{"x", "1"}, {"y", "2"}, {"k", "b"}}));
  EXPECT_EQ(agent.tag("x")->c_file + agent.tag("y")->c_file, 4);  // both filled by the shared read
  EXPECT_EQ(agent.tag("z")->c_file, 1);
}

TEST(Tags, PropertiesKeyLookup) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"a: 1", "a", "1"},         {"a=1", "a", "1"},           {"x a = 1", "a", "1"},
      {"xa=1\na=2", "a", "2"},    {"a", "a", nullptr},         {"a=\na=3", "a", "3"},
      {"a=b:c", "a", "c"},        {"a=1\r\n", "a", "1\r"},     {"\n\n\tb:\t 7", "b", "7"},
      {"", "a", nullptr},
  };
  for (const Case& c : cases) {
    char* v = search_keyword_propfile(c.text, c.key);
    if (c.value)
      EXPECT_STREQ(v, c.value) << c.text;
    else
      EXPECT_EQ(v, nullptr) << c.text;
    free(v);
  }
  std::string longValue = "k=" + std::string(400, 'v');
  char* v = search_keyword_propfile(longValue.c_str(), "k");
  EXPECT_EQ(std::strlen(v), 254u);
  free(v);
}

TEST(Tags, SystemFacts) {
  TagAgent agent;
  std::string osRelease = agent.file("os-release", "NAME=X\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  qxOsReleasePath = osRelease.c_str();
  agent.script("script.sh", "echo \"sys-$1\"\n");
  agent.script("os.sh", "echo \"param-$1\"\n");
  Values v = agent.resolve("os=sys:OS,t=sys:agentType,m=sys:MACHINETYPE,ver=sys:version,other=sys:uptime,p=sys:OS:" +
                           agent.scripts + "/os.sh");
  EXPECT_EQ(v, (Values{{"os", "Debian GNU/Linux 12 (bookworm)"},
                       {"t", "PHP"},
                       {"m", "Linux"},
                       {"ver", "v1.0.0"},
                       {"other", "sys-uptime"},
                       {"p", "param-OS"}}));
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {{"PRETTY_NAME=Plain\n", "Plain"}, {"NAME=x\n", nullptr}, {"pretty_name=\"a\"\n", nullptr}};
  for (const Case& c : cases) {
    agent.file("os-release", c.text);
    char* os = OSTag();
    if (c.expected)
      EXPECT_STREQ(os, c.expected);
    else
      EXPECT_EQ(os, nullptr);
    free(os);
  }
  qxOsReleasePath = "/etc/os-release";
}

TEST(Tags, CloudMetadataScripts) {
  ScopedEnv env{{"TRV_APP_AGENT_ENV_NAME", "staging"}};
  TagAgent agent;
  agent.script("awsmetadataresolver.sh", "echo \"aws:$1:$2:$#\"\n");
  agent.script("gcpmetadataresolve.sh", "echo \"gcp:$1:$#\"\n");
  agent.script("azuremetadataresolve.sh", "echo \"azure:$1:$#\"\n");
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  Values v = agent.resolve("region=aws:region,zone=gcp:zone,sub=azure:sub,pod=k8s:pod");
  EXPECT_EQ(v, (Values{{"region", "aws:region:staging:2"}, {"zone", "gcp:zone:1"}, {"sub", "azure:sub:1"}}));
  EXPECT_NE(agent.traceText().find("other field is mandatory while resolving k8s"), std::string::npos);
}

TEST(Tags, ParameterFileKinds) {
  TagAgent agent;
  struct Case {
    const char* name;
    const char* content;
    int kind;
  } cases[] = {
      {"a.txt", "x", QX_FILE_PROPERTIES}, {"a.PROPERTIES", "x", QX_FILE_PROPERTIES}, {"a.conf", "", QX_FILE_PROPERTIES},
      {"a.sh", "", QX_FILE_SCRIPT},       {"a.bat", "", QX_FILE_SCRIPT},            {"a.Json", "", QX_FILE_JSON},
      {"a.xml", "{", QX_FILE_UNKNOWN},    {"noext1", "{\"a\":1}", QX_FILE_JSON},    {"noext2", "#!/bin/bash", QX_FILE_SCRIPT},
      {"noext3", "@echo off", QX_FILE_SCRIPT},
      {"noext4", "# c\na=1\nb: 2\n\n c=3\nd=4\ne=5\nno separator\n", QX_FILE_PROPERTIES},
      {"noext5", "a=1\nno separator\n", QX_FILE_UNKNOWN},
      {"noext6", "", QX_FILE_UNKNOWN},
  };
  for (const Case& c : cases) {
    std::string path = agent.file("kinds/" + std::string(c.name), c.content);
    EXPECT_EQ(filetype(path.c_str()), c.kind) << c.name;
  }
  EXPECT_EQ(filetype((agent.home.agentDir() + "/kinds/absent.txt").c_str()), QX_FILE_UNKNOWN);
  EXPECT_EQ(filetype(nullptr), QX_FILE_UNKNOWN);
}

TEST(Tags, CloudTagsWithAParameterFollowItsKind) {
  TagAgent agent;
  std::string props = agent.file("cloud/meta", "region=eu-central-1\nzone=b\n");
  agent.script("meta.sh", "echo \"script:$1\"\n");
  std::string json = agent.file("cloud/meta.json", "{\"acct\":\"42\"}");
  agent.script("jsonfilemetadataresolve.sh", "if [ \"$2\" = acct ]; then echo 42; else echo null; fi\n");
  Values v = agent.resolve("r=aws:region:" + props + ",z=k8s:zone:" + props + ",s=gcp:x:" + agent.scripts +
                           "/meta.sh,a=azure:acct:" + json + ",n=json:none:" + json + ",j=json:acct:" + json);
  EXPECT_EQ(v, (Values{{"r", "eu-central-1"}, {"z", "b"}, {"s", "script:x"}, {"a", "42"}, {"j", "42"}}));
}

TEST(Tags, ScriptOutputRules) {
  TagAgent agent;
  struct Case {
    const char* body;
    const char* value;
  } cases[] = {
      {"echo first; echo second\n", "second"},
      {"true\n", nullptr},
      {"echo last; echo\n", nullptr},
      {"printf 'no newline'\n", "no newline"},
      {"echo \"${QXHOME:-empty}-${HOME:-empty}\"\n", "empty-empty"},
      {"echo err >&2; echo out\n", "out"},
  };
  char tmp[] = "/tmp/qxtags-XXXXXX";
  ASSERT_NE(mkdtemp(tmp), nullptr);
  ScopedEnv env{{"TMPDIR", tmp}};
  for (const Case& c : cases) {
    agent.script("t.sh", c.body);
    char* v = scriptRes((agent.scripts + "/t.sh").c_str(), "arg", 0);
    if (c.value)
      EXPECT_STREQ(v, c.value) << c.body;
    else
      EXPECT_EQ(v, nullptr) << c.body;
    free(v);
  }
  // Each run's output file is gone afterwards.
  EXPECT_TRUE(qxtest::listDir(tmp).empty());
  rmdir(tmp);
}

TEST(Tags, ScriptsRunOnlyFromTheAgentsScriptsFolder) {
  TagAgent agent;
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  std::string outside = agent.home.root() + "/evil.sh";
  agent.home.writeFile("../evil.sh", "echo ran > \"$0.ran\"; echo evil\n");
  agent.script("ok.sh", "echo \"[$1]\"\n");
  mkdir(agent.scripts.c_str(), 0755);
  ASSERT_EQ(symlink(outside.c_str(), (agent.scripts + "/link.sh").c_str()), 0);
  std::string marker = agent.home.root() + "/pwned";
  Values v = agent.resolve("a=sys:x:" + outside + ",b=sys:x:" + agent.scripts + "/link.sh,c=sys:x:" + agent.scripts +
                           "/../../evil.sh,d=sys:$(touch " + marker + "):" + agent.scripts + "/ok.sh");
  EXPECT_EQ(v, (Values{{"d", "[$(touch " + marker + ")]"}}));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_NE(access((outside + ".ran").c_str(), F_OK), 0);
  EXPECT_NE(agent.traceText().find("is not a file of the agent's scripts folder; not run"), std::string::npos);
  EXPECT_EQ(scriptRes(nullptr, "x", 0), nullptr);
}
