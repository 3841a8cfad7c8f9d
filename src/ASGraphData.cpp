#include "ASGraphData.h"

#include <climits>

#include "QXAutoSensorPool.h"
#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

namespace {

// The calling thread's instance's counters; a thread without one counts into a record of its own.
ASGraphData_t& g() {
  static thread_local ASGraphData_t none;
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? app->ASGraphData : none;
}

// One hot spot into a group: sum, count, minimum, maximum.
void addHotSpot(long long time, long long& total, int& count, long long& min, long long& max) {
  total += time;
  ++count;
  if (time < min) min = time;
  if (time > max) max = time;
}

double seconds(long long ms) { return static_cast<double>(ms) / 1000.0; }

}  // namespace

// The reset and the unlocked updates also take counterLock: several threads reach the record.
void asGraphDataInit() {
  QXMutexGuard holding(counterLock);
  g() = ASGraphData_t{};
  g().MinTimeAllHotSpotThread = INT_MAX;
  g().MinTimeNewHotSpotThreads = INT_MAX;
}

void setHotSpotDuration(long long time, char isNewHotspot, int totalNumOfThreads) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->server.testRunRunning.load() || app->QXBCISetting.flagForHandlingProxy == 1) return;
  QXMutexGuard holding(counterLock);
  g().totalNumOfThreads = totalNumOfThreads;
  if (time == 0) return;
  ASGraphData_t& d = g();
  addHotSpot(time, d.TotalTimeAllHotSpotThreads, d.TotalCountAllHotSpotThreads, d.MinTimeAllHotSpotThread,
             d.MaxTimeAllHotSpotThread);
  if (isNewHotspot)
    addHotSpot(time, d.TotalTimeNewHotSpotThreads, d.TotalCountNewHotSpotThreads, d.MinTimeNewHotSpotThreads,
               d.MaxTimeNewHotSpotThreads);
}

void addNumOfTimedWaitingThreads() {
  QXMutexGuard holding(counterLock);
  ++g().numOfTimedWaitingThreads;
}

long long getTotalNumOfThread() { return g().totalNumOfThreads; }
int getTotalCountAllHotSpotThreads() { return g().TotalCountAllHotSpotThreads; }

double getAvgTimeAllHotSpotThreads() {
  if (g().TotalCountAllHotSpotThreads == 0) {
    QX_CTRL_LOG(1, "Info", "TotalCountAllHotSpotThreads is empty.");
    return 0.0;
  }
  return static_cast<double>(g().TotalTimeAllHotSpotThreads) / g().TotalCountAllHotSpotThreads / 1000.0;
}

double getMinTimeAllHotSpotThread() {
  return g().TotalCountAllHotSpotThreads == 0 ? 0.0 : seconds(g().MinTimeAllHotSpotThread);
}
double getMaxTimeAllHotSpotThread() { return seconds(g().MaxTimeAllHotSpotThread); }
int getTotalCountNewHotSpotThreads() { return g().TotalCountNewHotSpotThreads; }

double getAvgTimeNewHotSpotThreads() {
  if (g().TotalCountNewHotSpotThreads == 0) {
    QX_CTRL_LOG(1, "Info", "TotalCountNewHotSpotThreads is empty.");
    return 0.0;
  }
  return static_cast<double>(g().TotalTimeNewHotSpotThreads) / g().TotalCountNewHotSpotThreads / 1000.0;
}

double getMinTimeNewHotSpotThreads() {
  if (g().TotalCountNewHotSpotThreads == 0) {
    QX_CTRL_LOG(1, "Info", "TotalCountNewHotSpotThreads is empty.");
    return 0.0;
  }
  return seconds(g().MinTimeNewHotSpotThreads);
}
double getMaxTimeNewHotSpotThreads() { return seconds(g().MaxTimeNewHotSpotThreads); }
int getNumOfBlockedThreads() { return g().numOfBlockedThreads; }
int getNumOfRunnableThreads() { return g().numOfRunnableThreads; }
int getNumOfTerminatedThreads() { return g().numOfTerminatedThreads; }
int getNumOfTimedWaitingThreads() { return g().numOfTimedWaitingThreads; }
int getNumOfWaitingThreads() { return g().numOfWaitingThreads; }
