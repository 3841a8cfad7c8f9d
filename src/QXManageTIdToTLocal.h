// Thread callouts: a transaction that hands work to another thread of the
// application marks the hand-over in its sequence blob and prepares a state
// for the child thread, filed under the child's thread id and linked to the
// parent, which the host fetches on the child thread and cleans when done.
#pragma once

struct QXPerThreadData_t;

// Child states one map holds at most (each is a whole transaction state); a new thread id beyond it gets
// none, counted in the instance's threadStatesRefused and logged once per map.
constexpr int QX_MAX_THREAD_STATES = 2048;

// A new, empty thread-id map (the mutex is made once); the states of an earlier map are freed.
void initQXManageTIdToTLocal();
// A new zeroed state filed under `threadId` (replacing and freeing an earlier one); null on failure or when
// the map is full.
QXPerThreadData_t* setThreadIdToThreadLocal(long long threadId);
// The state filed under `threadId`, or null.
QXPerThreadData_t* getThreadStateOf(long long threadId);
// The host's handle of the state filed under `threadId`: its address and the generation of its filing.
void* threadStateHandle(long long threadId);
// The state a handle names while its entry is filed; null once it was cleaned or replaced.
QXPerThreadData_t* threadStateOfHandle(void* handle);
// Removes and frees the entry of `threadId`; nothing for an id not filed.
void cleanThreadState(long long threadId);
void setFirstPrevFlowpath(QXPerThreadData_t* qxTD, long long firstFlowpathInstance, long long prevFlowpathInstance);
// Finds or makes the state of `threadId` and links it to the parent transaction `qxTD`, in one step.
void updateChildThreadPrevFPI(QXPerThreadData_t* qxTD, long long threadId);
// The blob entry "t<seq>_" of a thread callout, then the child's state.
void qxThreadCallOut(QXPerThreadData_t* qxTD, long long threadId);
