#include "qxbt/qxbt_read_section.h"

#include <sched.h>
#include <unistd.h>

#include <mutex>
#include <new>

// Readers count themselves in one of two counters of their slot, chosen by
// the phase they saw on entry. A writer flips the phase and waits until the
// counters of the old phase are zero, twice, so that a reader which read the
// phase just before a flip is waited for by the second round. New readers
// always enter the other phase, so a writer cannot be starved. Every step is
// sequentially consistent: the writer's pointer store, its flips and its
// counter loads, and the reader's phase load, its increment and its loads of
// the published pointers.
struct alignas(64) QXBTReaderSlot {
  std::atomic<long> active[2];
};

namespace {

constexpr int kReaderSlots = 64;  // threads beyond this share slots; counts stay exact

QXBTReaderSlot g_slots[kReaderSlots];
std::atomic<unsigned> g_phase{0};
std::atomic<unsigned> g_next_slot{0};
std::mutex g_writer_lock;  // one writer flips at a time

struct Retired {
  void* block;
  void (*release)(void*);
  Retired* next;
};
std::mutex g_retired_lock;
Retired* g_retired = nullptr;

thread_local QXBTReaderSlot* t_slot = nullptr;

QXBTReaderSlot* mySlot() {
  if (!t_slot) t_slot = &g_slots[g_next_slot.fetch_add(1, std::memory_order_relaxed) % kReaderSlots];
  return t_slot;
}

void waitForPhaseToDrain(unsigned phase) {
  for (QXBTReaderSlot& s : g_slots) {
    int spins = 0;
    while (s.active[phase].load(std::memory_order_seq_cst) != 0) {
      if (++spins < 1000)
        sched_yield();
      else
        usleep(50);
    }
  }
}

}  // namespace

QXBTReadSection::QXBTReadSection() : slot_(mySlot()) {
  phase_ = g_phase.load(std::memory_order_seq_cst) & 1u;
  slot_->active[phase_].fetch_add(1, std::memory_order_seq_cst);
}

QXBTReadSection::~QXBTReadSection() { slot_->active[phase_].fetch_sub(1, std::memory_order_release); }

void qxbt_wait_for_readers() {
  std::lock_guard<std::mutex> g(g_writer_lock);
  for (int round = 0; round < 2; ++round) {
    unsigned old = g_phase.fetch_add(1, std::memory_order_seq_cst) & 1u;
    waitForPhaseToDrain(old);
  }
}

void qxbt_retire(void* block, void (*release)(void*)) {
  if (!block || !release) return;
  auto* r = new (std::nothrow) Retired{block, release, nullptr};
  if (!r) {
    // Without a queue entry the block cannot wait: keep it rather than free it under a reader.
    return;
  }
  std::lock_guard<std::mutex> g(g_retired_lock);
  r->next = g_retired;
  g_retired = r;
}

void qxbt_release_retired() {
  Retired* list = nullptr;
  {
    std::lock_guard<std::mutex> g(g_retired_lock);
    list = g_retired;
    g_retired = nullptr;
  }
  if (!list) return;
  qxbt_wait_for_readers();
  while (list) {
    Retired* next = list->next;
    list->release(list->block);
    delete list;
    list = next;
  }
}
