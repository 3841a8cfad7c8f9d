// Running the auto-sensor thread inside a test process against a loopback
// collector: fast ticks, the collector settings pointed at the collector and
// a running test run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/test_collector.h"
#include "support/wait_bound.h"

struct QXProxyInstance_t;

namespace qxtest {

// The control thread of a started agent reads the identity and chooses the
// transport while it sets up; without a collector it ends soon after. Waits
// (up to 30 s) for that end, so a test may then change the identity.
void waitForControlThreadEnd(QXProxyInstance_t* app);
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
  bool stop(std::chrono::milliseconds timeout = kWait);
  bool started = false;
};

// The auto-sensor lines of a collector that start with "<id>,".
std::vector<std::string> recordLines(const TestCollector& collector, int id);
// The blank-separated values after the header "…|" (or "…||") of a record 74 line.
std::vector<std::string> bodyOf74(const std::string& line);

}  // namespace qxtest
