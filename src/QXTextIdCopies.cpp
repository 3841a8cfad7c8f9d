#include "QXTextIdCopies.h"

#include <atomic>

unsigned long long qxTextIdCopiesNewGeneration() {
  static std::atomic<unsigned long long> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
