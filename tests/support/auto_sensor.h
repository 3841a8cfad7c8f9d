// Running the auto-sensor thread inside a test process against a loopback
// collector: fast ticks, the collector settings pointed at the collector and
// a running test run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/test_collector.h"

namespace qxtest {

// Names and ids the monitor records carry.
void setMonitorIdentity(const char* tier, const char* server, const char* app, int tierId, int serverId, int appId);
// Points the auto-sensor connection at `port` on loopback over plain TCP.
void useCollectorForAutoSensor(int port);

// Starts the thread as a start command does (after the run is marked running)
// and stops it on destruction, waiting for its end.
struct AutoSensorRun {
  explicit AutoSensorRun(int port, int tickMs = 20);
  ~AutoSensorRun();
  // Asks the thread to stop as a stop command does; true when it ended within `timeout`.
  bool stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool started = false;
};

// The auto-sensor lines of a collector that start with "<id>,".
std::vector<std::string> recordLines(const TestCollector& collector, int id);
// The blank-separated values after the header "…|" (or "…||") of a record 74 line.
std::vector<std::string> bodyOf74(const std::string& line);

}  // namespace qxtest
