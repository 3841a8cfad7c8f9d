// Replays the frames of the proxy's agents into its own tracing engine,
// under the agent's instance (the current instance of the calling thread),
// and keeps per instance the map from an agent's flowpath instance to the
// engine's transaction.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

struct QXProxyInstance_t;
struct QXPerThreadData_t;

// Replays one frame body (`len`: the body and its closing newline). A TCP
// agent's transactions are filed by its process and flowpath instance (two
// processes of an instance may use the same ids), a thin agent's (udp set) by
// the request key `key`. -1: no record (the decoder skips it as corrupt); -2:
// the instance keeps no transactions; 0 otherwise.
int readDataMessage(const char* buff, long long len, int type, int appIndex, int processIndex, int udp,
                    const char* key);

// Resets and forgets every transaction of every instance of the kind (0: TCP,
// else UDP) that started more than the stale age ago.
void resetFPafterThreshold(int udp);
// The sweep over `records`: a transaction whose start time is unknown (0) stays.
void qxReplaySweep(const std::vector<QXProxyInstance_t*>& records);
// Runs the sweep when the last one of the current instance is older than the stale age.
void qxReplaySweepWhenDue(int udp);

// Forgets the transactions of `rec` (its test run stopped: the engine reclaims their states).
void qxReplayForgetTransactions(QXProxyInstance_t* rec);
// Transactions the instance's map holds.
size_t qxReplayTransactionCount(QXProxyInstance_t* rec);

// Age in seconds after which a transaction without a reset is reclaimed (300; a seam for tests).
extern std::atomic<int> qxStaleTransactionSeconds;
// Frames dropped because the instance's collector data connection was not up yet.
extern std::atomic<long long> qxReplayDroppedBeforeConnection;
// The transaction filed under `key`, held (release with qxReleaseState), or null.
QXPerThreadData_t* qxReplayFindTransaction(QXProxyInstance_t* rec, const std::string& key);
// Resets every open transaction of `rec` (the instance closes) and empties its map.
void qxReplayResetTransactions(QXProxyInstance_t* rec);
