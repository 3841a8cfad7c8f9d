// The language agent's side of the sessions the collector runs: a host driver
// registers its callbacks through the exported entries, records every call
// with its arguments and thread, and hands discovery results back from threads
// of its own (inside a callback, later, or after the final result).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "support/wait_bound.h"

namespace qxtest {

enum class HostCallKind { Discovery, DiscoveryPhp, SessionStart, SessionEnd };

struct HostCall {
  HostCallKind kind;
  std::thread::id thread;
  // Discovery: the filters as given, and whether each list ended with a null entry.
  std::vector<std::string> methods, classes;
  int methodCount = 0, classCount = 0;
  bool listsTerminated = false;
  // Sessions: the start callback's mode, start (ms) and length (s); both callbacks' name.
  int mode = 0;
  long long start = 0, interval = 0;
  std::string name;
  bool hasName = false;
};

class HostDriver {
 public:
  using Ms = std::chrono::milliseconds;
  // Registers the discovery (general and php) and session callbacks; one driver at a time.
  HostDriver();
  // Unregisters them.
  ~HostDriver();
  HostDriver(const HostDriver&) = delete;
  HostDriver& operator=(const HostDriver&) = delete;

  std::vector<HostCall> calls() const;
  std::vector<HostCall> callsOf(HostCallKind kind) const;
  // Waits until `count` calls of the kind were made, or `timeout`.
  bool waitForCalls(HostCallKind kind, size_t count, Ms timeout = kWait) const;

  // The general discovery callback hands these back from a thread of the driver's before it returns.
  void handBackInsideCallback(std::vector<std::string> results);
  // Hands results back from a thread of the driver's; returns once all were handed over.
  void handBack(const std::vector<std::string>& results);

 private:
  static void onDiscovery(char** methods, char** classes, int methodCount, int classCount);
  static void onDiscoveryPhp(char** methods, char** classes, int methodCount, int classCount);
  static void onStart(int mode, long long start, long long interval, const char* name);
  static void onEnd(const char* name);
  void record(HostCall call);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<HostCall> calls_;
  std::vector<std::string> inside_;
};

}  // namespace qxtest
