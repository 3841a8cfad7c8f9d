#include "qxlb_hashMapMethod.h"

#include <apr_hash.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "QXHash.h"
#include "qx_agent.h"
#include "qxlb_thread_handle.h"
#include "support/agent_fixture.h"
#include "support/apr_pool.h"

namespace {

// ---- Wrappers ----

TEST(HashMapWrappers, TextKeysSetReplaceAndRemove) {
  qxtest::TestPool pool;
  apr_hash_t* map = create_hashmap(pool);
  ASSERT_NE(map, nullptr);
  int v1 = 1, v2 = 2;
  modify_hashmap("k", &v1, map);
  EXPECT_EQ(search_hashmap("k", map), &v1);
  modify_hashmap("k", &v2, map);
  EXPECT_EQ(search_hashmap("k", map), &v2);
  EXPECT_EQ(apr_hash_count(map), 1u);
  modify_hashmap("k", nullptr, map);
  EXPECT_EQ(search_hashmap("k", map), nullptr);
  modify_hashmap("absent", nullptr, map);
  EXPECT_EQ(apr_hash_count(map), 0u);
}

TEST(HashMapWrappers, EqualTextKeysShareAnEntryThatKeepsTheFirstKey) {
  qxtest::TestPool pool;
  apr_hash_t* map = create_hashmap(pool);
  std::string first = "same", second = "same";
  int v1 = 1, v2 = 2;
  modify_hashmap(first.c_str(), &v1, map);
  modify_hashmap(second.c_str(), &v2, map);
  ASSERT_EQ(apr_hash_count(map), 1u);
  EXPECT_EQ(search_hashmap("same", map), &v2);
  const void* storedKey = nullptr;
  apr_hash_this(apr_hash_first(nullptr, map), &storedKey, nullptr, nullptr);
  EXPECT_EQ(storedKey, first.c_str());
}

TEST(HashMapWrappers, IntegerPortAndSecondTextFamily) {
  qxtest::TestPool pool;
  apr_hash_t* ints = create_hashmap(pool);
  apr_hash_t* ports = create_hashmap(pool);
  apr_hash_t* texts = create_hashmap(pool);
  int key = 42, sameKey = 42, other = 43;
  time_t when = 1000;
  modify_int_hashmap(&key, &when, ints);
  EXPECT_EQ(search_int_hashmap(&sameKey, ints), &when);
  EXPECT_EQ(search_int_hashmap(&other, ints), nullptr);
  modify_int_hashmap(&key, nullptr, ints);
  EXPECT_EQ(search_int_hashmap(&sameKey, ints), nullptr);

  apr_port_t port = 8080, samePort = 8080;
  int value = 7;
  modify_uint16_hashmap(&port, &value, ports);
  EXPECT_EQ(search_uint16_hashmap(&samePort, ports), &value);
  modify_uint16_hashmap(&port, nullptr, ports);
  EXPECT_EQ(search_uint16_hashmap(&samePort, ports), nullptr);

  modify_hashmap_for_mscorlib("asm", &value, texts);
  EXPECT_EQ(search_hashmap("asm", texts), &value);
  modify_hashmap_for_mscorlib("asm", nullptr, texts);
  EXPECT_EQ(search_hashmap("asm", texts), nullptr);
}

TEST(HashMapWrappers, NullMapsAndKeysAreIgnored) {
  int key = 1, value = 2;
  apr_port_t port = 1;
  time_t when = 0;
  modify_hashmap("k", &value, nullptr);
  modify_int_hashmap(&key, &when, nullptr);
  modify_uint16_hashmap(&port, &value, nullptr);
  modify_hashmap_for_mscorlib("k", &value, nullptr);
  iterate_hashtable_and_free_hashmap(nullptr);
  EXPECT_EQ(search_hashmap("k", nullptr), nullptr);
  EXPECT_EQ(search_int_hashmap(&key, nullptr), nullptr);
  EXPECT_EQ(search_uint16_hashmap(&port, nullptr), nullptr);

  qxtest::TestPool pool;
  apr_hash_t* map = create_hashmap(pool);
  modify_hashmap(nullptr, &value, map);
  EXPECT_EQ(search_hashmap(nullptr, map), nullptr);
  EXPECT_EQ(apr_hash_count(map), 0u);
}

TEST(HashMapWrappers, ClearingRemovesEveryEntryAndKeepsTheMapUsable) {
  qxtest::TestPool pool;
  apr_hash_t* map = create_hashmap(pool);
  std::vector<std::string> keys = {"a", "b", "c"};
  int value = 1;
  for (const auto& k : keys) modify_hashmap(k.c_str(), &value, map);
  iterate_hashtable_and_free_hashmap(map);
  EXPECT_EQ(apr_hash_count(map), 0u);
  EXPECT_EQ(search_hashmap("a", map), nullptr);
  modify_hashmap("a", &value, map);
  EXPECT_EQ(search_hashmap("a", map), &value);
}

// Writers of different families run at the same time; maps that shared one
// pool would allocate their entries from it concurrently.
TEST(HashMapWrappers, EveryMapHasAPoolOfItsOwnUnderTheCallersPool) {
  qxtest::TestPool pool;
  apr_hash_t* a = create_hashmap(pool);
  apr_hash_t* b = create_hashmap(pool);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(apr_hash_pool_get(a), apr_hash_pool_get(b));
  EXPECT_NE(apr_hash_pool_get(a), pool.pool);
  EXPECT_EQ(apr_pool_parent_get(apr_hash_pool_get(a)), pool.pool);
  EXPECT_EQ(apr_pool_parent_get(apr_hash_pool_get(b)), pool.pool);
}

TEST(HashMapWrappers, ConcurrentWritersOfAllFamiliesLoseNothing) {
  constexpr int kKeys = 2000;
  qxtest::TestPool pool;
  apr_hash_t* textA = create_hashmap(pool);
  apr_hash_t* textB = create_hashmap(pool);
  apr_hash_t* ints = create_hashmap(pool);
  apr_hash_t* ports = create_hashmap(pool);
  apr_hash_t* mscore = create_hashmap(pool);

  // Two writers per map, each with its own keys; they also remove every other key they wrote.
  std::vector<std::string> textKeys[2][2];
  std::vector<int> intKeys[2];
  std::vector<apr_port_t> portKeys[2];
  std::vector<time_t> times(2 * kKeys);
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kKeys; ++i) {
      for (int m = 0; m < 2; ++m) textKeys[m][w].push_back("k" + std::to_string(w * kKeys + i));
      intKeys[w].push_back(w * kKeys + i);
      portKeys[w].push_back(static_cast<apr_port_t>(w * kKeys + i));
      times[w * kKeys + i] = w * kKeys + i;
    }
  }

  std::latch start(10);
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kKeys; ++i) {
        modify_hashmap(textKeys[0][w][i].c_str(), &times[w * kKeys + i], textA);
        if (i % 2) modify_hashmap(textKeys[0][w][i - 1].c_str(), nullptr, textA);
      }
    });
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kKeys; ++i) modify_hashmap(textKeys[1][w][i].c_str(), &times[w * kKeys + i], textB);
    });
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kKeys; ++i) {
        modify_int_hashmap(&intKeys[w][i], &times[w * kKeys + i], ints);
        if (i % 2) modify_int_hashmap(&intKeys[w][i - 1], nullptr, ints);
      }
    });
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kKeys; ++i) modify_uint16_hashmap(&portKeys[w][i], &times[w * kKeys + i], ports);
    });
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kKeys; ++i) modify_hashmap_for_mscorlib(textKeys[1][w][i].c_str(), &times[w * kKeys + i], mscore);
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(apr_hash_count(textA), static_cast<unsigned>(kKeys));
  EXPECT_EQ(apr_hash_count(textB), static_cast<unsigned>(2 * kKeys));
  EXPECT_EQ(apr_hash_count(ints), static_cast<unsigned>(kKeys));
  EXPECT_EQ(apr_hash_count(ports), static_cast<unsigned>(2 * kKeys));
  EXPECT_EQ(apr_hash_count(mscore), static_cast<unsigned>(2 * kKeys));
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kKeys; ++i) {
      time_t* expected = &times[w * kKeys + i];
      EXPECT_EQ(search_hashmap(textKeys[0][w][i].c_str(), textA), i % 2 ? expected : nullptr);
      EXPECT_EQ(search_hashmap(textKeys[1][w][i].c_str(), textB), expected);
      EXPECT_EQ(search_int_hashmap(&intKeys[w][i], ints), i % 2 ? expected : nullptr);
      EXPECT_EQ(search_uint16_hashmap(&portKeys[w][i], ports), expected);
    }
  }
}

// ---- Integer-keyed map array ----

TEST(IntKeyMapArray, ParksAndTakesBackValues) {
  int p = 1, q = 2, r = 3;
  EXPECT_EQ(hashMapPutIntKey_c(3, 256, &p), 0);
  EXPECT_EQ(hashMapPutIntKey_c(3, 512, &q), 0);
  EXPECT_EQ(hashMapGetAndRemoveIntKey_c(3, 256), &p);
  EXPECT_EQ(hashMapGetAndRemoveIntKey_c(3, 256), nullptr);
  EXPECT_EQ(hashMapGetAndRemoveIntKey_c(4, 512), nullptr);  // maps are separate
  hashMapPutIntKey_c(3, 512, &r);                            // replaces
  EXPECT_EQ(hashMapGetAndRemoveIntKey_c(3, 512), &r);
  EXPECT_EQ(hashMapGetAndRemoveIntKey_c(3, 512), nullptr);
}

TEST(IntKeyMapArray, MapTypesOutsideZeroToNineAreRefused) {
  int p = 1;
  for (int type : {-1, 10, 1000}) {
    EXPECT_EQ(hashMapPutIntKey_c(type, 1, &p), 0);
    EXPECT_EQ(hashMapGetAndRemoveIntKey_c(type, 1), nullptr);
  }
  EXPECT_EQ(hashMapPutIntKey_c(9, 1, &p), 0);
  EXPECT_EQ(hashMapGetAndRemoveIntKey_c(9, 1), &p);
}

TEST(IntKeyMapArray, SearchAndUpdateReplacesTheParkedValue) {
  int p = 1, q = 2;
  const int key = 5;
  updateHashArrayMap(&key, &p, 2);
  EXPECT_EQ(searchAndUpdateArrayHashMap(2, 5, &q), &p);
  EXPECT_EQ(searchAndUpdateArrayHashMap(2, 5, nullptr), &q);
  EXPECT_EQ(searchAndUpdateArrayHashMap(2, 5, nullptr), nullptr);
}

TEST(IntKeyMapArray, MissingMapAndKeyAreLogged) {
  qxtest::StartedAgent agent;
  ASSERT_NE(QXProxyInstance, nullptr);
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  int p = 1;
  EXPECT_EQ(hashMapGetAndRemoveIntKey_c(7, 1), nullptr);
  hashMapPutIntKey_c(7, 2, &p);
  EXPECT_EQ(hashMapGetAndRemoveIntKey_c(7, 1), nullptr);
  const std::string trace = agent.traceText();
  EXPECT_NE(trace.find("|CONTROL_THREAD|"), std::string::npos);
  EXPECT_NE(trace.find("|Error|HashMap does not exit."), std::string::npos);
  EXPECT_NE(trace.find("|Error|Key does not exist in hashMap"), std::string::npos);
}

TEST(IntKeyMapArray, ConcurrentParkersGetTheirOwnValuesBack) {
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<int> values(kThreads);
  std::vector<int> mismatches(kThreads, 0);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const int key = t * kRounds + i;
        hashMapPutIntKey_c(key % 10, key, &values[t]);
        if (hashMapGetAndRemoveIntKey_c(key % 10, key) != &values[t]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// ---- Thread start ----

void* APR_THREAD_FUNC recordStackSize(apr_thread_t*, void* data) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  static_cast<std::atomic<size_t>*>(data)->store(size);
  return nullptr;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kStackSizeObservable = false;  // ThreadSanitizer chooses the stacks of new threads itself
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kStackSizeObservable = false;
#else
constexpr bool kStackSizeObservable = true;
#endif
#else
constexpr bool kStackSizeObservable = true;
#endif

// The library's threads are detached: wait for the thread to report instead of joining it.
size_t stackOfNewThread() {
  qxtest::TestPool pool;
  apr_thread_t* thread = nullptr;
  std::atomic<size_t> size{0};
  char err[256] = "";
  EXPECT_EQ(qxlb_thread_create(&thread, recordStackSize, &size, err, sizeof err, pool), 0) << err;
  for (int i = 0; i < 2000 && size.load() == 0; ++i) usleep(1000);
  usleep(2000);  // let the thread return before its pool goes
  return size.load();
}

TEST(ThreadCreate, DefaultStackWithoutAnInstance) {
  if (!kStackSizeObservable) GTEST_SKIP() << "stack size is not observable under ThreadSanitizer";
  ASSERT_EQ(qxCurrentInstance(), nullptr);
  EXPECT_EQ(stackOfNewThread(), 524288u);
}

TEST(ThreadCreate, StackSizeOfTheCurrentInstance) {
  if (!kStackSizeObservable) GTEST_SKIP() << "stack size is not observable under ThreadSanitizer";
  qxtest::StartedAgent agent;
  ASSERT_NE(QXProxyInstance, nullptr);
  QXProxyInstance->QXBCISetting.stackSize = 256;
  EXPECT_EQ(stackOfNewThread(), 262144u);
}

TEST(ThreadCreate, FailureReportsTheErrorTextOnlyWhenAsked) {
  qxtest::StartedAgent agent;
  ASSERT_NE(QXProxyInstance, nullptr);
  QXProxyInstance->QXBCISetting.stackSize = -1;  // no stack of that size can be had
  qxtest::TestPool pool;
  apr_thread_t* thread = nullptr;
  std::atomic<size_t> size{0};
  char err[64] = "untouched";
  EXPECT_EQ(qxlb_thread_create(&thread, recordStackSize, &size, err, 0, pool), 1);
  EXPECT_STREQ(err, "untouched");
  EXPECT_EQ(qxlb_thread_create(&thread, recordStackSize, &size, err, sizeof err, pool), 1);
  EXPECT_STRNE(err, "untouched");
  EXPECT_STRNE(err, "");
}

}  // namespace
