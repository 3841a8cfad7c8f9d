// The pool of transaction states: blocks of 64 that are never given back, a
// first-in first-out free list and a busy list, under the instance's pool
// mutex. A state goes back to the pool exactly once per transaction.
//
// The host's BT handle names a state and the generation the state had when
// the handle was made, so that a handle stays stale after its state has been
// reused. On x86-64 a user-space address uses the low 47 bits; the generation
// travels in the top 16.
#pragma once

#include "flowpath/QXPerThreadData.h"
#include "qxcore.h"

constexpr int QX_TLS_BLOCK_SIZE = 64;

// Makes one block of 64 free states linked as a free list; returns its first state, or null.
QXPerThreadData_t* create_tls_pool(int loc_BusyTLSCnt);
// Readies the current instance's pool at start-up: its mutex only. The first block (64 states of
// some 60 KB each) is made when the first transaction takes a state, not before a collector answers.
void qxPrepareStatePool();
// Takes a free state onto the pool's busy list (making a block when none is free); null when none can be
// had. The state comes held by its taker, like a state from qxAcquireState: release it with qxReleaseState.
QXPerThreadData_t* qxPoolTakeState();
// Returns a state of the pool's busy list to the tail of its free list; a state already free is left alone.
void qxPoolReturnState(QXPerThreadData_t* state);
// The transaction path's take and return: through the calling thread's cache of free states, which the
// pool refills and takes back QX_STATE_CACHE_BATCH states at a time (its lock once per batch). A state
// taken so sits on its cache's busy list, where the test-stop reclaim finds it; it goes back to that cache
// from whichever thread ends it. Lock order: a cache's lock before the pool's. Held like qxPoolTakeState's;
// null when none can be had. A state already free is not returned again.
constexpr int QX_STATE_CACHE_BATCH = 8;
QXPerThreadData_t* get_free_tls_slot();
void free_tls_slot(QXPerThreadData_t* state);
// Free and busy states of the pool and of every thread cache.
int qxFreeStateCount();
int qxBusyStateCount();
// 1 when the state is on a busy list.
int isTlsSlotInUse(QXPerThreadData_t* state);
// The walk of the test-stop reclaim: takes each busy state off the busy list in turn, waits until no
// API call holds it, hands it to `end`, then resets it and returns it to the free list. False when the
// pool has no states yet or none was busy.
bool qxReclaimBusyStates(void (*end)(QXPerThreadData_t* state));
// Pushes the records out after the reclaim (dumpFpFromBusyList); start-up sets it to the data pool's flush.
extern void (*qxStatePoolFlush)();
// Told first when the reclaim begins (the proxy forgets what it filed under those states).
extern void (*qxStatePoolReclaimStarted)();
// Detaches the monitor counters of every state (proxy-client mode) at start-instrumentation.
void resetMonitorDataModelFromTLS();

// The handle of a busy state.
qxBTHandle qxHandleOfState(const QXPerThreadData_t* state);
// The state of a handle, held so that the test-stop reclaim waits for the caller to finish with it;
// null for an empty or stale handle, and for any address that is no state of the pool (it is not read).
QXPerThreadData_t* qxAcquireState(qxBTHandle handle);
void qxReleaseState(QXPerThreadData_t* state);
// True when the handle names a busy state now; the state is not held, so the answer is only a
// look: for a call that reads nothing of the state.
bool qxHandleIsLive(qxBTHandle handle);

// Records the calling thread writes while it holds a state belong to the state's run even once its stop
// has come: the test-stop reclaim waits for every hold before the run's records close, so the data pool
// takes them as it takes the reclaim's, until the run's records are sealed (an id numbered under a hold
// is announced where the transaction's records that use it go). Makes the calling thread write for the
// transaction of `held` (null: for none); returns what was set before, for qxRestoreHeldWrites.
uint32_t qxHoldWrites(const QXPerThreadData_t* held);
void qxRestoreHeldWrites(uint32_t previous);
// True while the calling thread writes records of a held transaction of the pool's run `poolRun`.
bool qxWritesHeldRecordsOf(uint32_t poolRun);

// Within its scope the calling thread writes for the transaction of `held` alone, or for none: the end
// of a transaction other than the held one is not waited for by the reclaim.
struct QXHeldEndWriting {
  uint32_t previous;
  explicit QXHeldEndWriting(const QXPerThreadData_t* held) : previous(qxHoldWrites(held)) {}
  ~QXHeldEndWriting() { qxRestoreHeldWrites(previous); }
  QXHeldEndWriting(const QXHeldEndWriting&) = delete;
  QXHeldEndWriting& operator=(const QXHeldEndWriting&) = delete;
};

// Holds a state for the length of a scope.
struct QXStateHold {
  QXPerThreadData_t* state;
  uint32_t previous = 0;
  explicit QXStateHold(QXPerThreadData_t* s) : state(s) {
    if (s) previous = qxHoldWrites(s);
  }
  ~QXStateHold() {
    if (state) qxRestoreHeldWrites(previous);
    qxReleaseState(state);
  }
  QXStateHold(const QXStateHold&) = delete;
  QXStateHold& operator=(const QXStateHold&) = delete;
};
