#include "bt/QXBTManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_hashMapMethod.h"
#include "support/bt_registry.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"

namespace {

BTObject* named(const std::string& name, std::string* after = nullptr) {
  char buf[QX_BT_NAME_SIZE];
  std::snprintf(buf, sizeof buf, "%s", name.c_str());
  BTObject* obj = updateBTObject(buf);
  if (after) *after = buf;
  return obj;
}

TEST(BTRegistry, IdsFromTwoInTheOrderNamesAreFirstSeen) {
  qxtest::BTRegistry bt;
  EXPECT_EQ(named("/first")->bt_id, 2);
  EXPECT_EQ(named("/second")->bt_id, 3);
  EXPECT_EQ(named("/first")->bt_id, 2);
  EXPECT_EQ(qxCurrentInstance()->config.total_bt_count.load(), 3);
  EXPECT_EQ(bt.btRecords(), (std::vector<std::string>{"7,2,/first\n", "7,3,/second\n"}));
  BTObject* obj = named("/first");
  EXPECT_EQ(obj->is_meta_data_dumped, 1);
  EXPECT_EQ(obj->bt_threshold.slow, 3000);
  EXPECT_EQ(obj->bt_threshold.very_slow, 5000);
}

TEST(BTRegistry, BeyondTheMaximumEveryNewNameIsOthers) {
  qxtest::BTRegistry bt;
  for (int i = 2; i <= QX_BT_DEFAULT_MAX_COUNT; ++i) ASSERT_EQ(named("/bt" + std::to_string(i))->bt_id, i);
  std::string after;
  BTObject* others = named("/one-too-many", &after);
  ASSERT_NE(others, nullptr);
  EXPECT_EQ(others->bt_id, QX_BT_OTHERS_ID);
  EXPECT_STREQ(others->bt_name, "Others");
  EXPECT_EQ(after, "Others");
  EXPECT_EQ(qxCurrentInstance()->config.total_bt_count.load(), QX_BT_DEFAULT_MAX_COUNT);
  EXPECT_EQ(named("/yet-another"), others);
  EXPECT_EQ(named("/bt7")->bt_id, 7);

  std::vector<std::string> records = bt.btRecords();
  ASSERT_EQ(records.size(), static_cast<size_t>(QX_BT_DEFAULT_MAX_COUNT));
  EXPECT_EQ(records.back(), "7,1,Others\n");
}

// Once every id is taken, an unknown name becomes "Others" without waiting for the registry's lock,
// with the same records as under it: no new record 7, the host's name replaced.
TEST(BTRegistry, AFullRegistryGivesOthersWithoutItsLock) {
  qxtest::BTRegistry bt;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->config.max_bt_count.store(3);
  ASSERT_EQ(named("/a")->bt_id, 2);
  ASSERT_EQ(named("/b")->bt_id, 3);
  BTObject* others = named("/c");  // the first fallback registers "Others"
  ASSERT_NE(others, nullptr);
  ASSERT_EQ(others->bt_id, QX_BT_OTHERS_ID);
  const std::vector<std::string> before = bt.btRecords();

  std::promise<void> held, release;
  std::thread holder([&] {
    QXMutexGuard holding(app->manager.bt_obj_map_lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::string after;
  auto naming = std::async(std::launch::async, [&] { return named("/d", &after); });
  const bool done = qxtest::waitFor([&] { return naming.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                    qxtest::kWait);
  release.set_value();
  holder.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(naming.get(), others);
  EXPECT_EQ(after, "Others");
  EXPECT_EQ(named("/a")->bt_id, 2);
  EXPECT_EQ(app->config.total_bt_count.load(), 3);
  EXPECT_EQ(bt.btRecords(), before);
  // More room: new names get ids again.
  app->config.max_bt_count.store(4);
  EXPECT_EQ(named("/e")->bt_id, 4);
}

TEST(BTRegistry, EmptyNameGivesNoBTAndKeepsTheNextId) {
  qxtest::BTRegistry bt;
  EXPECT_EQ(named(""), nullptr);
  EXPECT_EQ(updateBTObject(nullptr), nullptr);
  EXPECT_EQ(named("/a")->bt_id, 2);
}

TEST(BTRegistry, LongNamesAreCutInTheObject) {
  qxtest::BTRegistry bt;
  const std::string longName(400, 'n');
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s", longName.c_str());
  BTObject* obj = updateBTObject(buf);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(std::string(obj->bt_name), longName.substr(0, QX_BT_NAME_MAX));
  EXPECT_EQ(updateBTObject(buf), obj);
}

TEST(BTRegistry, AnnouncementsOutsideATestRunAreDropped) {
  qxtest::BTRegistry bt;
  qxCurrentInstance()->server.testRunRunning = 0;
  BTObject* obj = named("/quiet");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->is_meta_data_dumped, 1);
  EXPECT_TRUE(bt.btRecords().empty());
}

TEST(BTRegistry, RebuildStartsIdsAgainAndKeepsOldObjectsReadable) {
  qxtest::BTRegistry bt;
  BTObject* old = named("/a");
  named("/b");
  QXBTConfigModelInit();
  BTObject* fresh = named("/b");
  EXPECT_EQ(fresh->bt_id, 2);
  EXPECT_NE(fresh, old);
  EXPECT_STREQ(old->bt_name, "/a");  // a transaction begun before the rebuild may still hold it
  EXPECT_EQ(bt.btRecords().back(), "7,2,/b\n");
}

TEST(BTRegistry, EmptiedMapRegistersNamesAgain) {
  qxtest::BTRegistry bt;
  QXProxyInstance_t* app = qxCurrentInstance();
  BTObject* a = named("/a");
  {
    QXMutexGuard holding(app->manager.bt_obj_map_lock);
    free_BTObjMap();
    EXPECT_EQ(find_bt_obj_in_manager_map("/a"), nullptr);
  }
  BTObject* again = named("/a");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, a);
  EXPECT_EQ(again->bt_id, 3);
}

int countEntries(const BTObjectMap* map) {
  int n = 0;
  bt_obj_map_for_each(map, [](const char*, BTObject*, void* ctx) { ++*static_cast<int*>(ctx); }, &n);
  return n;
}

TEST(BTRegistry, ConfiguredBTs) {
  qxtest::BTRegistry bt;
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXBCISetting.data_thread_running = 1;
  app->bt_rule = 7;
  QXMutexGuard holding(app->manager.bt_obj_map_lock);
  const int defaultSlow = app->allSlow;
  const int defaultVerySlow = app->allVerySlow;

  EXPECT_EQ(find_bt_obj_in_config_map("/none", 0, 1, 2, -1, 0), nullptr);
  EXPECT_EQ(countEntries(&app->manager.bt_obj_map), 0);

  BTObject* first = find_bt_obj_in_config_map("/login", 5, 100, 200, 11, 3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->bt_id, 5);
  EXPECT_EQ(first->selfID, 11);
  EXPECT_EQ(first->parentID, 3);
  EXPECT_EQ(first->bt_threshold.slow, 100);
  EXPECT_EQ(find_bt_obj_in_manager_map("/login"), first);
  EXPECT_EQ(app->config.total_bt_count.load(), 2);
  EXPECT_EQ(bt.btRecords(), (std::vector<std::string>{"7,5,/login\n"}));

  // Configured again with a new id: announced with it, and a new object is registered.
  BTObject* second = find_bt_obj_in_config_map("/login", 6, 300, 400, 12, 3);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->bt_id, 6);
  EXPECT_EQ(first->bt_id, 6);
  EXPECT_EQ(first->bt_threshold.slow, 300);
  // One BT's thresholds never become the defaults of all.
  EXPECT_EQ(app->allSlow, defaultSlow);
  EXPECT_EQ(app->allVerySlow, defaultVerySlow);
  EXPECT_EQ(find_bt_obj_in_manager_map("/login"), second);
  EXPECT_EQ(app->config.total_bt_count.load(), 2);
  EXPECT_EQ(bt.btRecords().back(), "7,6,/login\n");
  EXPECT_EQ(countEntries(&app->manager.bt_obj_map), 1);

  // Without pattern rules the new id is not announced.
  app->bt_rule = 0;
  bt.records.clear();
  find_bt_obj_in_config_map("/login", 8, 300, 400, 12, 3);
  find_bt_obj_in_config_map("/other", 9, 300, 400, 13, 3);
  EXPECT_TRUE(bt.btRecords().empty());
}

TEST(BTRegistry, DefaultTagsOnAnEmptyTagMap) {
  qxtest::BTRegistry bt;
  apr_hash_t* tags = qxCurrentInstance()->tagManager.tag_obj_map;
  ASSERT_NE(tags, nullptr);
  const char* expected[] = {"Host=localhost", "OS=Linux", "application=Common", "Technology=Php"};
  for (int id = 0; id < 4; ++id) {
    auto* record = static_cast<UniqueTagRecord*>(search_hashmap(expected[id], tags));
    ASSERT_NE(record, nullptr) << expected[id];
    EXPECT_EQ(record->tagid, id);
    EXPECT_EQ(record->dumpTagValue, 0);
  }
  // A second start command finds them present and leaves their ids.
  QXBTConfigModelInit();
  EXPECT_EQ(apr_hash_count(tags), 4u);
  EXPECT_EQ(static_cast<UniqueTagRecord*>(search_hashmap("OS=Linux", tags))->tagid, 1);
  EXPECT_NE(qxCurrentInstance()->tagManager.bt_tag_obj_map, nullptr);
}

}  // namespace
