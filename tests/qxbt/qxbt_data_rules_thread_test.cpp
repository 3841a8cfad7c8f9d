// Requests named by keywords and renamed by method data and body values on
// many threads while the rule file is read again and again and the start's
// reset empties the tables.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxcore.h"
#include "support/tracing_fixture.h"

namespace {

// Builds one rule set whose result names end in the given letter. The conditions are the same for
// 'A' and 'B', so swapping files changes the names but not what matches. The conditions are
// percent-encoded: "100%3AGT%3AMA%3B" reads 100:GT:MA;.
std::string ruleFile(char v) {
  const std::string s(1, v);
  return "2|2|r1|K" + s + "|x|1|5|[input1=startswith&&input2=/k]|y\n"
         "2|2|r2|L" + s + "|x|1|7|[input1=contains&&input2=/deep]|y\n"
         "8|m.pay|0|0|0|100%3AGT%3AM" + s + "%3B|5|1\n"
         "8|m.tier|0|0|1|VIP%3ASTARTS_WITH%3AV" + s + "%3B|6|5\n"
         "11|json|/total|0|10%3AGT%3AB" + s + "%3B|1|64|-\n"
         "11|json|/region|4|x%3AVALUE%3AR" + s + "%3B|1|64|-\n";
}

TEST(DataRuleConcurrency, HostCallsWhileRulesAreReplaced) {
  qxtest::TracingAgent agent;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.bciInstrSessionPct = 100;
  const std::string files[2] = {ruleFile('A'), ruleFile('B')};
  qxbt_read_rule_file(files[0].c_str());
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 8; ++t)
    hosts.emplace_back([&, t] {
      // Each thread makes at least 20 passes even if the reader finishes first. A null handle uses
      // up a pass without being counted.
      for (int i = 0; !stop.load() || i < 20; ++i) {
        const std::string url = (i + t) % 2 ? "/k/deep/" + std::to_string(i % 5) : "/k" + std::to_string(i % 3);
        qxBTHandle h = qx_bt_begin(url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!h) continue;
        BtMethodInvoked(h, "m.pay", "150", 0);
        BtMethodInvoked(h, "m.tier", "VIP-1", 1);
        setHttpBodyBasedBT(h, "/total", "50", 0);
        setHttpBodyBasedBT(h, "/region", i % 2 ? "EU" : "US", 1);
        (void)getHttpBodyBasedBTSize(h);
        dumpHttpBody(h, "{\"total\":50}");
        // The list belongs to the caller and goes back through sdk_free_memory.
        char* list = retrivedXpathList();
        sdk_free_memory(list);
        qx_bt_end(h, 200, 0, nullptr);
        requests.fetch_add(1);
      }
    });
  for (int read = 0; read < 60; ++read) {
    qxbt_read_rule_file(files[read % 2].c_str());
    // Happens at reads 9, 19 and so on up to 59, so the tables are also empty once the loop ends,
    // and late requests run without rules.
    if (read % 10 == 9) {
      // What a start does to these tables before its files arrive.
      free_methodbasedBTHash();
      qxbt_reset_rule_store(app);
      qxbt_release_retired();
    }
  }
  stop = true;
  // Joined before the count is read and before the locals that the threads hold by reference go
  // away. The flag must be set first, or the joins would never return.
  for (std::thread& t : hosts) t.join();
  EXPECT_GE(requests.load(), 8 * 20);
}

}  // namespace
