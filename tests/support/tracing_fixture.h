// Tracing inside a test process: a started agent whose test run is marked
// running, with a small data pool, fixed clocks, and readers of what the pool
// holds.
#pragma once

#include <string>
#include <vector>

#include "qxcore.h"
#include "support/agent_fixture.h"

struct methodPropProperties;
struct node_t;
struct QXPerThreadData_t;

namespace qxtest {

// Wall-clock ms of the fixed clock and the collector's epoch base used by the tracing fixtures.
constexpr long long kTraceEpochMs = 1388534400000LL;
constexpr long long kTraceStartMs = kTraceEpochMs + 5000123;

// Builds the BT registry as a start command does, marks the current
// instance's test run as running, sets up its data pool with
// `chunks` chunks of `chunkSize` bytes and fixes the wall clock at kTraceStartMs
// and the thread CPU clock at a constant.
void startTracing(int chunks = 8, int chunkSize = 65536);
// Releases the clock seams.
void stopTracingClocks();
// Moves the fixed wall clock on by `ms`.
void advanceClock(long long ms);

// An agent started with connect (transaction states, control thread) and tracing on.
struct TracingAgent {
  StartedAgent agent;
  explicit TracingAgent(int chunks = 8, int chunkSize = 65536, const std::string& agentType = "cppAgent");
  ~TracingAgent();
};

// Holds the current method-table version as a transaction does, so that a test may read it after a
// newer one is published (the map of a version nobody holds is freed at the next publish).
struct HeldMethodVersion {
  node_t* node;
  HeldMethodVersion();
  ~HeldMethodVersion();
  HeldMethodVersion(const HeldMethodVersion&) = delete;
  HeldMethodVersion& operator=(const HeldMethodVersion&) = delete;
};

// The bytes waiting in the data pool, in stream order: the read list from each
// chunk's send position, then the current chunk.
std::string pendingPoolBytes();
// What the data thread does with the chunks it has sent: takes the bytes of
// every chunk in the read list and hands the chunk back to the write list.
std::string takeSentChunks();
// The same without keeping the bytes; returns the number of chunks handed back.
int recycleSentChunks();
// Pending records as lines, each with its newline; with `ids`, only the records of those numbers.
std::vector<std::string> pendingRecords(std::initializer_list<int> ids = {});
// Field `index` (0 is the record number) of a record line.
std::string recordField(const std::string& record, int index);
// The state behind a live transaction handle.
QXPerThreadData_t* stateOfHandle(qxBTHandle h);

// Files `name` in the current method table as a callout of `type` (the callout-file fields).
methodPropProperties* fileCallout(const char* name, int type, int callOutValue);

// The clock the agent reads stands still at `ms` while this lives; the elapsed times are exact.
struct FixedClock {
  explicit FixedClock(long long ms);
  ~FixedClock();
  void set(long long ms);
  void advance(long long ms);
};

// The name of the BT a live transaction has, "<none>" before it has one.
std::string btOf(qxBTHandle h);

// A text the library handed back, "(null)" for none.
std::string text(const char* t);

}  // namespace qxtest
