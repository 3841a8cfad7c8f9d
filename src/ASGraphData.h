// Hot-spot counters behind the thread summary record 53: one record per
// instance, reset after every record 53.
#pragma once

#include "ASGraphDataRecord.h"

// Resets the counters; takes counterLock.
void asGraphDataInit();
void setHotSpotDuration(long long time, char isNewHotspot, int totalNumOfThreads);
void addNumOfTimedWaitingThreads();

// Readers of record 53; the caller holds counterLock.
long long getTotalNumOfThread();
int getTotalCountAllHotSpotThreads();
double getAvgTimeAllHotSpotThreads();
double getMinTimeAllHotSpotThread();
double getMaxTimeAllHotSpotThread();
int getTotalCountNewHotSpotThreads();
double getAvgTimeNewHotSpotThreads();
double getMinTimeNewHotSpotThreads();
double getMaxTimeNewHotSpotThreads();
int getNumOfBlockedThreads();
int getNumOfRunnableThreads();
int getNumOfTerminatedThreads();
int getNumOfTimedWaitingThreads();
int getNumOfWaitingThreads();
