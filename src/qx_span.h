// Span texts of transactions and callouts.
#pragma once

#include <atomic>

// Kinds of span generated (1 = on), indexed by span_message_type.
enum span_message_type {
  SPAN_TYPE_TRANSACTION = 0,
  SPAN_TYPE_HTTP_CALLOUT = 1,
  SPAN_TYPE_DB_CALLOUT = 2,
  SPAN_TYPE_MESSAGING = 3,
  SPAN_TYPE_METHODS = 4,
  SPAN_TYPE_COUNT = 5,
};
extern std::atomic<unsigned> arSpanType[SPAN_TYPE_COUNT];
