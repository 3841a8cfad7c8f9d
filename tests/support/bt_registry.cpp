#include "support/bt_registry.h"

#include <apr_hash.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bt/QXBTManager.h"
#include "bt/QXBTMonitor.h"
#include "qx_agent.h"
#include "qxbt/qxbt_rule_parser.h"

namespace qxtest {

BTRegistry::BTRegistry() {
  QXProxyInstance_t* app = qxCurrentInstance();
  apr_thread_mutex_create(&updateBTLock, APR_THREAD_MUTEX_NESTED, app->control_pool);
  QXBTConfigModelInit();
  app->server.testRunRunning = 1;
}

// The tag maps' texts and records are heap blocks that the end of a run releases; the leak
// checker does not see them inside the pool that holds the maps, so a test that ends within a run
// releases them itself.
void releaseBTTagMap() {
  Free_Tag_Map();
  Free_BT_Tag_Map();
}

BTRegistry::~BTRegistry() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->server.testRunRunning = 0;
  releaseBTTagMap();
}

void BTRegistry::useGlobalRule(const std::string& line) {
  char buf[QX_BT_RULE_LINE_SIZE];
  std::snprintf(buf, sizeof buf, "%s", line.c_str());
  parse_global_rule(buf);
}

}  // namespace qxtest
