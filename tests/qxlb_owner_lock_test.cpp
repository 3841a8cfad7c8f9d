#include "qxlb_owner_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Threads that take the lock twice over (as a blob writer called under the blob's lock does) and
// change unguarded data inside: the count comes out whole only if the inner give-back keeps the
// lock and the outer one frees it for the next thread. The lock lives in calloc'ed bytes, as the
// states made that way hold it.
TEST(OwnerLock, NestedTakesKeepOtherThreadsOutUntilTheOutermostGiveBack) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  auto* lock = static_cast<QXOwnerLock*>(std::calloc(1, sizeof(QXOwnerLock)));
  ASSERT_NE(lock, nullptr);
  long long count = 0;
  long long inner = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard outer(*lock);
        ++count;
        {
          std::lock_guard nested(*lock);
          ++inner;
        }
        ++count;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(count, 2LL * kThreads * kRounds);
  EXPECT_EQ(inner, 1LL * kThreads * kRounds);
  EXPECT_EQ(lock->owner.load(), 0u);
  std::free(lock);
}

}  // namespace
