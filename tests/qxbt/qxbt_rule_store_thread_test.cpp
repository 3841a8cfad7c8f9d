// Requests named on many threads while the rule file is read again and again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_rule_file.h"
#include "support/bt_registry.h"
#include "support/wait_bound.h"

namespace {

constexpr int kUrls = 40;

// Two rule files naming the same URLs with names of their own.
std::string urlRuleFile(char variant) {
  std::string text = "10|X-Variant|-|-|1|EQUALS:H" + std::string(1, variant) + ":on;\n";
  for (int i = 0; i < kUrls; ++i) {
    const std::string n = std::to_string(i);
    text += "7|" + std::string(1, variant) + n + "|" + std::to_string(i + 2) + "|1|/u" + n + "/|0|-\n";
  }
  return text;
}

TEST(RuleStoreConcurrency, EachNamingSeesTheOldOrTheNewStore) {
  qxtest::BTRegistry bt;
  const std::string files[2] = {urlRuleFile('A'), urlRuleFile('B')};
  qxbt_read_rule_file(files[0].c_str());
  std::atomic<bool> stop{false};
  std::atomic<long> named{0};
  std::vector<std::thread> namers;
  // An APR pool takes one thread at a time: the threads' locks are made before they start.
  std::vector<apr_thread_mutex_t*> locks(8);
  for (auto& l : locks) apr_thread_mutex_create(&l, APR_THREAD_MUTEX_NESTED, qxCurrentInstance()->control_pool);
  for (int t = 0; t < 8; ++t)
    namers.emplace_back([&, t] {
      apr_thread_mutex_t* lock = locks[t];
      QXPerThreadData_t state{};
      for (int i = 0; !stop.load(); ++i) {
        const int u = (i * 7 + t) % kUrls;
        const std::string url = "/u" + std::to_string(u) + "/item";
        BTObject* obj = get_obj_from_bt_name(url.c_str(), "", "a=1", lock, "GET");
        ASSERT_NE(obj, nullptr);
        const std::string name = obj->bt_name;
        const std::string suffix = std::to_string(u);
        EXPECT_TRUE(name == "A" + suffix || name == "B" + suffix) << name << " for " << url;
        if (setHttpReqHeaderBT(&state, "X-Variant=on") == 1) {
          const std::string h = state.tlBTObj->bt_name;
          EXPECT_TRUE(h == "HA" || h == "HB") << h;
        }
        named.fetch_add(1);
      }
    });
  // The file is read a hundred times, and on until the namers have named a hundred requests each
  // while it was: on a loaded machine they may start only once the first hundred reads are done.
  constexpr long kNamed = 8 * 100;
  const auto until = std::chrono::steady_clock::now() + qxtest::kWait;
  for (int read = 0; (read < 100 || named.load() < kNamed) && std::chrono::steady_clock::now() < until; ++read)
    qxbt_read_rule_file(files[read % 2 ? 1 : 0].c_str());
  stop = true;
  for (std::thread& t : namers) t.join();
  EXPECT_GE(named.load(), kNamed);
}

// A file of custom rules with a global rule of its own, read in turn with a file of another global
// rule: a naming step never pairs the second file's store with the first file's global rule.
TEST(RuleStoreConcurrency, TheGlobalRuleComesWithItsStore) {
  qxtest::BTRegistry bt;
  const char* url = "/shop/cart/x/y";
  auto nameAfterReading = [&](const std::string& text) {
    qxbt_read_rule_file(text.c_str());
    return std::string(get_obj_from_bt_name(url, "", "a=1", bt.updateBTLock, "GET")->bt_name);
  };
  const std::string ownRule = "1|2|N|D|FromFirst|3|-|-|-\n";
  const std::string files[2] = {"2|2|r|Cart|x|1|3|[input1=contains&&input2=/cart]|y\n" + ownRule,
                                "1|2|N|D|FromFirst|1|-|-|-\n"};
  const std::string mixed = nameAfterReading(ownRule);
  const std::string first = nameAfterReading(files[0]);
  const std::string second = nameAfterReading(files[1]);
  ASSERT_EQ(first, "Cart");
  ASSERT_NE(mixed, second);
  ASSERT_NE(mixed, first);
  std::atomic<bool> stop{false};
  std::vector<std::thread> namers;
  // An APR pool takes one thread at a time: the threads' locks are made before they start.
  std::vector<apr_thread_mutex_t*> locks(8);
  for (auto& l : locks) apr_thread_mutex_create(&l, APR_THREAD_MUTEX_NESTED, qxCurrentInstance()->control_pool);
  for (int t = 0; t < 8; ++t)
    namers.emplace_back([&, t] {
      apr_thread_mutex_t* lock = locks[t];
      while (!stop.load()) {
        BTObject* obj = get_obj_from_bt_name(url, "", "a=1", lock, "GET");
        ASSERT_NE(obj, nullptr);
        const std::string name = obj->bt_name;
        ASSERT_TRUE(name == first || name == second) << name;
      }
    });
  for (int read = 0; read < 200; ++read) qxbt_read_rule_file(files[read % 2].c_str());
  stop = true;
  for (std::thread& t : namers) t.join();
}

}  // namespace
