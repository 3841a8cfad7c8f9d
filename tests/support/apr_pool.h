// A fresh APR pool for one test, destroyed afterwards.
#pragma once

#include <apr_general.h>
#include <apr_pools.h>

namespace qxtest {

struct TestPool {
  apr_pool_t* pool = nullptr;
  TestPool() {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
  }
  ~TestPool() { apr_pool_destroy(pool); }
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;
  operator apr_pool_t*() const { return pool; }
};

}  // namespace qxtest
