// The per-instance state of auto-instrumentation sessions that the session,
// its report and the black list share: the timing table, the black list and
// the session lock that guards them with the session name and times.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct QXProxyInstance_t;

struct QXNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// A map by name that a string_view finds without a copy of the name.
template <class T>
using QXNameMap = std::unordered_map<std::string, T, QXNameHash, std::equal_to<>>;

// A full method name split at its last '.': a name without '.' is a method with no class.
struct QXMethodNameParts {
  std::string_view className;
  std::string_view methodName;
  bool hasClass;
};
QXMethodNameParts qxSplitMethodName(std::string_view fullName);

// One method of the timing table.
struct autoInstrumentation_t {
  std::string className;
  std::string methodName;
  bool hasClass;
  long long addedTimeStamp;  // ms since the epoch, first seen in the session
  int count;
  long long duration;
};

// One black-list entry: an empty name takes no part.
struct methodProperties {
  std::string moduleName;
  std::string className;
  std::string methodName;
};
using QXBlackList = std::vector<methodProperties>;

// One considered method of a report.
struct autoInstrumentationStruct_t {
  char autoDeInstrFlg;
  char isInBlackListFlg;
  char ICRFlag;
  bool hasClass;
  std::string className;
  std::string methodName;
  int count;
  long long duration;
  long long addedTimeStamp;
  float avgTimeTaken;
};

// The selected table of the last report, as the tracing core reads it: never
// changed once published, so readers take no lock.
struct QXSelectedTable {
  std::vector<autoInstrumentationStruct_t> entries;  // the considered methods, in timing-table order
  QXNameMap<char> removed;                           // full names the ranking removed
};

struct QXAutoInstrState_t {
  std::mutex lock;  // the timing table, the black list, the reports, the session name and times
  bool timingCreated = false;
  QXNameMap<autoInstrumentation_t> timing;
  std::shared_ptr<const QXBlackList> blackList;
  int hash_count = 0;  // entries of the timing table at the last report
};

// The instance's state, made on first use.
QXAutoInstrState_t& qxAutoInstrState(QXProxyInstance_t* app);
