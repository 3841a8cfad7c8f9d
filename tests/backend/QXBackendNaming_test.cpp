// Backend naming rules: the rules file, the rule looked up per kind and the name builder.
#include "backend/QXBackendNaming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "QXBCISettings.h"
#include "qx_agent.h"
#include "support/auto_sensor.h"
#include "support/tracing_fixture.h"

using namespace qxtest;

namespace {

struct BackendNamingTest : ::testing::Test {
  TracingAgent tracing;
  QXProxyInstance_t* app = qxCurrentInstance();
  void SetUp() override {
    waitForControlThreadEnd(app);
    setAppServerName("srv1", "appServerName", 0);
  }
  void TearDown() override { free_backendNameHashMap(); }

  static std::string ruleOf(const char* kind) {
    char rule[QX_BACKEND_RULE_MAX + 1];
    qxBackendRuleOf(kind, rule, sizeof rule);
    return rule;
  }
  static std::string name(const char* description, const char* rule, int size = 1024) {
    char out[1024];
    return settingBackendName(description, rule, out, size) ? out : "(null)";
  }
};

TEST_F(BackendNamingTest, NamesFromDescriptionsByRule) {
  struct Case {
    const char* description;
    const char* rule;
    const char* name;
  } cases[] = {
      {"tcp|cart-host|8080|/cart", "Host_Port", "cart-host_8080"},
      {"tcp|NA|na|/cart", "Host_Port", "srv1_Default"},
      {"tcp|nas01|8080|/cart", "Host", "nas01"},  // only a host of exactly NA stands for this server
      {"tcp|cart-host|8080|/cart", "URL", "/cart"},
      {"tcp|cart-host|8080|/cart", "URLs", "/cart"},
      {"tcp|cart-host|8080|/cart|q=1", "Query", "/cart"},
      {"tcp|cart-host|8080|/cart|q=1", "QueryParameter", "q=1"},
      {"tcp|cart-host|8080|/cart", "protocol_host", "tcp_cart-host"},
      {"tcp|cart-host|8080|/cart", "Port_Host_Port", "8080_cart-host_8080"},
      {"tcp||8080|/cart", "Port_URL", "8080_/cart"},  // an empty value keeps the positions after it
      {"tcp|h|1", "DriverName", "tcp|h|1"},           // nothing matches: the whole description
      {"orders-db", "Host", "orders-db"},
      {"orders-db|", "Host", "orders-db|"},
      {"jdbc|h|1|sel|Oracle|orders|19c|ojdbc|8.1|scott|orcl",
       "DataBaseProductName_DataBaseName_DataBaseProductVersion_DriverName_DriverVersion_UserName_ServiceName",
       "Oracle_orders_19c_ojdbc_8.1_scott_orcl"},
  };
  for (const Case& c : cases) EXPECT_EQ(name(c.description, c.rule), c.name) << c.description << " / " << c.rule;
  EXPECT_EQ(name("tcp|cart-host|8080|/cart", "Host_Port", 8), "cart-ho");
  char out[8];
  EXPECT_EQ(settingBackendName(nullptr, "Host", out, sizeof out), nullptr);
}

TEST_F(BackendNamingTest, RulesFileLinesAndTheDefaultRule) {
  parseBackendRuleFile(
      "# comment\n"
      "DB|NA\n"
      "MQ|\n"
      "XX| \n"
      "YY|   \n"
      "no separator\n"
      "ZZ|,,\n"
      "HTTP|URL\n"
      "HTTP|,Host,,Port\r\n"
      "Custom|Protocol\n");
  EXPECT_EQ(ruleOf("HTTP"), "Host_Port");
  EXPECT_EQ(ruleOf("DB"), "Host");
  EXPECT_EQ(ruleOf("MQ"), "Host");
  EXPECT_EQ(ruleOf("ZZ"), "Host");
  EXPECT_EQ(ruleOf("Custom"), "Protocol");
  parseBackendRuleFile("DB|DataBaseName\n");
  EXPECT_EQ(ruleOf("DB"), "DataBaseName");
  EXPECT_EQ(ruleOf("HTTP"), "Host");  // a kind missing from the new file falls back
  EXPECT_STREQ(qxBackendKindOf(2, false), "DB");
  EXPECT_STREQ(qxBackendKindOf(27, false), "MQ");
  EXPECT_STREQ(qxBackendKindOf(27, true), "HTTP");
  EXPECT_STREQ(qxBackendKindOf(1, false), "HTTP");
}

// A rules line is read up to 1,023 characters and the next line still starts a rule; a description
// is worked on up to 1,024 characters and a name never passes its buffer.
TEST_F(BackendNamingTest, OverLongLinesAndDescriptionsAreCut) {
  parseBackendRuleFile(("HTTP|Port," + std::string(2000, 'z') + ",Host\nDB|URL\n").c_str());
  EXPECT_EQ(ruleOf("HTTP"), "Port_" + std::string(1023 - std::strlen("HTTP|Port,"), 'z'));
  EXPECT_EQ(ruleOf("DB"), "URL");

  const std::string host(3000, 'h');
  EXPECT_EQ(name(("tcp|" + host + "|8080").c_str(), "Host_Port"), std::string(1024 - std::strlen("tcp|"), 'h'))
      << "the port lies beyond the work buffer";
  EXPECT_EQ(name(("tcp|" + host + "|8080").c_str(), "Port_Host"), std::string(1024 - std::strlen("tcp|"), 'h'));
  EXPECT_EQ(name(host.c_str(), "Host"), std::string(1023, 'h')) << "a name without fields, cut to the buffer";
  EXPECT_EQ(name(("tcp|" + std::string(600, 'h') + "|" + std::string(600, 'p')).c_str(), "Host_Port"),
            std::string(600, 'h') + "_" + std::string(1024 - 4 - 601, 'p'));
}

// Host threads build names while the control thread swaps rule tables: a reader never sees a freed rule.
TEST_F(BackendNamingTest, RuleLookupsWhileTablesAreReplaced) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::string rule = ruleOf("HTTP");
      EXPECT_TRUE(rule == "Host" || rule == "Host_Port" || rule == "URL") << rule;
    }
  });
  for (int i = 0; i < 300; ++i) parseBackendRuleFile(i % 2 ? "HTTP|Host,Port\n" : "HTTP|URL\n");
  done = true;
  reader.join();
}

}  // namespace
