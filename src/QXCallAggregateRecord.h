// The aggregate of a call monitor (backends, methods), as the instance record holds it.
#pragma once

struct QXCallCounters;

// The process-wide aggregate of one monitor: slot index = id; slot 0 never reported.
// Its array and bindings change under controlThreadTmpLock.
struct QXCallAggregate {
  int aggDataArraySize;
  QXCallCounters* slots;
};
