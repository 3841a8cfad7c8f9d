#include "qxlb_mem_pool.h"

#include <sched.h>
#include <unistd.h>

#include <new>

#include "QXMonitorCommon.h"
#include "QXSys.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

static_assert(sizeof(void*) == 8, "handles carry a generation in the top 16 bits of a 64-bit address");

namespace {

constexpr uintptr_t kAddressMask = (uintptr_t{1} << 48) - 1;
constexpr int kGenerationShift = 48;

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
  bool proxyClient = qxWorksThroughProxy(app);
  if (!proxyClient) {
    qxEnsureNestedMutex(&s.sequenceBlobLock, app->control_pool);
    qxEnsureNestedMutex(&s.updateBTLock, app->control_pool);
  }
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

QXPerThreadData_t* create_tls_pool(int loc_BusyTLSCnt) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  qxEnsureNestedMutex(&app->tlsMutex, app->control_pool);
  QXMutexGuard pool(app->tlsMutex);
  addHotspotRow(app, app->g_tlsidx);
  auto* block = new (std::nothrow) QXPerThreadData_t[QX_TLS_BLOCK_SIZE]();
  if (!block) return nullptr;
  for (int i = 0; i < QX_TLS_BLOCK_SIZE; ++i) {
    prepareState(app, block[i], static_cast<long long>(loc_BusyTLSCnt) + i + 1);
    block[i].free_next = i + 1 < QX_TLS_BLOCK_SIZE ? &block[i + 1] : nullptr;
  }
  app->gFreeTLSTail = &block[QX_TLS_BLOCK_SIZE - 1];
  app->gFreeTLSCnt += QX_TLS_BLOCK_SIZE;
  return block;
}

QXPerThreadData_t* get_free_tls_slot() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->tlsMutex) return nullptr;
  QXMutexGuard pool(app->tlsMutex);
  if (!app->gFreeTLSHead) {
    QXPerThreadData_t* block = create_tls_pool(app->gBusyTLSCnt);
    if (!block) return nullptr;
    app->gFreeTLSHead = block;
  }
  QXPerThreadData_t* s = takeFreeHead(app);
  appendToBusyList(app, s);
  s->apiUsers.fetch_add(1, std::memory_order_relaxed);
  s->inUse.store(1, std::memory_order_release);
  return s;
}

void free_tls_slot(QXPerThreadData_t* state) {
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

void dumpFpFromBusyList() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->tlsMutex) return;
  if (qxStatePoolReclaimStarted) qxStatePoolReclaimStarted();
  {
    QXMutexGuard pool(app->tlsMutex);
    if (!app->gBusyTLSHead) {
      QX_CTRL_LOG(2, "Info", "gBusyTLSHead is null. Hence returning.");
      return;
    }
  }
  for (;;) {
    QXPerThreadData_t* s;
    {
      QXMutexGuard pool(app->tlsMutex);
      s = app->gBusyTLSHead;
      if (!s) break;
      unlinkFromBusyList(app, s);
      s->reclaimed.store(1, std::memory_order_seq_cst);
    }
    waitForApiUsers(s);
    dumpIncompleteFPAtTestStop(s);
    resetAllThreadLocals(s, app->tlsdatastruct.load(std::memory_order_acquire));
    QXMutexGuard pool(app->tlsMutex);
    returnToFreeList(app, s);
    s->reclaimed.store(0, std::memory_order_release);
  }
  if (qxStatePoolFlush) qxStatePoolFlush();
}

void resetMonitorDataModelFromTLS() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->tlsMutex) return;
  QXMutexGuard pool(app->tlsMutex);
  if (!app->gFreeTLSHead) QX_FP_LOG(0, "Info", "Free TLS link list is empty.");
  for (QXPerThreadData_t* s = app->gFreeTLSHead; s; s = s->free_next) resetMonitorDataModel(s);
  if (!app->gBusyTLSHead) QX_FP_LOG(0, "Info", "Busy TLS link list is empty.");
  for (QXPerThreadData_t* s = app->gBusyTLSHead; s; s = s->busy_next) resetMonitorDataModel(s);
}

qxBTHandle qxHandleOfState(const QXPerThreadData_t* state) {
  if (!state) return nullptr;
  uintptr_t address = reinterpret_cast<uintptr_t>(state);
  uintptr_t tag = state->useGeneration.load(std::memory_order_acquire) & 0xFFFF;
  return reinterpret_cast<qxBTHandle>(address | (tag << kGenerationShift));
}

QXPerThreadData_t* qxAcquireState(qxBTHandle handle) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  auto* s = reinterpret_cast<QXPerThreadData_t*>(value & kAddressMask);
  if (!s) return nullptr;
  uintptr_t tag = value >> kGenerationShift;
  if (!handleMatches(s, tag)) return nullptr;
  s->apiUsers.fetch_add(1, std::memory_order_seq_cst);
  // Checked again once held: a reclaim that started meanwhile either sees this hold or is seen here.
  if (!handleMatches(s, tag)) {
    qxReleaseState(s);
    return nullptr;
  }
  return s;
}

void qxReleaseState(QXPerThreadData_t* state) {
  if (state) state->apiUsers.fetch_sub(1, std::memory_order_seq_cst);
}
