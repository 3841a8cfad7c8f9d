#include "qxlb_read_section.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

constexpr int kStripes = 64;

struct alignas(64) ReaderCount {
  std::atomic<long> open{0};
};

ReaderCount readers[2][kStripes];
std::atomic<int> currentParity{0};
std::atomic<int> nextStripe{0};
std::mutex writers;

int threadStripe() {
  thread_local int stripe = nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

}  // namespace

QXReadSection::QXReadSection() : stripe_(threadStripe()) {
  for (;;) {
    parity_ = currentParity.load(std::memory_order_seq_cst);
    readers[parity_][stripe_].open.fetch_add(1, std::memory_order_seq_cst);
    if (currentParity.load(std::memory_order_seq_cst) == parity_) return;
    readers[parity_][stripe_].open.fetch_sub(1, std::memory_order_seq_cst);
  }
}

QXReadSection::~QXReadSection() { readers[parity_][stripe_].open.fetch_sub(1, std::memory_order_seq_cst); }

// A section counts itself before it confirms the parity, so one that confirmed the old parity is
// counted there; one that sees the flipped parity began after the replacement was published and counts
// on the other side, so the wait ends.
void qxWaitForReaders() {
  std::lock_guard<std::mutex> one(writers);
  const int old = currentParity.load(std::memory_order_seq_cst);
  currentParity.store(1 - old, std::memory_order_seq_cst);
  for (ReaderCount& r : readers[old])
    while (r.open.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}
