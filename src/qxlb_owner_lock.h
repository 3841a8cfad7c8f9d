// A re-entrant lock for data that one thread works on nearly always alone (a
// transaction's sequence blob): taking it when free costs one compare-exchange,
// giving it back one store, taking it again on the owning thread a compare.
// A thread that finds it taken spins a little, then yields, then sleeps in
// short naps, so a holder that was switched out or waits for room in the
// data buffers costs the waiter no more than a poll.
//
// Zero bytes are a free lock: a state made with calloc needs no set-up.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>

struct QXOwnerLock {
  std::atomic<uintptr_t> owner{0};  // the holder's pthread_self, 0 when free
  int depth = 0;                    // the holder's nested takes; read and written by the holder only

  void lock() {
    const uintptr_t self = static_cast<uintptr_t>(pthread_self());
    if (owner.load(std::memory_order_relaxed) == self) {
      ++depth;
      return;
    }
    for (unsigned tries = 0; !tryTake(self); ++tries) waitAfter(tries);
    depth = 1;
  }
  void unlock() {
    if (--depth == 0) owner.store(0, std::memory_order_release);
  }

 private:
  bool tryTake(uintptr_t self) {
    uintptr_t expected = 0;
    return owner.load(std::memory_order_relaxed) == 0 &&
           owner.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed);
  }
  static void waitAfter(unsigned tries) {
    if (tries < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else if (tries < 128) {
      sched_yield();
    } else {
      timespec nap{0, 50'000};
      nanosleep(&nap, nullptr);
    }
  }
};
