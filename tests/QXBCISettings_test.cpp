// Agent identity and collector settings, the tags JSON and the registration lines.
#include "QXBCISettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qx_agent.h"
#include "qx_agent_protocols.h"
#include "qx_agent_settings.h"
#include "qx_agent_tags.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "support/agent_fixture.h"
#include "support/scoped_env.h"
#include "QXSys.h"

using qxtest::ScopedEnv;
using qxtest::StartedAgent;

namespace {

using qxtest::app;
using qxtest::bci;

// A resolved tag put straight into a list.
void addTag(apr_hash_t* list, const std::string& name, const char* value) {
  auto* tag = static_cast<QXTag_t*>(calloc(1, sizeof(QXTag_t)));
  tag->tagName = strdup(name.c_str());
  tag->name_space = strdup("inline");
  tag->resolvedValue = value ? strdup(value) : nullptr;
  modify_hashmap(tag->tagName, tag, list);
}

// A tag list of the test's own, released with its records at the end.
struct OwnedList {
  apr_hash_t* list = create_hashmap(QXProxyInstance->control_pool);
  ~OwnedList() { FREE_HASHLIST(list); }
  operator apr_hash_t*() const { return list; }
};

// "prefix:k=v;k=v..." split into its prefix and fields.
struct Line {
  std::string prefix;
  std::vector<std::pair<std::string, std::string>> fields;
};

Line parseLine(const std::string& text) {
  Line line;
  size_t colon = text.find(':');
  line.prefix = text.substr(0, colon + 1);
  std::string rest = text.substr(colon + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(';', start);
    std::string field = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = field.find('=');
    line.fields.emplace_back(field.substr(0, eq), eq == std::string::npos ? "" : field.substr(eq + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return line;
}

std::vector<std::string> keysOf(const Line& line) {
  std::vector<std::string> keys;
  for (const auto& f : line.fields) keys.push_back(f.first);
  return keys;
}

std::map<std::string, std::string> valuesOf(const Line& line) {
  std::map<std::string, std::string> m;
  for (const auto& f : line.fields) m.emplace(f.first, f.second);
  return m;
}

}  // namespace

// ---- Identity ----

TEST(Identity, Defaults) {
  StartedAgent agent;
  EXPECT_STREQ(bci().serverIp, "127.0.0.1");
  EXPECT_STREQ(bci().machineType, "LinuxEx");
  EXPECT_EQ(bci().qxcPort, 443);
  EXPECT_EQ(bci().bciPort, 7990);
  EXPECT_EQ(bci().autoScalingMode, 2);
  EXPECT_EQ(bci().saasPort, 443);
  EXPECT_STREQ(bci().saasHost, QX_DEFAULT_SAAS_HOST);
  EXPECT_EQ(bci().stackSize, 512);
  EXPECT_EQ(bci().btErrorArray[0], 'T');
  EXPECT_EQ(bci().btErrorArray[399], 'T');
  EXPECT_EQ(bci().btErrorArray[400], 'F');
  EXPECT_EQ(bci().btErrorArray[599], 'F');
}

TEST(Identity, NamesAndTheirUnderscoreEncodedTwins) {
  StartedAgent agent;
  struct Case {
    const char* name;
    const char* encoded;
  } cases[] = {{"a_b", "a&#95;b"}, {"___", "&#95;&#95;&#95;"}, {"plain", "plain"}, {"", ""}};
  for (const Case& c : cases) {
    setTierName(c.name, nullptr, -1);
    setAppServerName(c.name, "qxAppServerHost", 59);
    EXPECT_STREQ(getTierName(), c.name);
    EXPECT_STREQ(getencodedTierName(), c.encoded);
    EXPECT_STREQ(getAppServerName(), c.name);
    EXPECT_STREQ(getencodedAppServerName(), c.encoded);
  }
  std::string many(600, '_');
  setTierName(many.c_str(), nullptr, -1);
  EXPECT_EQ(std::strlen(getencodedTierName()), 3000u);
  setTierName(nullptr, nullptr, -1);
  EXPECT_EQ(std::strlen(getTierName()), 600u);
}

TEST(Identity, InstanceName) {
  qxtest::AgentHome home;
  home.exportHome();
  agent_init(nullptr, 0, nullptr, nullptr, nullptr);
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  setAppName(nullptr, nullptr, -1);
  EXPECT_EQ(getAppName(), nullptr);
  setAppName("my_app", nullptr, -1);
  EXPECT_EQ(app().sameAppNameOccur, 0);
  const char* before = getAppName();
  setAppName("my_app", "appName", 25);
  EXPECT_EQ(app().sameAppNameOccur, 1);
  EXPECT_EQ(getAppName(), before);
  EXPECT_STREQ(getencodedAppName(), "my&#95;app");
  setAppName(nullptr, nullptr, -1);
  EXPECT_STREQ(getAppName(), "my_app");
  setAppName("other", nullptr, -1);
  EXPECT_STREQ(getAppName(), "other");
  EXPECT_STREQ(getencodedAppName(), "other");
  EXPECT_NE(qxtest::readFile(trace_log_key->log_file[0]).find("|Info|Instance name is still coming NULL"),
            std::string::npos);
}

TEST(Identity, CollectorAddress) {
  StartedAgent agent;
  struct Case {
    const char* host;
    int valid;
  } cases[] = {
      {"192.0.2.10", 1}, {"0.0.0.0", 1},  {"255.255.255.255", 1}, {"1..2.3.4", 1}, {".1.2.3.4.", 1},
      {"010.1.1.1", 1},  {"1.2.3", 0},    {"1.2.3.4.5", 0},       {"1.2.3.256", 0}, {"host.example", 0},
      {"", 0},           {"...", 0},      {"1.2.3.-4", 0},        {"1.2.3.4 ", 0},  {"1.2.3.99999999999", 0},
  };
  for (const Case& c : cases) {
    std::string copy = c.host;
    EXPECT_EQ(validate_ip(copy.data()), c.valid) << c.host;
    setQXCHost("198.51.100.1");
    setQXCHost(c.host);
    EXPECT_STREQ(getQXHost(), c.valid ? c.host : "198.51.100.1") << c.host;
  }
  EXPECT_EQ(validate_ip(nullptr), 0);
  EXPECT_EQ(validate_number(""), 1);
  EXPECT_EQ(validate_number("12a"), 0);
  EXPECT_NE(agent.traceText().find("|CONTROL_THREAD|"), std::string::npos);
  EXPECT_NE(agent.traceText().find("|Error|Invalid QXC IP - host.example"), std::string::npos);
  setQXCPort(7892);
  resetQXCHostAndPort();
  EXPECT_EQ(getQXHost(), nullptr);
  EXPECT_EQ(getQXCPort(), 443);
}

TEST(Identity, SaasHostAndPort) {
  StartedAgent agent;
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {{"h:8443", "h", 8443}, {"nocolon", "127.0.0.1", 443}, {"h:", "h", 0}, {":1", "", 1}, {"h:x", "h", 0}};
  for (const Case& c : cases) {
    std::string text = c.text;
    setSaasHostPort(text.c_str());
    EXPECT_STREQ(bci().saasHost, c.host) << c.text;
    EXPECT_EQ(bci().saasPort, c.port) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

TEST(Identity, NumericSetters) {
  StartedAgent agent;
  setQXC_TCP_Port(7892);
  EXPECT_EQ(bci().qxcPort, 7892);
  EXPECT_EQ(bci().qxc_TCP_Port, 0);
  setQXC_WS_Port(80);
  setQXC_WSS_Port(443);
  setBCIPort(1234);
  setTierID(5, nullptr, -1);
  setServerID(6, nullptr, -1);
  setAppID(7, nullptr, -1);
  setLastModifiedDate(11);
  setPrevEditedSize(12);
  EXPECT_EQ(bci().qxc_WS_Port, 80);
  EXPECT_EQ(bci().qxc_WSS_Port, 443);
  EXPECT_EQ(getBCIPort(), 1234);
  EXPECT_EQ(getTierID(), 5);
  EXPECT_EQ(getServerID(), 6);
  EXPECT_EQ(getAppID(), 7);
  EXPECT_EQ(getLastModifiedDate(), 11);
  EXPECT_EQ(getPrevEditedSize(), 12);
  struct Case {
    const char* text;
    int value;
  } numbers[] = {{"5", 5}, {"  -3", -3}, {"+4x", 4}, {"x", 0}};
  for (const Case& c : numbers) {
    setPastLogTime(c.text);
    setProtoVer(c.text);
    EXPECT_EQ(bci().pastLog, c.value) << c.text;
    EXPECT_EQ(bci().ProtoVer, c.value) << c.text;
  }
  bci().autoScalingMode = 2;
  for (int mode : {4, -1}) setAutoScalingMode(mode);
  EXPECT_EQ(bci().autoScalingMode, 2);
  EXPECT_NE(agent.traceText().find("|Error|AutoScalingMode value '4' is out of range, setting its default value '2'"),
            std::string::npos);
  setAutoScalingMode(0);
  EXPECT_EQ(bci().autoScalingMode, 0);
  setAutoScalingMode(3);
  EXPECT_EQ(bci().autoScalingMode, 3);
}

TEST(Identity, TextSettersKeepTheirOwnCopy) {
  StartedAgent agent;
  std::string text = "value";
  setAgentAppName(text.c_str());
  setEndPointPrefix(text.c_str());
  setTierAttr(text.c_str(), nullptr, -1);
  setProjKey(text.c_str());
  text[0] = 'X';
  EXPECT_STREQ(bci().agentAppName, "value");
  EXPECT_STREQ(bci().endPointPrefix, "value");
  EXPECT_STREQ(bci().tierAttr, "value");
  EXPECT_STREQ(bci().projectKey, "value");
  setAuthtoken(nullptr);
  EXPECT_STREQ(bci().authToken, "NA");
  setAuthtoken("tok");
  setAuthtoken(bci().authToken);
  EXPECT_STREQ(bci().authToken, "tok");
}

TEST(Identity, MachineType) {
  StartedAgent agent;
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"# Darwin in a comment\nNAME=Debian\n", "LinuxEx"},
      {"NAME=AIX\n", "UNIX"},
      {" Solaris after a blank\n", "LinuxEx"},
      {"ID=hp-ux\n", "UNIX"},
  };
  std::string path = agent.home.root() + "/os-release";
  qxOsReleasePath = path.c_str();
  for (const Case& c : cases) {
    snprintf(bci().machineType, sizeof bci().machineType, "LinuxEx");
    agent.home.writeFile("../os-release", c.text);
    getMachineType();
    EXPECT_STREQ(bci().machineType, c.expected) << c.text;
  }
  // Once UNIX it stays so; without the file it falls back.
  agent.home.writeFile("../os-release", "NAME=Debian\n");
  getMachineType();
  EXPECT_STREQ(bci().machineType, "UNIX");
  unlink(path.c_str());
  getMachineType();
  EXPECT_STREQ(bci().machineType, "LinuxEx");
  EXPECT_NE(agent.traceText().find("Could not open file '" + path + "' in read mode.So Default LinuxEx is set"),
            std::string::npos);
  qxOsReleasePath = "/etc/os-release";
}

TEST(Identity, FreeStaticDataEmptiesBothLists) {
  StartedAgent agent;
  bci().taglist = create_hashmap(QXProxyInstance->control_pool);
  bci().attributelist = create_hashmap(QXProxyInstance->control_pool);
  addTag(bci().taglist, "a", "1");
  addTag(bci().attributelist, "b", "2");
  qxSetText(&bci().json_tag, "{\"a\":\"1\"}");
  FREE_STATIC_DATA();
  ASSERT_NE(bci().taglist, nullptr);
  EXPECT_EQ(apr_hash_count(bci().taglist), 0u);
  EXPECT_EQ(apr_hash_count(bci().attributelist), 0u);
  EXPECT_STREQ(bci().json_tag, "{\"a\":\"1\"}");
  FREE_HASHLIST(nullptr);
}

// ---- Tags JSON ----

TEST(TagsJson, EncodeTable) {
  StartedAgent agent;
  int mapped = 0;
  for (int i = 0; i < 256; ++i) mapped += app().QXSys.arTagEncode[i] != i;
  EXPECT_EQ(mapped, 10);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a b:c,d", "a_b_c_d"},       {"\t\"';{|}", "_______"}, {"caf\xc3\xa9", "caf\xc3\xa9"},
               {"x=y/z\\w", "x=y/z\\w"}, {"", ""}};
  for (const Case& c : cases) {
    std::string text = c.in;
    EncodeTagsandAttributes(text.data());
    EXPECT_EQ(text, c.out);
  }
}

TEST(TagsJson, SortIsBytewiseOverTheShorterKey) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> sorted;
  } cases[] = {
      {{"b", "a"}, {"a", "b"}},
      {{"ab", "a"}, {"ab", "a"}},
      {{"a", "ab"}, {"a", "ab"}},
      {{"c", "B", "a", "\xc3\xa9"}, {"B", "a", "c", "\xc3\xa9"}},
  };
  for (Case& c : cases) {
    std::vector<char*> keys, values;
    for (std::string& k : c.keys) keys.push_back(k.data());
    for (std::string& k : c.keys) values.push_back(k.data());
    sortTags(keys.data(), values.data(), static_cast<int>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(std::string(keys[i]), c.sorted[i]);
      EXPECT_EQ(values[i], keys[i]);  // the pairs move together
    }
  }
}

TEST(TagsJson, ExactCompactText) {
  StartedAgent agent;
  OwnedList list;
  addTag(list, "env", "prod");
  addTag(list, "dc", "eu west:1,2");
  addTag(list, "quote", "a\"b\\c/d\n");
  addTag(list, "empty", nullptr);
  char* json = convertTagsToJson(list, 1);
  EXPECT_STREQ(json, "{\"Technology\":\"PHP\",\"dc\":\"eu_west_1_2\",\"env\":\"prod\",\"quote\":\"a_b\\\\c/d\"}");
  free(json);
  // The stored records keep the encoded texts, and the list is found by them.
  QXTag_t* dc = static_cast<QXTag_t*>(search_hashmap("dc", list));
  ASSERT_NE(dc, nullptr);
  EXPECT_STREQ(dc->resolvedValue, "eu_west_1_2");
}

TEST(TagsJson, EncodedNamesBecomeTheKeys) {
  StartedAgent agent;
  OwnedList list;
  addTag(list, "my tag", "1");
  char* json = convertTagsToJson(list, 0);
  EXPECT_STREQ(json, "{\"my_tag\":\"1\"}");
  free(json);
  EXPECT_EQ(searchTagKey("my_tag", list), 1);
  EXPECT_EQ(apr_hash_count(list), 1u);
}

TEST(TagsJson, NamesEqualAfterEncodingGiveOneMember) {
  StartedAgent agent;
  OwnedList list;
  addTag(list, "a b", "first");
  addTag(list, "a_b", "second");
  std::vector<std::string> order;
  for (QXTag_t* t : qxTagsOf(list)) order.push_back(t->resolvedValue);
  char* json = convertTagsToJson(list, 0);
  EXPECT_EQ(std::string(json), "{\"a_b\":\"" + order.back() + "\"}");
  free(json);
  EXPECT_EQ(apr_hash_count(list), 1u);
}

TEST(TagsJson, Bounds) {
  StartedAgent agent;
  OwnedList list;
  for (int i = 0; i < 130; ++i) addTag(list, "t" + std::to_string(1000 + i), "v");
  char* json = convertTagsToJson(list, 1);
  nlohmann::json parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed.size(), 128u);
  EXPECT_EQ(parsed["Technology"], "PHP");
  free(json);

  OwnedList empty;
  json = convertTagsToJson(empty, 1);
  EXPECT_STREQ(json, "{\"Technology\":\"PHP\"}");
  free(json);
  EXPECT_EQ(convertTagsToJson(empty, 0), nullptr);
  EXPECT_EQ(convertTagsToJson(nullptr, 0), nullptr);

  setAgentType("Go lang");
  json = convertTagsToJson(empty, 1);
  EXPECT_STREQ(json, "{\"Technology\":\"Go lang\"}");
  free(json);
  setAgentType(nullptr);
  json = convertTagsToJson(empty, 1);
  EXPECT_STREQ(json, "{}");
  free(json);
}

TEST(TagsJson, InvalidUtf8DropsTheMember) {
  StartedAgent agent;
  OwnedList list;
  addTag(list, "bad", "\xff\xfe");
  addTag(list, "good", "caf\xc3\xa9");
  char* json = convertTagsToJson(list, 0);
  EXPECT_STREQ(json, "{\"good\":\"caf\xc3\xa9\"}");
  free(json);
}

// ---- Registration lines ----

TEST(RegistrationLines, ControlLineFieldByField) {
  ScopedEnv env{{"TRV_APP_AGENT_QXCHOST", "192.0.2.10"},
                {"TRV_APP_AGENT_TIER", "web"},
                {"TRV_APP_AGENT_SERVER", "srv"},
                {"TRV_APP_AGENT_TAGS", "dc=inline:eu"}};
  StartedAgent agent("PHP", 0, "pool1", "proc1", "4.1.0 BUILD 22\n");
  setControlConnectionReqMessage();
  std::string text(bci().controlConnectionReqMessage);
  ASSERT_EQ(static_cast<size_t>(bci().controlConnectionReqMessage_len), text.size());
  EXPECT_TRUE(text.ends_with(";protoVer=0; \n")) << text;
  Line line = parseLine(text.substr(0, text.size() - 3));
  EXPECT_EQ(line.prefix, "qx_ctrl_msg_req:");
  EXPECT_EQ(keysOf(line),
            (std::vector<std::string>{"appName", "qxAppServerHost", "tierName", "bciVersion", "bciStartTime", "qxHome",
                                      "pid", "BCITimeStamp", "agentType", "serverIp", "hostName", "isAgentLess",
                                      "jvmType", "javaVersion", "javaHome", "machineType", "requestType",
                                      "lastConnectionTimeStamp", "connDuration", "connDestination", "agentName",
                                      "supportedProtocols", "authtoken", "tags", "attributes", "protoVer"}));
  auto v = valuesOf(line);
  EXPECT_EQ(v["appName"], "pool1");
  EXPECT_EQ(v["qxAppServerHost"], "srv");
  EXPECT_EQ(v["tierName"], "web");
  EXPECT_EQ(v["bciVersion"], "4.1.0 BUILD 22 ");
  EXPECT_EQ(v["bciStartTime"], std::to_string(getBCIStartUpTime()));
  EXPECT_EQ(v["qxHome"], agent.home.agentDir());
  EXPECT_EQ(v["pid"], std::to_string(getpid()));
  EXPECT_NEAR(std::stoll(v["BCITimeStamp"]), my_gettimeofday(), 10000);
  EXPECT_EQ(v["agentType"], "PHP");
  EXPECT_EQ(v["serverIp"], "127.0.0.1");
  EXPECT_EQ(v["hostName"], "srv");
  EXPECT_EQ(v["isAgentLess"], "N");
  EXPECT_EQ(v["jvmType"], "PHP");
  EXPECT_EQ(v["javaVersion"], "1.0");
  EXPECT_EQ(v["javaHome"], "/apps/java");
  EXPECT_EQ(v["machineType"], bci().machineType);
  EXPECT_EQ(v["requestType"], "1");
  EXPECT_EQ(v["lastConnectionTimeStamp"], "-1");
  EXPECT_EQ(v["connDuration"], "0");
  EXPECT_EQ(v["connDestination"], "");
  EXPECT_EQ(v["agentName"], "pool1");
  EXPECT_EQ(v["supportedProtocols"], "WSS");
  EXPECT_EQ(v["authtoken"], "NA");
  EXPECT_STREQ(bci().authToken, "NA");
  EXPECT_EQ(v["tags"], "{\"Technology\":\"PHP\",\"dc\":\"eu\"}");
  EXPECT_EQ(v["attributes"], "{}");
  EXPECT_EQ(v["protoVer"], "0");

  // The next registration carries the history the control channel stored.
  app().server.lastConnectionTime = 1700000000123LL;
  snprintf(app().server.connDestination, sizeof app().server.connDestination, "%s:%d", "192.0.2.10", 443);
  app().lws_active = 1;
  setControlConnectionReqMessage();
  v = valuesOf(parseLine(bci().controlConnectionReqMessage));
  EXPECT_EQ(v["lastConnectionTimeStamp"], "1700000000123");
  EXPECT_EQ(v["connDestination"], "192.0.2.10:443");
  EXPECT_EQ(v["protoVer"], "1");
}

TEST(RegistrationLines, DefaultsOfTagsAndAttributes) {
  StartedAgent agent;
  setControlConnectionReqMessage();
  auto v = valuesOf(parseLine(bci().controlConnectionReqMessage));
  EXPECT_EQ(v["tags"], "{}");
  EXPECT_EQ(v["attributes"], "{}");
  app().QXSys.proxyMode = 1;
  setControlConnectionReqMessage();
  v = valuesOf(parseLine(bci().controlConnectionReqMessage));
  EXPECT_EQ(v["tags"], "");
  EXPECT_EQ(v["attributes"], "");
}

TEST(RegistrationLines, SaasForm) {
  StartedAgent agent("PHP", 0, "pool1");
  agent.home.writeFile("config/qxsettings.conf", "qxProjectKey=pk-1234\nqxSaasURL=198.51.100.7:8443\n");
  ASSERT_EQ(read_conf_file(), 0);
  app().QXSys.controlTraceLevel = 1;
  setControlConnectionReqMessage();
  std::string text(bci().controlConnectionReqMessage);
  EXPECT_TRUE(text.ends_with(";agentHostName=pool1; \n")) << text;
  Line line = parseLine(text.substr(0, text.size() - 3));
  EXPECT_EQ(line.prefix, "trv_saas_auth_agent_msg_req:");
  EXPECT_EQ(keysOf(line), (std::vector<std::string>{
                              "appName", "agentVersion", "agentStartTime", "qxHome", "pid", "isAgentLess", "jvmType",
                              "javaVersion", "javaHome", "machineType", "requestType", "lastConnectionTimeStamp",
                              "connDuration", "connDestination", "projectKey", "protoVer", "agentType",
                              "supportedProtocols", "agentIp", "tags", "attributes", "agentHostName"}));
  auto v = valuesOf(line);
  EXPECT_EQ(v["agentVersion"], "4.3.0");
  EXPECT_EQ(v["projectKey"], "pk-1234");
  EXPECT_EQ(v["protoVer"], "1");
  EXPECT_EQ(v["agentIp"], "198.51.100.7");
  EXPECT_EQ(v["tags"], "{}");
  EXPECT_EQ(v["attributes"], "{}");
  EXPECT_EQ(bci().authToken, nullptr);
  // The trace log shows the line, never the key.
  std::string trace = agent.traceText();
  EXPECT_NE(trace.find("trv_saas_auth_agent_msg_req:appName=pool1"), std::string::npos);
  EXPECT_NE(trace.find("projectKey=****;"), std::string::npos);
  EXPECT_EQ(trace.find("pk-1234"), std::string::npos);

  // SaaS mode without a SaaS entry 0 sends the ordinary form.
  app().qxc_server_arr[0].saasServer = 0;
  setAuthtoken("tok-5678");
  setControlConnectionReqMessage();
  EXPECT_TRUE(std::string(bci().controlConnectionReqMessage).starts_with("qx_ctrl_msg_req:"));
  EXPECT_EQ(valuesOf(parseLine(bci().controlConnectionReqMessage))["authtoken"], "tok-5678");
  EXPECT_EQ(agent.traceText().find("tok-5678"), std::string::npos);
}

TEST(RegistrationLines, DataAndAutoSensorLines) {
  StartedAgent agent("PHP", 0, "pool1");
  setTierName("web", nullptr, -1);
  setAppServerName("srv", nullptr, -1);
  setQXCHost("192.0.2.10");
  bci().appID = 3;
  bci().serverID = 4;
  bci().tierID = 5;
  bci().qxcPort = 7892;
  bci().qxc_WS_Port = 80;
  bci().qxc_WSS_Port = 443;
  app().server.TestRunIDValue = 12;
  struct Case {
    int active;
    int port;
  } cases[] = {{QX_PROTOCOL_TCP, 7892}, {QX_PROTOCOL_WS, 80}, {QX_PROTOCOL_WSS, 443}, {0, 0}, {7, 0}};
  for (const Case& c : cases) {
    app().ActiveAgentProtocolIndex = c.active;
    setControlDataReqMessage();
    setControlAutoSensorReqMessage();
    std::string data(bci().controlDataReqMessage);
    std::string as(bci().controlAutoSensorReqMessage);
    std::string expected = "appName=pool1;appID=3;qxAppServerID=4;qxAppServerHost=srv;tierName=web;tierID=5;"
                           "QXCollectorIP=192.0.2.10;QXCollectorPort=" +
                           std::to_string(c.port) + ";testIdx=12;pid=" + std::to_string(getpid()) + ";agentName=pool1\n";
    EXPECT_EQ(data, "qx_data_msg_req:" + expected);
    EXPECT_EQ(as, "auto_sensor_thread_hotspot_data_req:" + expected);
    EXPECT_EQ(bci().controlDataReqMessage_len, static_cast<int>(data.size()));
    EXPECT_EQ(bci().controlAutoSensorReqMessage_len, static_cast<int>(as.size()));
  }
}

TEST(RegistrationLines, LongLinesAreCutButKeepTheirLineEnd) {
  StartedAgent agent;
  std::string tags = "{\"t\":\"" + std::string(3000, 'x') + "\"}";
  qxSetText(&bci().json_tag, tags.c_str());
  setControlConnectionReqMessage();
  EXPECT_EQ(bci().controlConnectionReqMessage_len, QX_REQ_MESSAGE_SIZE - 1);
  std::string text(bci().controlConnectionReqMessage);
  EXPECT_EQ(text.size(), static_cast<size_t>(QX_REQ_MESSAGE_SIZE - 1));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);

  std::string name(3000, 'n');
  setAppName(name.c_str(), nullptr, -1);
  setControlDataReqMessage();
  setControlAutoSensorReqMessage();
  for (const char* line : {bci().controlDataReqMessage, bci().controlAutoSensorReqMessage}) {
    EXPECT_EQ(std::strlen(line), static_cast<size_t>(QX_REQ_MESSAGE_SIZE - 1));
    EXPECT_EQ(line[QX_REQ_MESSAGE_SIZE - 2], '\n');
  }
  EXPECT_EQ(bci().controlDataReqMessage_len, QX_REQ_MESSAGE_SIZE - 1);
}

TEST(RegistrationLines, CredentialsAreMaskedForTheLog) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x:authtoken=abc;tags={}", "x:authtoken=****;tags={}"},
      {"x:projectKey=k1;protoVer=1; \n", "x:projectKey=****;protoVer=1; \n"},
      {"x:authtoken=abc\n", "x:authtoken=****\n"},
      {"x:myauthtoken=abc;", "x:myauthtoken=abc;"},
      {"x:a=1;authtoken=;b=2", "x:a=1;authtoken=****;b=2"},
      // The key in any case, as the SaaS reply is read: the field begins with the key.
      {"r:status=OK;AuthToken=abc;port=1", "r:status=OK;AuthToken=****;port=1"},
      {"r:status=OK;AUTHTOKEN=abc\n", "r:status=OK;AUTHTOKEN=****\n"},
      {"r:aUtHtOkEn=abc;PROJECTKEY=k", "r:aUtHtOkEn=****;PROJECTKEY=****"},
      {"r:authtokenValue=abc;", "r:authtokenValue=****;"},
      {"authtoken=abc", "authtoken=****"},
      // A ":" inside the value does not end it.
      {"r:authtoken=ab:cd;x=1", "r:authtoken=****;x=1"},
      {"r:authtoken", "r:authtoken"},
  };
  for (const Case& c : cases) EXPECT_EQ(qxMaskCredentials(c.in), c.out);
}
