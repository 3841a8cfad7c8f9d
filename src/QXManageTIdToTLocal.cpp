#include "QXManageTIdToTLocal.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"

namespace {

constexpr int kGenerationShift = 48;
constexpr uintptr_t kAddressMask = (uintptr_t{1} << kGenerationShift) - 1;

// One filed child state; the map's key text lives in the entry.
struct ThreadEntry {
  char key[24];
  QXPerThreadData_t* state;
  uint32_t generation;
};

std::atomic<uint32_t> filings{0};

QXPerThreadData_t* newState() { return static_cast<QXPerThreadData_t*>(std::calloc(1, sizeof(QXPerThreadData_t))); }

void freeEntry(ThreadEntry* e) {
  if (!e) return;
  resetAllThreadLocals(e->state, nullptr);
  std::free(e->state);
  delete e;
}

ThreadEntry* lookup(QXProxyInstance_t* app, long long threadId) {
  if (!app->threadIdMap) return nullptr;
  char key[24];
  std::snprintf(key, sizeof key, "%lld", threadId);
  return static_cast<ThreadEntry*>(apr_hash_get(app->threadIdMap, key, APR_HASH_KEY_STRING));
}

// Takes the entry of `threadId` out of the map; the caller frees it after the lock.
ThreadEntry* takeOut(QXProxyInstance_t* app, long long threadId) {
  ThreadEntry* e = lookup(app, threadId);
  if (e) apr_hash_set(app->threadIdMap, e->key, APR_HASH_KEY_STRING, nullptr);
  return e;
}

// A host that never cleans must not grow the map without bound: a new thread id past the cap gets no state.
bool refusedForCap(QXProxyInstance_t* app, long long threadId) {
  if (apr_hash_count(app->threadIdMap) < static_cast<unsigned>(QX_MAX_THREAD_STATES)) return false;
  if (app->threadStatesRefused++ == 0)
    QX_LOG("CONTROL_THREAD", "Warning",
           "Thread-id map holds %d child states: thread id %lld and later new ones get none until some are cleaned",
           QX_MAX_THREAD_STATES, threadId);
  return true;
}

// Files a new state under `threadId`; the replaced entry, if any, goes to `*replaced`. The caller holds the mutex.
QXPerThreadData_t* fileNewState(QXProxyInstance_t* app, long long threadId, ThreadEntry** replaced) {
  *replaced = takeOut(app, threadId);
  if (!*replaced && refusedForCap(app, threadId)) return nullptr;
  auto* e = new (std::nothrow) ThreadEntry{};
  QXPerThreadData_t* s = e ? newState() : nullptr;
  if (!s) {
    delete e;
    return nullptr;
  }
  std::snprintf(e->key, sizeof e->key, "%lld", threadId);
  e->state = s;
  e->generation = filings.fetch_add(1, std::memory_order_relaxed) + 1;
  apr_hash_set(app->threadIdMap, e->key, APR_HASH_KEY_STRING, e);
  return s;
}

}  // namespace

void initQXManageTIdToTLocal() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxEnsureInstanceMutex(app, &app->threadLocalMutex);
  apr_hash_t* old = nullptr;
  {
    QXMutexGuard lock(app->threadLocalMutex);
    old = app->threadIdMap;
    app->threadIdMap = qxCreateInstanceMap(app);
    app->threadStatesRefused = 0;
  }
  if (!old) return;
  // The keys live in the entries: the map is emptied before they are freed.
  std::vector<ThreadEntry*> entries;
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, old); hi; hi = apr_hash_next(hi))
    entries.push_back(static_cast<ThreadEntry*>(apr_hash_this_val(hi)));
  apr_hash_clear(old);
  for (ThreadEntry* e : entries) freeEntry(e);
}

QXPerThreadData_t* setThreadIdToThreadLocal(long long threadId) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->threadIdMap) return nullptr;
  ThreadEntry* replaced = nullptr;
  QXPerThreadData_t* s;
  {
    QXMutexGuard lock(app->threadLocalMutex);
    s = fileNewState(app, threadId, &replaced);
  }
  freeEntry(replaced);
  return s;
}

QXPerThreadData_t* getThreadStateOf(long long threadId) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->threadIdMap) return nullptr;
  QXMutexGuard lock(app->threadLocalMutex);
  ThreadEntry* e = lookup(app, threadId);
  return e ? e->state : nullptr;
}

void* threadStateHandle(long long threadId) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->threadIdMap) return nullptr;
  QXMutexGuard lock(app->threadLocalMutex);
  ThreadEntry* e = lookup(app, threadId);
  if (!e) return nullptr;
  uintptr_t tag = e->generation & 0xFFFF;
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(e->state) | (tag << kGenerationShift));
}

// The handle is checked against the filed entries only: a cleaned state is never read through it.
QXPerThreadData_t* threadStateOfHandle(void* handle) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->threadIdMap || !handle) return nullptr;
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  auto* address = reinterpret_cast<QXPerThreadData_t*>(value & kAddressMask);
  uintptr_t tag = value >> kGenerationShift;
  QXMutexGuard lock(app->threadLocalMutex);
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, app->threadIdMap); hi; hi = apr_hash_next(hi)) {
    auto* e = static_cast<ThreadEntry*>(apr_hash_this_val(hi));
    if (e->state == address && (e->generation & 0xFFFF) == tag) return e->state;
  }
  return nullptr;
}

void cleanThreadState(long long threadId) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->threadIdMap) return;
  ThreadEntry* e;
  {
    QXMutexGuard lock(app->threadLocalMutex);
    e = takeOut(app, threadId);
  }
  if (!e) return;
  QX_CTRL_LOG(0, "Info", "Going to clean ThreadId '%lld'", threadId);
  freeEntry(e);
  QX_CTRL_LOG(0, "Info", "ThreadId '%lld' was clean successfully", threadId);
}

void setFirstPrevFlowpath(QXPerThreadData_t* qxTD, long long firstFlowpathInstance, long long prevFlowpathInstance) {
  if (!qxTD) return;
  qxTD->firstFlowpathInstance = firstFlowpathInstance;
  qxTD->prevFlowpathInstance = prevFlowpathInstance;
  qxTD->tlStatusCode = -3;
}

void updateChildThreadPrevFPI(QXPerThreadData_t* qxTD, long long threadId) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !app->threadIdMap) return;
  long long first = qxTD->firstFlowpathInstance ? qxTD->firstFlowpathInstance : qxTD->flowpathInstance;
  QXMutexGuard lock(app->threadLocalMutex);
  ThreadEntry* e = lookup(app, threadId);
  QXPerThreadData_t* child = e ? e->state : nullptr;
  if (!child) {
    ThreadEntry* none = nullptr;
    child = fileNewState(app, threadId, &none);
  }
  setFirstPrevFlowpath(child, first, qxTD->flowpathInstance);
}

void qxThreadCallOut(QXPerThreadData_t* qxTD, long long threadId) {
  if (!qxTD) return;
  {
    std::lock_guard blob(qxTD->sequenceBlobLock);
    long long seq = ++qxTD->seqNum;
    int used = std::min(qxTD->sequenceBlobLen, QX_SEQ_BLOB_SIZE);
    int n = std::snprintf(qxTD->sequenceBlob + used, static_cast<size_t>(QX_SEQ_BLOB_SIZE - used), "t%lld_", seq);
    if (n > 0) qxTD->sequenceBlobLen = std::min(used + n, QX_SEQ_BLOB_SIZE);
    checkToDumpFPSeqBlob(qxTD);
  }
  updateChildThreadPrevFPI(qxTD, threadId);
}

extern "C" {

QX_EXPORT qxBTHandle setObjForThreadCallOut(qxBTHandle bt_handle, long long threadId) {
  QXStateHold hold(qxAcquireState(bt_handle));
  if (hold.state) qxThreadCallOut(hold.state, threadId);
  return bt_handle;
}

QX_EXPORT void* getThreadIdToThreadLocal(long long threadId) { return threadStateHandle(threadId); }

QX_EXPORT void cleanThreadIdToThreadLocal(long long threadId) { cleanThreadState(threadId); }

}  // extern "C"
