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

namespace {

// The tag map's texts and records are heap blocks that the run-time reset
// releases; a test releases them itself before the pool that holds the map goes.
void releaseTagMap(apr_hash_t* tags) {
  if (!tags) return;
  std::vector<void*> blocks;
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, tags); hi; hi = apr_hash_next(hi)) {
    const void* key = nullptr;
    void* record = nullptr;
    apr_hash_this(hi, &key, nullptr, &record);
    blocks.push_back(const_cast<void*>(key));
    blocks.push_back(record);
  }
  apr_hash_clear(tags);
  for (void* block : blocks) std::free(block);
}

}  // namespace

void releaseBTTagMap() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) releaseTagMap(app->tagManager.tag_obj_map);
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
