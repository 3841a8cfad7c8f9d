// The hot-spot counters behind the thread summary record 53, as the instance record holds them.
#pragma once

struct ASGraphData_t {
  long long MinTimeAllHotSpotThread;
  long long MaxTimeAllHotSpotThread;
  int TotalCountAllHotSpotThreads;
  long long TotalTimeAllHotSpotThreads;
  int TotalCountNewHotSpotThreads;
  long long TotalTimeNewHotSpotThreads;
  long long MinTimeNewHotSpotThreads;
  long long MaxTimeNewHotSpotThreads;
  int numOfBlockedThreads;
  int numOfRunnableThreads;
  int numOfTerminatedThreads;
  int numOfTimedWaitingThreads;
  int numOfWaitingThreads;
  long long totalNumOfThreads;
};
