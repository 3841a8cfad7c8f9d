#include "qxlb_mem_pool.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <mutex>
#include <new>
#include <utility>

#include "QXMonitorCommon.h"
#include "QXSys.h"
#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

static_assert(sizeof(void*) == 8, "handles carry a generation in the top 16 bits of a 64-bit address");

namespace {

constexpr uintptr_t kAddressMask = (uintptr_t{1} << 48) - 1;
constexpr int kGenerationShift = 48;

// Every block of states ever made, so that a handle can be told from any other address without reading it.
// A block is aligned on a power of two at least its size, so the block of an address is found by masking;
// the block bases sit in an open-addressed table that is only ever added to (blocks are never given back).
constexpr size_t kBlockBytes = sizeof(QXPerThreadData_t) * QX_TLS_BLOCK_SIZE;
constexpr size_t kBlockAlign = std::bit_ceil(kBlockBytes);
constexpr size_t kBlockSlots = 4096;  // twice the blocks a process may make
constexpr size_t kMaxBlocks = kBlockSlots / 2;
std::atomic<uintptr_t> blockBases[kBlockSlots];
std::atomic<size_t> blockCount{0};

size_t blockSlot(uintptr_t base) {
  return static_cast<size_t>(((base / kBlockAlign) * 0x9E3779B97F4A7C15ull) >> 52) & (kBlockSlots - 1);
}

bool isRegisteredBlock(uintptr_t base) {
  for (size_t i = blockSlot(base);; i = (i + 1) & (kBlockSlots - 1)) {
    uintptr_t seen = blockBases[i].load(std::memory_order_acquire);
    if (seen == base) return true;
    if (seen == 0) return false;
  }
}

void registerBlock(uintptr_t base) {
  for (size_t i = blockSlot(base);; i = (i + 1) & (kBlockSlots - 1)) {
    uintptr_t expected = 0;
    if (blockBases[i].compare_exchange_strong(expected, base, std::memory_order_release)) return;
  }
}

// A new block of value-initialised states, known to isPoolState; null when none can be had.
QXPerThreadData_t* allocateBlock() {
  if (blockCount.fetch_add(1, std::memory_order_relaxed) >= kMaxBlocks) {
    blockCount.fetch_sub(1, std::memory_order_relaxed);
    QX_LOG("FLOWPATH", "Error", "All %zu blocks of transaction states are in use, no more are made", kMaxBlocks);
    return nullptr;
  }
  void* memory = ::operator new(kBlockBytes, std::align_val_t(kBlockAlign), std::nothrow);
  if (!memory) {
    blockCount.fetch_sub(1, std::memory_order_relaxed);
    QX_MEM_OUT_OF_MEMORY("transaction states", static_cast<long long>(kBlockBytes), -1);
    return nullptr;
  }
  QX_MEM_MALLOCED("transaction states", memory, static_cast<long long>(kBlockBytes), -1);
  auto* block = static_cast<QXPerThreadData_t*>(memory);
  for (int i = 0; i < QX_TLS_BLOCK_SIZE; ++i) new (&block[i]) QXPerThreadData_t();
  registerBlock(reinterpret_cast<uintptr_t>(memory));
  return block;
}

// True when the address is the start of a state in one of the pool's blocks; reads nothing at the address.
bool isPoolState(uintptr_t address) {
  uintptr_t base = address & ~(uintptr_t{kBlockAlign} - 1);
  uintptr_t offset = address - base;
  return base != 0 && offset < kBlockBytes && offset % sizeof(QXPerThreadData_t) == 0 && isRegisteredBlock(base);
}

// Makes the hot-spot row of a new block, and the table itself the first time the switch is on.
void addHotspotRow(QXProxyInstance_t* app, long long firstIdx) {
  TLSDataTable* table = app->tlsdatastruct.load(std::memory_order_acquire);
  if (!table && getEnableTxHotspot() == 1) {
    table = new (std::nothrow) TLSDataTable();
    if (!table) return;
    app->tlsdatastruct.store(table, std::memory_order_release);
  }
  if (!table) return;
  // Every state index made so far gets an entry, also those of blocks made while the switch was off.
  long long lastRow = (firstIdx + QX_TLS_BLOCK_SIZE - 1) / QX_HOTSPOT_ROW_SIZE;
  for (long long r = 0; r <= lastRow && r < QX_HOTSPOT_MAX_ROWS; ++r) {
    if (table->rows[r].load(std::memory_order_relaxed)) continue;
    auto* row = new (std::nothrow) TLSDataStruct[QX_HOTSPOT_ROW_SIZE]();
    if (!row) return;  // the table stays as it was; transactions go on
    table->rows[r].store(row, std::memory_order_release);
  }
}

void prepareState(QXProxyInstance_t* app, QXPerThreadData_t& s, long long threadNumber) {
  s.tlsIdx = app->g_tlsidx++;
  if (!qxWorksThroughProxy(app)) qxEnsureInstanceMutex(app, &s.updateBTLock);
  s.tlThreadId = threadNumber;
  if (app->QXSys.proxyMode != 1) initQXMonitorDataModel(&s);
  s.busy_next = s.busy_prev = nullptr;
  s.inUse = 0;
}

void unlinkFromBusyList(QXProxyInstance_t* app, QXPerThreadData_t* s) {
  if (app->gBusyTLSHead == s) app->gBusyTLSHead = s->busy_next;
  if (app->gBusyTLSTail == s) app->gBusyTLSTail = s->busy_prev;
  if (s->busy_prev) s->busy_prev->busy_next = s->busy_next;
  if (s->busy_next) s->busy_next->busy_prev = s->busy_prev;
  s->busy_next = s->busy_prev = nullptr;
  --app->gBusyTLSCnt;
}

// Appends a state to the tail of one of the pool's doubly linked lists.
template <QXPerThreadData_t* QXPerThreadData_t::*Next, QXPerThreadData_t* QXPerThreadData_t::*Prev>
void appendToList(QXPerThreadData_t*& head, QXPerThreadData_t*& tail, QXPerThreadData_t* s) {
  s->*Next = nullptr;
  s->*Prev = tail;
  if (tail)
    tail->*Next = s;
  else
    head = s;
  tail = s;
}

void appendToBusyList(QXProxyInstance_t* app, QXPerThreadData_t* s) {
  appendToList<&QXPerThreadData_t::busy_next, &QXPerThreadData_t::busy_prev>(app->gBusyTLSHead, app->gBusyTLSTail, s);
  ++app->gBusyTLSCnt;
}

// Puts a state that is on neither list at the tail of the free list; every handle made for it becomes stale.
void returnToFreeList(QXProxyInstance_t* app, QXPerThreadData_t* s) {
  appendToList<&QXPerThreadData_t::free_next, &QXPerThreadData_t::free_prev>(app->gFreeTLSHead, app->gFreeTLSTail, s);
  ++app->gFreeTLSCnt;
  s->useGeneration.fetch_add(1, std::memory_order_release);
  s->inUse.store(0, std::memory_order_release);
}

QXPerThreadData_t* takeFreeHead(QXProxyInstance_t* app) {
  QXPerThreadData_t* s = app->gFreeTLSHead;
  app->gFreeTLSHead = s->free_next;
  if (!app->gFreeTLSHead) app->gFreeTLSTail = nullptr;
  s->free_next = s->free_prev = nullptr;
  --app->gFreeTLSCnt;
  return s;
}

bool handleMatches(QXPerThreadData_t* s, uintptr_t tag) {
  return s->inUse.load(std::memory_order_seq_cst) && !s->reclaimed.load(std::memory_order_seq_cst) &&
         (s->useGeneration.load(std::memory_order_acquire) & 0xFFFF) == tag;
}

// The reclaim owns the state once no API call works on it any more.
void waitForApiUsers(QXPerThreadData_t* s) {
  for (int spins = 0; s->apiUsers.load(std::memory_order_seq_cst) != 0; ++spins) {
    if (spins < 1000)
      sched_yield();
    else
      usleep(1000);
  }
}

}  // namespace

// A thread's cache of free states and the busy list of the states it took. Caches are never freed: one
// whose thread ended is adopted by the next thread that needs one, with the busy states it still lists.
struct QXStateCache {
  std::mutex lock;
  QXPerThreadData_t* freeHead = nullptr;  // first in, first out, linked by free_next
  QXPerThreadData_t* freeTail = nullptr;
  int freeCount = 0;
  QXPerThreadData_t* busyHead = nullptr;
  QXPerThreadData_t* busyTail = nullptr;
  int busyCount = 0;
  std::atomic<bool> owned{false};
  QXStateCache* next = nullptr;  // the registry, written before the cache is published
};

namespace {

std::atomic<QXStateCache*> cacheRegistry{nullptr};

template <class Visit>
void forEachCache(Visit visit) {
  for (QXStateCache* c = cacheRegistry.load(std::memory_order_acquire); c; c = c->next) visit(*c);
}

QXStateCache* adoptCache() {
  bool unowned = false;
  QXStateCache* found = nullptr;
  forEachCache([&](QXStateCache& c) {
    if (!found && !c.owned.load(std::memory_order_relaxed) && c.owned.compare_exchange_strong(unowned, true))
      found = &c;
    unowned = false;
  });
  if (found) return found;
  auto* c = new (std::nothrow) QXStateCache();
  if (!c) return nullptr;
  c->owned.store(true, std::memory_order_relaxed);
  c->next = cacheRegistry.load(std::memory_order_relaxed);
  while (!cacheRegistry.compare_exchange_weak(c->next, c, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return c;
}

// A cache's free states queue first in, first out like the pool's, so that a returned state is taken
// again last.
void appendToCache(QXStateCache& c, QXPerThreadData_t* s) {
  s->free_next = s->free_prev = nullptr;
  if (c.freeTail)
    c.freeTail->free_next = s;
  else
    c.freeHead = s;
  c.freeTail = s;
  ++c.freeCount;
}

QXPerThreadData_t* takeCacheHead(QXStateCache& c) {
  QXPerThreadData_t* s = c.freeHead;
  c.freeHead = s->free_next;
  if (!c.freeHead) c.freeTail = nullptr;
  s->free_next = nullptr;
  --c.freeCount;
  return s;
}

// Moves the oldest free states of the cache to the tail of the pool's free list until `keep` are left; the caller
// holds the cache's lock.
void spillFree(QXProxyInstance_t* app, QXStateCache& c, int keep) {
  if (c.freeCount <= keep) return;
  QXMutexGuard pool(app->tlsMutex);
  while (c.freeCount > keep) {
    QXPerThreadData_t* s = takeCacheHead(c);
    appendToList<&QXPerThreadData_t::free_next, &QXPerThreadData_t::free_prev>(app->gFreeTLSHead, app->gFreeTLSTail,
                                                                                s);
    ++app->gFreeTLSCnt;
  }
}

// The calling thread's cache; it goes back to the pool's free list, and to the registry unowned, when the
// thread ends. Only the first instance, which lives as long as the process, is served by caches.
struct ThreadCache {
  QXStateCache* cache = nullptr;
  ~ThreadCache() {
    if (!cache) return;
    QXProxyInstance_t* app = QXProxyInstance.get();
    {
      std::lock_guard hold(cache->lock);
      if (app && app->tlsMutex) spillFree(app, *cache, 0);
    }
    cache->owned.store(false, std::memory_order_release);
  }
};
thread_local ThreadCache threadCache;

QXStateCache* callingThreadCache(const QXProxyInstance_t* app) {
  if (app != QXProxyInstance.get()) return nullptr;
  if (!threadCache.cache) threadCache.cache = adoptCache();
  return threadCache.cache;
}

QXPerThreadData_t* ensureFreeHead(QXProxyInstance_t* app) {
  if (!app->gFreeTLSHead) {
    // A block's states are numbered on from every state made so far: the states the threads' caches hold
    // are counted busy by no one here, and a number given twice would file two states' monitor models
    // under one key, leaving one of them out of every report.
    QXPerThreadData_t* block = create_tls_pool(app->g_tlsidx);
    if (!block) return nullptr;
    app->gFreeTLSHead = block;
  }
  return app->gFreeTLSHead;
}

// Takes up to a batch of free states from the pool (making a block when none is free); the caller holds
// the cache's lock.
bool refill(QXProxyInstance_t* app, QXStateCache& c) {
  QXMutexGuard pool(app->tlsMutex);
  if (!ensureFreeHead(app)) return false;
  for (int i = 0; i < QX_STATE_CACHE_BATCH && app->gFreeTLSHead; ++i) appendToCache(c, takeFreeHead(app));
  return true;
}

void unlinkFromCacheBusyList(QXStateCache& c, QXPerThreadData_t* s) {
  if (c.busyHead == s) c.busyHead = s->busy_next;
  if (c.busyTail == s) c.busyTail = s->busy_prev;
  if (s->busy_prev) s->busy_prev->busy_next = s->busy_next;
  if (s->busy_next) s->busy_next->busy_prev = s->busy_prev;
  s->busy_next = s->busy_prev = nullptr;
  --c.busyCount;
}

void markTaken(QXPerThreadData_t* s) {
  s->endClaimed.store(0, std::memory_order_relaxed);
  s->apiUsers.fetch_add(1, std::memory_order_relaxed);
  s->inUse.store(1, std::memory_order_release);
}

}  // namespace

QXPerThreadData_t* create_tls_pool(int loc_BusyTLSCnt) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  qxEnsureInstanceMutex(app, &app->tlsMutex);
  QXMutexGuard pool(app->tlsMutex);
  addHotspotRow(app, app->g_tlsidx);
  QXPerThreadData_t* block = allocateBlock();
  if (!block) return nullptr;
  for (int i = 0; i < QX_TLS_BLOCK_SIZE; ++i) {
    prepareState(app, block[i], static_cast<long long>(loc_BusyTLSCnt) + i + 1);
    block[i].free_next = i + 1 < QX_TLS_BLOCK_SIZE ? &block[i + 1] : nullptr;
  }
  app->gFreeTLSTail = &block[QX_TLS_BLOCK_SIZE - 1];
  app->gFreeTLSCnt += QX_TLS_BLOCK_SIZE;
  return block;
}

void qxPrepareStatePool() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) qxEnsureInstanceMutex(app, &app->tlsMutex);
}

QXPerThreadData_t* qxPoolTakeState() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->tlsMutex) return nullptr;
  QXMutexGuard pool(app->tlsMutex);
  if (!ensureFreeHead(app)) return nullptr;
  QXPerThreadData_t* s = takeFreeHead(app);
  appendToBusyList(app, s);
  markTaken(s);
  return s;
}

QXPerThreadData_t* get_free_tls_slot() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->tlsMutex) return nullptr;
  QXStateCache* c = callingThreadCache(app);
  if (!c) return qxPoolTakeState();
  std::lock_guard hold(c->lock);
  if (!c->freeHead && !refill(app, *c)) return nullptr;
  QXPerThreadData_t* s = takeCacheHead(*c);
  appendToList<&QXPerThreadData_t::busy_next, &QXPerThreadData_t::busy_prev>(c->busyHead, c->busyTail, s);
  ++c->busyCount;
  s->cache.store(c, std::memory_order_relaxed);
  markTaken(s);
  return s;
}

void free_tls_slot(QXPerThreadData_t* state) {
  QXStateCache* c = state ? state->cache.load(std::memory_order_relaxed) : nullptr;
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!c || !app) {
    qxPoolReturnState(state);
    return;
  }
  std::lock_guard hold(c->lock);
  if (!state->inUse.load(std::memory_order_relaxed)) {
    QX_LOG("FLOWPATH", "Error", "Transaction state %p (index %lld) is already free, not returned again",
           static_cast<void*>(state), state->tlsIdx);
    return;
  }
  if (state->reclaimed.load(std::memory_order_relaxed)) return;
  unlinkFromCacheBusyList(*c, state);
  state->cache.store(nullptr, std::memory_order_relaxed);
  appendToCache(*c, state);
  state->useGeneration.fetch_add(1, std::memory_order_release);
  state->inUse.store(0, std::memory_order_release);
  if (c->freeCount > 2 * QX_STATE_CACHE_BATCH) spillFree(app, *c, QX_STATE_CACHE_BATCH);
}

int qxFreeStateCount() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->tlsMutex) return 0;
  int n = 0;
  forEachCache([&](QXStateCache& c) {
    std::lock_guard hold(c.lock);
    n += c.freeCount;
  });
  QXMutexGuard pool(app->tlsMutex);
  return n + app->gFreeTLSCnt;
}

int qxBusyStateCount() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->tlsMutex) return 0;
  int n = 0;
  forEachCache([&](QXStateCache& c) {
    std::lock_guard hold(c.lock);
    n += c.busyCount;
  });
  QXMutexGuard pool(app->tlsMutex);
  return n + app->gBusyTLSCnt;
}

void qxPoolReturnState(QXPerThreadData_t* state) {
  if (!state) {
    QX_LOG("FLOWPATH", "Error", "Null argument is passed, hence returning");
    return;
  }
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXMutexGuard pool(app->tlsMutex);
  if (!state->inUse.load(std::memory_order_relaxed)) {
    QX_LOG("FLOWPATH", "Error", "Transaction state %p (index %lld) is already free, not returned again",
           static_cast<void*>(state), state->tlsIdx);
    return;
  }
  // A state that the test-stop reclaim has taken goes back through the reclaim.
  if (state->reclaimed.load(std::memory_order_relaxed)) return;
  unlinkFromBusyList(app, state);
  returnToFreeList(app, state);
}

int isTlsSlotInUse(QXPerThreadData_t* state) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !state) return 0;
  QXMutexGuard pool(app->tlsMutex);
  return state->inUse.load(std::memory_order_relaxed) ? 1 : 0;
}

void (*qxStatePoolFlush)() = nullptr;
void (*qxStatePoolReclaimStarted)() = nullptr;

namespace {

// Takes the next busy state off the pool's busy list, else off a cache's, marked as the reclaim's; null
// when no state is busy.
QXPerThreadData_t* takeBusyForReclaim(QXProxyInstance_t* app) {
  {
    QXMutexGuard pool(app->tlsMutex);
    if (QXPerThreadData_t* s = app->gBusyTLSHead) {
      unlinkFromBusyList(app, s);
      s->reclaimed.store(1, std::memory_order_seq_cst);
      return s;
    }
  }
  if (app != QXProxyInstance.get()) return nullptr;
  QXPerThreadData_t* found = nullptr;
  forEachCache([&](QXStateCache& c) {
    if (found) return;
    std::lock_guard hold(c.lock);
    if (!c.busyHead) return;
    found = c.busyHead;
    unlinkFromCacheBusyList(c, found);
    found->reclaimed.store(1, std::memory_order_seq_cst);
  });
  return found;
}

}  // namespace

bool qxReclaimBusyStates(void (*end)(QXPerThreadData_t* state)) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->tlsMutex) return false;
  if (qxStatePoolReclaimStarted) qxStatePoolReclaimStarted();
  QXPerThreadData_t* s = takeBusyForReclaim(app);
  if (!s) {
    QX_CTRL_LOG(2, "Info", "gBusyTLSHead is null. Hence returning.");
    return false;
  }
  for (; s; s = takeBusyForReclaim(app)) {
    waitForApiUsers(s);
    end(s);
    resetAllThreadLocals(s, app->tlsdatastruct.load(std::memory_order_acquire));
    s->cache.store(nullptr, std::memory_order_relaxed);
    QXMutexGuard pool(app->tlsMutex);
    returnToFreeList(app, s);
    s->reclaimed.store(0, std::memory_order_release);
  }
  return true;
}

void resetMonitorDataModelFromTLS() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->tlsMutex) return;
  {
    QXMutexGuard pool(app->tlsMutex);
    if (!app->gFreeTLSHead) QX_FP_LOG(0, "Info", "Free TLS link list is empty.");
    for (QXPerThreadData_t* s = app->gFreeTLSHead; s; s = s->free_next) resetMonitorDataModel(s);
    if (!app->gBusyTLSHead) QX_FP_LOG(0, "Info", "Busy TLS link list is empty.");
    for (QXPerThreadData_t* s = app->gBusyTLSHead; s; s = s->busy_next) resetMonitorDataModel(s);
  }
  // A cache's lock comes before the pool's, so the caches are visited after it.
  if (app != QXProxyInstance.get()) return;
  forEachCache([](QXStateCache& c) {
    std::lock_guard hold(c.lock);
    for (QXPerThreadData_t* s = c.freeHead; s; s = s->free_next) resetMonitorDataModel(s);
    for (QXPerThreadData_t* s = c.busyHead; s; s = s->busy_next) resetMonitorDataModel(s);
  });
}

qxBTHandle qxHandleOfState(const QXPerThreadData_t* state) {
  if (!state) return nullptr;
  uintptr_t address = reinterpret_cast<uintptr_t>(state);
  uintptr_t tag = state->useGeneration.load(std::memory_order_acquire) & 0xFFFF;
  return reinterpret_cast<qxBTHandle>(address | (tag << kGenerationShift));
}

namespace {

// The pool state a handle's address names, else null; neither read nor held.
QXPerThreadData_t* poolStateOf(qxBTHandle handle) {
  uintptr_t address = reinterpret_cast<uintptr_t>(handle) & kAddressMask;
  return isPoolState(address) ? reinterpret_cast<QXPerThreadData_t*>(address) : nullptr;
}

uintptr_t generationOf(qxBTHandle handle) { return reinterpret_cast<uintptr_t>(handle) >> kGenerationShift; }

}  // namespace

bool qxHandleIsLive(qxBTHandle handle) {
  QXPerThreadData_t* s = poolStateOf(handle);
  return s && handleMatches(s, generationOf(handle));
}

QXPerThreadData_t* qxAcquireState(qxBTHandle handle) {
  QXPerThreadData_t* s = poolStateOf(handle);
  if (!s) return nullptr;
  uintptr_t tag = generationOf(handle);
  s->apiUsers.fetch_add(1, std::memory_order_seq_cst);
  // Checked once held: a reclaim that starts meanwhile either sees this hold or is seen here. A stale
  // handle holds its state only for this check.
  if (!handleMatches(s, tag)) {
    qxReleaseState(s);
    return nullptr;
  }
  return s;
}

void qxReleaseState(QXPerThreadData_t* state) {
  if (state) state->apiUsers.fetch_sub(1, std::memory_order_seq_cst);
}

namespace {
// The pool run of the held transaction the thread writes for, plus one; 0 for none.
thread_local uint32_t heldWritesRun = 0;
}  // namespace

uint32_t qxHoldWrites(const QXPerThreadData_t* held) {
  return std::exchange(heldWritesRun, held ? held->takenInPoolRun + 1 : 0);
}

void qxRestoreHeldWrites(uint32_t previous) { heldWritesRun = previous; }

bool qxWritesHeldRecordsOf(uint32_t poolRun) { return heldWritesRun != 0 && heldWritesRun - 1 == poolRun; }
