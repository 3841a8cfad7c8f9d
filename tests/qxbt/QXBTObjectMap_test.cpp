#include "qxbt/QXBTObjectMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"

namespace {

struct OwnedMap {
  BTObjectMap map{};
  std::mutex lock;  // the owner's lock
  std::vector<std::unique_ptr<BTObject>> objects;
  ~OwnedMap() { bt_obj_map_release(bt_obj_map_detach(&map)); }

  BTObject* add(const std::string& name) {
    objects.push_back(std::make_unique<BTObject>());
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(bt_obj_map_put(&map, name.c_str(), objects.back().get()), 0);
    return objects.back().get();
  }
};

TEST(BTObjectMap, GrowsKeepingEveryEntry) {
  OwnedMap m;
  std::map<std::string, BTObject*> added;
  for (int i = 0; i < 1000; ++i) added["/name/" + std::to_string(i)] = m.add("/name/" + std::to_string(i));
  for (const auto& [name, obj] : added) EXPECT_EQ(bt_obj_map_find(&m.map, name.c_str()), obj) << name;
  EXPECT_EQ(bt_obj_map_find(&m.map, "/name/1000"), nullptr);
  EXPECT_EQ(bt_obj_map_find(&m.map, ""), nullptr);

  std::map<std::string, BTObject*> visited;
  bt_obj_map_for_each(
      &m.map, [](const char* k, BTObject* o, void* ctx) { (*static_cast<std::map<std::string, BTObject*>*>(ctx))[k] = o; },
      &visited);
  EXPECT_EQ(visited, added);
}

TEST(BTObjectMap, PuttingAPresentNameReplacesItsObject) {
  OwnedMap m;
  m.add("/a");
  BTObject* second = m.add("/a");
  EXPECT_EQ(bt_obj_map_find(&m.map, "/a"), second);
  int entries = 0;
  bt_obj_map_for_each(&m.map, [](const char*, BTObject*, void* n) { ++*static_cast<int*>(n); }, &entries);
  EXPECT_EQ(entries, 1);
}

TEST(BTObjectMap, EmptyAndDetachedMapsFindNothing) {
  BTObjectMap empty{};
  EXPECT_EQ(bt_obj_map_find(&empty, "/a"), nullptr);
  EXPECT_EQ(bt_obj_map_find(nullptr, "/a"), nullptr);
  OwnedMap m;
  m.add("/a");
  BTObjectMapTable* tables = bt_obj_map_detach(&m.map);
  EXPECT_EQ(bt_obj_map_find(&m.map, "/a"), nullptr);
  bt_obj_map_release(tables);
}

TEST(BTObjectMap, ReadersFindEveryPublishedNameWhileTheMapGrows) {
  OwnedMap m;
  constexpr int kNames = 3000;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back("/grow/" + std::to_string(i));
  std::atomic<int> published{0};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (published.load() < kNames) {
        int upTo = published.load();
        for (int i = 0; i < upTo; i += 7)
          if (!bt_obj_map_find(&m.map, names[i].c_str())) misses.fetch_add(1);
      }
    });
  for (int i = 0; i < kNames; ++i) {
    m.add(names[i]);
    published.store(i + 1);
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST(ReadSection, RetiredBlockOutlivesTheReadersThatCouldSeeIt) {
  static std::atomic<int> released{0};
  released = 0;
  std::atomic<bool> inSection{false};
  std::atomic<bool> leave{false};
  std::thread reader([&] {
    QXBTReadSection reading;
    inSection = true;
    while (!leave.load()) std::this_thread::yield();
  });
  while (!inSection.load()) std::this_thread::yield();
  qxbt_retire(new int(7), [](void* p) {
    delete static_cast<int*>(p);
    released.fetch_add(1);
  });
  std::thread writer([] { qxbt_release_retired(); });
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_EQ(released.load(), 0);
  leave = true;
  reader.join();
  writer.join();
  EXPECT_EQ(released.load(), 1);
}

TEST(ReadSection, NestedSectionsAndNoReaders) {
  {
    QXBTReadSection outer;
    QXBTReadSection inner;
  }
  qxbt_wait_for_readers();  // returns at once: nobody reads
  qxbt_retire(nullptr, [](void*) { FAIL(); });
  qxbt_release_retired();
}

}  // namespace
