// The BT monitor: per-BT counters reported every interval.
#pragma once

struct QXBTMonitor_t {
  int aggDataArraySize;
  char isBTMonitorOn;
  int btMonitorErrorLevel;
  int maxBTCount;
  char doNotDisacrdAnyTransaction;
};

// Keyword parsers of the BT monitor.
void parseBTMonitorKeyword(const char* value, const char* keyword, int kwIdx);
void parseMaxBTCount(const char* value, const char* keyword, int kwIdx);
void parseDoNotDiscardVal(const char* value, const char* keyword, int kwIdx);
void parseBTMonitorErrorLevel(const char* value, const char* keyword, int kwIdx);
void parseBTAggDataArraySize(const char* value, const char* keyword, int kwIdx);
